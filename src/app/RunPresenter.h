#pragma once

#include "service/ServiceClient.h"
#include "workflow/PublishEvents.h"

#include <QObject>
#include <QString>

class PublishRun;
class RunChoices;

// What the main window shows of the publish engine: the texts of the status and percent labels,
// the start button's title, the progress bar's value, the transient messages (HUD) and alerts,
// the window title and the clipboard, all derived from the engine's typed events; and the
// window's actions (start/stop, add, remove, copy) turned into the engine's. Row buttons carry
// their row in a tag. No widgets: the window binds its widgets to these signals.
class RunPresenter : public QObject
{
    Q_OBJECT

public:
    struct WindowTexts
    {
        QString startTitle = QStringLiteral("开始上传");
        QString stopTitle = QStringLiteral("停止上传");
        QString finished = QStringLiteral("上传完毕");
        QString uploadFailed = QStringLiteral("网络异常或您已取消");
        QString wrongKind = QStringLiteral("仅支持ipa或apk文件");
        QString addFiles = QStringLiteral("请添加上传文件");
        QString uploading = QStringLiteral("正在上传：%1"); // %1: the product name
        QString stopBeforeRemoving = QStringLiteral("请停止上传后删除");
        QString copied = QStringLiteral("复制成功");
        QString cleanUpFailed = QStringLiteral("清理空间失败");
    };

    // HUD message kinds.
    enum HudKind
    {
        HudInformation = 0,
        HudWarning = 1,
        HudError = 2,
        HudSuccess = 3,
    };

    static constexpr int kQueueTagBase = 2222;
    static constexpr int kPublishedTagBase = 3333;
    static constexpr int kRowHeight = 20;
    static constexpr int queueRowTag(qsizetype row) { return kQueueTagBase + int(row); }
    static constexpr int publishedRowTag(qsizetype row) { return kPublishedTagBase + int(row); }

    RunPresenter(PublishRun &run, RunChoices &choices, QObject *parent = nullptr);

    // The storage settings known before a run (fetched at start, then by every run): the
    // clean-up box shows unless the service switched the clean-up off.
    void setStorageSettings(const StorageSettings &settings);
    const StorageSettings &storageSettings() const { return m_storage; }

    // The drop target and the add button: one alert("Warning", "仅支持ipa或apk文件") per refused
    // path; the others are queued.
    void addPackages(const QStringList &paths);
    // The start button: an empty queue is told ("请添加上传文件"); with no package in progress
    // a run starts with the choices of now; a package in progress (and nothing being prepared)
    // stops.
    void pressStart();
    // A queue row's remove button (not while a package is in progress) and a published row's
    // copy button, by the row's tag; "全部复制" copies every name and address.
    void removeRow(int tag);
    void copyRow(int tag);
    void copyAll();
    // The bar's value (two decimals) and the percent label ("%42") for a fraction of 0..1.
    void showProgress(float fraction);

    const WindowTexts &texts() const { return m_texts; }
    void setTexts(const WindowTexts &texts) { m_texts = texts; }

    // "Plumex v" followed by the program's version.
    static QString windowTitleText();

signals:
    void hud(int kind, const QString &text);
    void alert(const QString &title, const QString &message);
    void statusText(const QString &text);
    void percentText(const QString &text);
    void progress(double fraction);
    void startButtonTitle(const QString &title);
    void windowTitle(const QString &title);
    void clipboardText(const QString &text);
    void cleanUpBoxVisible(bool visible);

private:
    void failed(const PublishEvent::Failed &event);
    void runEnded(PublishEvent::RunEnd end);
    void clearTransfer();

    PublishRun &m_run;
    RunChoices &m_choices;
    StorageSettings m_storage;
    WindowTexts m_texts;
};

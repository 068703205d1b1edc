#pragma once

#include "service/ChoiceModels.h"
#include "service/ReplyRecords.h"
#include "workflow/QueueEntry.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

// The main window's logic without widgets: the package queue and its intake, the inspection
// chain, the publish run with its one-second timer, the page set builder's call and the three
// upload handlers, the link actions, the clean-up request and the region and template choices.
// The desktop app binds its widgets to the signals and calls the actions; the CLI drives the same
// object. Everything runs on the main thread.
//
// A publish run, as the states of RunState:
//   Idle ──start──► FetchingSettings ──fetched──► Armed ──tick──► Publishing ──uploaded──► Armed
//   (or Idle with "上传完毕" after the last package); an upload failure leaves Failed until the
//   user stops. A failed inspection, or an iOS package without a bundle id, releases the run to
//   Idle with the package still first in the queue.
class PublishController : public QObject
{
    Q_OBJECT

public:
    enum class RunState
    {
        Idle,             // no run armed
        FetchingSettings, // settings and token requested
        Armed,            // the timer waits for its next tick
        Publishing,       // a package is inspected, built or uploaded
        Failed,           // its upload failed; ticks do nothing until the user stops
    };
    Q_ENUM(RunState)

    // HUD message kinds.
    enum HudKind
    {
        HudInformation = 0,
        HudWarning = 1,
        HudError = 2,
        HudSuccess = 3,
    };
    Q_ENUM(HudKind)

    // Row buttons carry their row in their tag.
    static constexpr int kQueueTagBase = 2222;
    static constexpr int kPublishedTagBase = 3333;
    static constexpr int kRowHeight = 20;
    static constexpr int queueRowTag(qsizetype row) { return kQueueTagBase + int(row); }
    static constexpr int publishedRowTag(qsizetype row) { return kPublishedTagBase + int(row); }

    explicit PublishController(QObject *parent = nullptr);
    ~PublishController() override;

    // --- Start-up ---------------------------------------------------------------------------
    // configData, configHostSelectButton, configHtmlSelectButton, loadDestinationIpaPath.
    void viewDidLoad();
    // Empty queue and published list; the clean-up box state from the remembered choice
    // (cleanUpBoxState); the region and template rows.
    void configData();
    // Row 0, then the remembered row if its name matches exactly; hostChoices() tells the front
    // end the titles and the selected row. The remembered value is not rewritten.
    void configHostSelectButton();
    void configHtmlSelectButton();
    // The page sets go under the user's Documents folder (FileHandler's destinationPath).
    void loadDestinationIpaPath();

    // --- Queue ------------------------------------------------------------------------------
    // The drop target: one alert("Warning", "仅支持ipa或apk文件") per refused path, then
    // dropInfo() with the accepted entries (possibly none).
    void performDragOperation(const QStringList &paths);
    // Appends the entries to the queue, whatever the run is doing.
    void dropInfo(const QList<QueueEntry> &entries);

    // --- Publish run ------------------------------------------------------------------------
    // Empty queue: "请添加上传文件". No package in progress: fetch settings, then arm the run.
    // A package in progress and the spinner hidden: stop (queue kept, folders swept).
    void startClick();
    // The stop itself, also for front ends that stop without the button (Ctrl-C, exit): the
    // stop flag is raised, the timer stopped, the page-set folders swept, the run left idle.
    void stopRun();
    // The timer step.
    void uploadCreatDtr();
    // Builds the current package's page set and starts its upload.
    void creatAllFile(bool isAndroid);
    // Removes the page-set folders from the destination folder.
    void deleteCancelFile();
    // The upload's three handlers: package progress (0..1, any thread), every file arrived (the
    // page-set folder and its time stamp), a file failed or was stopped.
    void uploadProgress(float percent);
    void uploadComplete(const QString &folder, const QString &timeStamp);
    void uploadFailure();

    // --- Link actions -----------------------------------------------------------------------
    void closeClick(int tag);
    void copyClick(int tag);
    void easyAllCopy();
    void isDelectBtnAction(int state);
    // Shows the clean-up box unless the service switched the clean-up off.
    void configCloseCheckButtonStatus();
    // Asks the service to remove old uploads; "清理空间失败" when that fails.
    void connectGetdeleteList();

    // --- Choices ----------------------------------------------------------------------------
    void hostSelectButtonAction(int index);
    void htmlSelectButtonAction(int index);

    // --- State ------------------------------------------------------------------------------
    const QList<QueueEntry> &localdataArray() const { return m_localdataArray; }
    const QList<PublishedRecord> &successDataArray() const { return m_successDataArray; }
    // Replaces the published list (front ends restoring a list, tests).
    void setSuccessDataArray(const QList<PublishedRecord> &records);
    const QList<HostModel> &hostSelectArray() const { return m_hostSelectArray; }
    const QList<HtmlModel> &htmlSelectArray() const { return m_htmlSelectArray; }
    int hostSelectIndex() const { return m_hostSelectIndex; }
    int htmlSelectIndex() const { return m_htmlSelectIndex; }
    const std::optional<QString> &ipaDefaultProductName() const { return m_ipaDefaultProductName; }
    const std::optional<QString> &ipaShortVersion() const { return m_ipaShortVersion; }
    const std::optional<QString> &ipaBundleID() const { return m_ipaBundleID; }
    const QByteArray &imageData512() const { return m_imageData512; }
    const QByteArray &imageData57() const { return m_imageData57; }
    const QByteArray &imageData275() const { return m_imageData275; }
    const std::optional<QByteArray> &imageData() const { return m_imageData; }
    bool uploadFileIsLoad() const { return m_uploadFileIsLoad; }
    qint64 localDataArrayRow() const { return m_localDataArrayRow; }
    int deleteCheckState() const { return m_deleteCheckState; }
    bool isSpinnerVisible() const { return m_spinnerVisible; }
    bool isTimerActive() const { return m_fileTimer.isActive(); }
    RunState runState() const { return m_runState; }

    // "Plumex v" followed by the program's version.
    static QString windowTitleText();

signals:
    void hud(int kind, const QString &text);
    void alert(const QString &title, const QString &message);
    void statusText(const QString &text);  // the uploadAppName label
    void percentText(const QString &text); // the uploadPercent label
    void progress(double fraction);        // animateToDoubleValue of the progress bar
    void startButtonTitle(const QString &title);
    void spinner(bool visible);
    void windowTitle(const QString &title);
    void queueChanged();     // reload the queue table
    void publishedChanged(); // reload the published-list table
    void clipboardText(const QString &text);
    void cleanUpBoxVisible(bool visible);
    void cleanUpBoxState(int state);
    void hostChoices(const QStringList &titles, int selected);
    void htmlChoices(const QStringList &titles, int selected);
    void runStateChanged(PublishController::RunState state);
    // A package could not be published (inspection, building or upload); it stays in the queue.
    void packageFailed(const QString &fileName, const QString &message);
    // A package's page set is in the bucket; its record was appended to the published list.
    void packagePublished(const PublishedRecord &record);

private:
    // The inspection chain of an iOS package, one step started by the previous one's success.
    void unzipIpa(const QString &path);
    void getIpaInfo();
    void getDefaultBundleID();
    void getDefaultProductName();
    void getShortVersion();
    void getIconImage();
    // A failed step: the message as a HUD of kind, then the run is released.
    void inspectionFailed(int kind, const QString &message);

    // The settings fetch's completion.
    void settingsFetched(bool success, const std::optional<StatusModel> &record,
                         const QString &message);
    // Stops the timer and leaves the run idle, the current package kept in the queue.
    void releaseRun();
    // The run's end after the last package (or a tick that found the queue empty).
    void finishRun();
    void setSpinnerVisible(bool visible);
    void setRunState(RunState state);
    QString currentFileName() const;
    // Guards a step started for one package against running after that package was left.
    bool isCurrentPackage(quint64 serial) const { return serial == m_packageSerial; }

    QList<QueueEntry> m_localdataArray;
    QList<PublishedRecord> m_successDataArray;
    QList<HostModel> m_hostSelectArray;
    QList<HtmlModel> m_htmlSelectArray;
    int m_hostSelectIndex = 0;
    int m_htmlSelectIndex = 0;
    std::optional<QString> m_ipaDefaultProductName;
    std::optional<QString> m_ipaShortVersion;
    std::optional<QString> m_ipaBundleID;
    QByteArray m_imageData512;
    QByteArray m_imageData57;
    QByteArray m_imageData275;
    std::optional<QByteArray> m_imageData;
    // The one timer that drives the run: re-arming restarts it, stopping or ending stops it.
    QTimer m_fileTimer;
    bool m_uploadFileIsLoad = false;
    qint64 m_localDataArrayRow = 0;
    int m_deleteCheckState = 0;
    bool m_spinnerVisible = false;
    RunState m_runState = RunState::Idle;
    // Bumped whenever a package is taken or left, so late callbacks of an earlier one are dropped.
    quint64 m_packageSerial = 0;
};

#pragma once

#include "inspect/PackageIdentity.h"
#include "service/ChoiceModels.h"
#include "service/ServiceClient.h"
#include "workflow/PageSetBuilder.h"
#include "workflow/PublishEvents.h"
#include "workflow/QueueEntry.h"
#include "workflow/RunSettings.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class PackageReader;
class UploadBatch;
struct PackageReadResult;
template <typename T>
class QFutureWatcher;

// The main window's logic without widgets: the package queue and its intake, the inspection
// chain, the publish run with its one-second timer, the page set builder's call and the three
// upload handlers, the link actions, the clean-up request and the region and template choices.
// The desktop app binds its widgets to the signals and calls the actions; the CLI drives the same
// object and reads only its typed events (the signals named after PublishEvent types), never its
// texts. Everything runs on the main thread.
//
// Data flows one way, as values: the storage settings, region, template, destination and
// install-service values of a run are copied into a RunSettings when the run is armed; the
// package is read once into a PackageIdentity; the page set is built on a worker thread and
// uploaded by an UploadBatch that belongs to the package. No process-wide state is read.
//
// A publish run, as the states of RunState:
//   Idle ──start──► FetchingSettings ──fetched──► Armed ──tick──► Publishing ──uploaded──► Armed
//   (or Idle with "上传完毕" after the last package); an upload failure leaves Failed until the
//   user stops. A failed inspection, an iOS package without a bundle id, or (in a strict run) a
//   package with an error among its pre-flight findings releases the run to Idle with the
//   package still first in the queue. Every package's findings are told as warnings before its
//   page set is built.
class PublishController : public QObject
{
    Q_OBJECT

public:
    // The texts the main window shows for the run. Only the desktop app reads them; the typed
    // events carry the same facts as values.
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

    explicit PublishController(ServiceClient &service, QObject *parent = nullptr);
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
    // The page sets go under the user's Documents folder.
    void loadDestinationIpaPath();
    QString destinationPath() const { return m_destinationPath; }
    void setDestinationPath(const QString &path) { m_destinationPath = path; }

    // The storage settings known before a run (fetched by the front end at start); a run takes
    // its own fresh copy with a token when it is armed.
    void setStorageSettings(const StorageSettings &settings);
    const StorageSettings &storageSettings() const { return m_storage; }
    // Publishing Android packages with their own label, version and icon (remembered).
    bool androidDetails() const { return m_androidDetails; }
    void setAndroidDetails(bool on, bool remember = true);
    // The pre-flight check of the runs to come. Strict: a package with an error finding fails
    // (FailureReason::Preflight) and nothing of it is built or uploaded; off by default. The
    // floors replace the deployment's (the CLI's --ios-floor, --android-floor); an empty text or
    // none goes back to the deployment's, else the check's own defaults.
    void setStrict(bool strict) { m_strict = strict; }
    bool isStrict() const { return m_strict; }
    void setPreflightFloors(const QString &iosMinimumOs, std::optional<int> androidMinSdk);
    // Replaces the region or template of the runs to come without remembering the choice (the
    // CLI's --region and --template). False when no row has that name or number.
    bool useRegion(const QString &name);
    bool useTemplate(int number);
    // The values a run armed now would take.
    RunSettings runSettingsNow() const;
    // Those of the run in force.
    const RunSettings &runSettings() const { return m_run; }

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
    void takeNextPackage();
    // Builds the current package's page set and starts its upload.
    void buildPageSet(bool isAndroid);
    // Removes the page-set folders from the destination folder.
    void sweepPageSets();
    // The upload's three handlers: package progress (0..1), every file arrived (the page set's
    // folder and its page address), a file failed or was stopped.
    void uploadProgress(float percent);
    void uploadComplete(const QString &folder, const QString &pageAddress);
    void uploadFailure();

    // --- Link actions -----------------------------------------------------------------------
    void closeClick(int tag);
    void copyClick(int tag);
    void easyAllCopy();
    void setCleanUpBoxState(int state);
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
    // A stop was asked for and no run has been armed since.
    bool isStopRequested() const { return m_stopRequested; }

    const WindowTexts &texts() const { return m_texts; }
    void setTexts(const WindowTexts &texts) { m_texts = texts; }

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

    // Typed events of the run, for front ends that must not read texts.
    void packageStarted(const PublishEvent::PackageStarted &event);
    void identityRead(const PublishEvent::IdentityRead &event);
    void uploadStarted(const PublishEvent::UploadStarted &event);
    void uploadProgressed(const PublishEvent::Progress &event);
    void published(const PublishEvent::Published &event);
    void failed(const PublishEvent::Failed &event);
    void settingsFailed(const PublishEvent::SettingsFailed &event);
    void runEnded(PublishEvent::RunEnd end);
    void warning(const PublishEvent::Warning &warning);

private:
    // Reads the package once, whatever its kind.
    void readPackage(const QueueEntry &entry);
    void packageRead(const PackageReadResult &result);
    // Emits the pre-flight findings of the package in progress as warnings; false when the run
    // is strict and one is an error (the package has then failed).
    bool passPreflight(const QList<PreflightFinding> &findings);
    // A failed read or build: the message as a HUD of kind, then the run is released.
    void inspectionFailed(int kind, PublishEvent::FailureReason reason, const QString &message);
    // The page set was built (or not) on the worker thread.
    void pageSetBuilt(quint64 serial, const PageSetOutcome &outcome);
    // The bucket holds other content under one of the page set's keys: build it again under a
    // fresh time stamp, once the clock has moved past the taken one.
    void retakeAddress(const QString &folder, const QString &takenStamp);
    void failPackage(PublishEvent::FailureReason reason, const QString &message);
    // The package's page set is in the bucket and its folder gone: the record, the queue.
    void recordPublished(const QString &pageAddress);

    // The settings fetch's completion.
    void settingsFetched(const ServiceOutcome<StatusModel> &outcome);
    // Stops the timer and leaves the run idle, the current package kept in the queue.
    void releaseRun();
    // The run's end after the last package (or a tick that found the queue empty).
    void finishRun();
    void setSpinnerVisible(bool visible);
    void setRunState(RunState state);
    QString currentFileName() const;
    QueueEntry currentEntry() const;
    // Drops the package's reader, builder and upload batch. Its upload's files still travelling
    // report their stop (unless quietly); nothing else of the package reports any more.
    void abandonPackage(bool quietly);
    // Guards a step started for one package against running after that package was left.
    bool isCurrentPackage(quint64 serial) const { return serial == m_packageSerial; }

    ServiceClient &m_service;
    WindowTexts m_texts;
    StorageSettings m_storage;
    QString m_destinationPath;
    bool m_androidDetails = false;
    bool m_strict = false;
    QString m_iosFloor;
    std::optional<int> m_androidFloor;
    std::optional<HostModel> m_region;
    std::optional<HtmlModel> m_template;
    RunSettings m_run;
    std::unique_ptr<PackageReader> m_reader;
    std::unique_ptr<UploadBatch> m_batch;
    std::unique_ptr<QFutureWatcher<PageSetOutcome>> m_building;
    int m_addressRetakes = 0;
    bool m_stopRequested = false;
    PageSetRequest m_lastRequest;                     // of the page set in progress
    std::optional<PackageIdentity> m_androidIdentity; // read for the package in progress
    // The registered devices an iOS development or ad hoc build of the package is limited to.
    std::optional<PageSetRequest::DeviceRestriction> m_deviceRestriction;
    qint64 m_packageBytes = 0;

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

/*
 * Drives a queue of dropped packages through publishing, one at a time: a press fetches the
 * service settings, settingsFetched snapshots them into m_run and starts a one-second timer, and
 * each tick runs takeNextPackage. From there the path is readPackage, then packageRead,
 * passPreflight, buildPageSet on a worker thread, pageSetBuilt, an UploadBatch, uploadComplete and
 * recordPublished. The package being worked on is always the queue entry at m_localDataArrayRow,
 * which settingsFetched sets to 0; a published package is removed there, so the next one moves to
 * the head. m_uploadFileIsLoad marks a package in flight, and ticks return while it is set.
 * m_packageSerial is bumped for each new package and on every stop or release, and every
 * asynchronous callback compares its captured serial against it to drop results from a package
 * that was left.
 */
#include "workflow/PublishController.h"

#include "imaging/Util.h"
#include "inspect/PackageReader.h"
#include "service/MachineId.h"
#include "upload/UploadBatch.h"
#include "workflow/ChoiceTables.h"
#include "workflow/PageSetBuilder.h"
#include "workflow/PageSetFolders.h"
#include "workflow/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

// Every log line of this controller goes to this category, so Qt's logging rules can filter it as
// one.
Q_LOGGING_CATEGORY(lcWorkflow, "plumex.workflow")

namespace {

// How often a page set whose address another publisher took is built again under a new stamp.
constexpr int kAddressRetakes = 5;

// Only reached when the reader gave no identity. Failure::None and NoInfoPlist both fall through
// the switch and map to NoInfoPlist.
PublishEvent::FailureReason failureOf(const PackageReadResult &result)
{
    switch (result.failure) {
    case PackageReadResult::Failure::NotAnIpa:
        return PublishEvent::FailureReason::NotAnIpa;
    case PackageReadResult::Failure::Unzip:
        return PublishEvent::FailureReason::Unzip;
    case PackageReadResult::Failure::NoInfoPlist:
    case PackageReadResult::Failure::None:
        break;
    }
    return PublishEvent::FailureReason::NoInfoPlist;
}

// Gives the entry at row, or nullopt when row is outside the queue. For example, row 3 on a
// three-entry queue gives nullopt rather than an out-of-range access.
std::optional<QueueEntry> firstOf(const QList<QueueEntry> &queue, qint64 row)
{
    if (row < 0 || row >= queue.size())
        return std::nullopt;
    return queue.at(row);
}

// The row whose title matches the remembered text; the walk goes on to the last match.
template <typename Row, typename Title>
int rememberedRow(const QList<Row> &rows, const std::optional<QString> &remembered, Title title)
{
    // Row 0 is the fallback when nothing is remembered or nothing matches. Rows titled A, B, A
    // with "A" remembered give 2, because later matches overwrite earlier ones.
    int chosen = 0;
    if (!remembered)
        return chosen;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (title(rows.at(i)) == *remembered)
            chosen = int(i);
    }
    return chosen;
}

// The bucket's public address as the client asks for an object there (base + "/" + key): the
// storage settings' base address, which page addresses continue with the key directly, less
// its closing "/". None when that is no http(s) address ending in "/".
QUrl downloadBaseOf(const QString &baseUrl)
{
    // A base without a closing "/" gives an empty QUrl, which leaves the upload without a download
    // base.
    if (!baseUrl.endsWith(u'/'))
        return {};
    // StrictMode makes malformed text produce an invalid QUrl instead of a silently corrected one,
    // so the isValid test below catches it.
    const QUrl base(baseUrl.chopped(1), QUrl::StrictMode);
    const QString scheme = base.scheme().toLower();
    if (!base.isValid() || base.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    return base;
}

// Both names lead to one file (a hard link): same device, same inode.
bool sameFile(const QString &first, const QString &second)
{
    // The stat buffers are zero-initialised. Because of the short-circuit, a name that cannot be
    // stat'ed makes the result false, so a missing file never counts as the same file.
    struct stat a
    {
    };
    struct stat b
    {
    };
    return ::stat(QFile::encodeName(first).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

// The run always carries its storage settings, so the address checks are on. The context's time
// stays at its default, the current UTC time when this is called.
PreflightContext preflightContextOf(const RunSettings &run)
{
    PreflightContext context;
    context.addressesKnown = true;
    context.httpsDomain = run.storage.httpsUrl;
    context.installServiceBaseUrl = run.installServiceBaseUrl;
    context.iosMinimumOsFloor = run.iosMinimumOsFloor;
    context.androidMinSdkFloor = run.androidMinSdkFloor;
    return context;
}

// The writable generic cache folder is used, so the desktop app and the CLI find each other's
// upload checkpoints.
QString uploadCheckpointFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/plumex/uploads");
}

// The event types are registered so they can travel through queued connections and QVariant. m_run
// is filled here so that a tick with no armed run still has settings to use.
PublishController::PublishController(ServiceClient &service, QObject *parent)
    : QObject(parent)
    , m_service(service)
    , m_destinationPath(defaultPageSetDestination())
    , m_androidDetails(UserDefaults::androidDetails())
{
    qRegisterMetaType<PublishEvent::PackageStarted>();
    qRegisterMetaType<PublishEvent::IdentityRead>();
    qRegisterMetaType<PublishEvent::UploadStarted>();
    qRegisterMetaType<PublishEvent::Progress>();
    qRegisterMetaType<PublishEvent::Published>();
    qRegisterMetaType<PublishEvent::Failed>();
    qRegisterMetaType<PublishEvent::SettingsFailed>();
    qRegisterMetaType<PublishEvent::Warning>();
    // One second matches the resolution of the time stamp that names each package's folder and
    // keys.
    m_fileTimer.setInterval(1000);
    // A precise timer keeps ticks a whole second apart, so two packages never share the
    // time stamp that names their folders and object keys.
    m_fileTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_fileTimer, &QTimer::timeout, this, &PublishController::takeNextPackage);
    m_run = runSettingsNow();
}

// Quiet abandonment cuts the batch off before stopping it, so no failure report reaches a
// controller that is being destroyed.
PublishController::~PublishController()
{
    abandonPackage(true);
}

namespace {

// Removes what the builder wrote for a package that was left meanwhile.
void removeBuiltPageSet(const PageSetOutcome &outcome)
{
    // The outcome may hold no page set (a failed build). Then there is no folder to remove.
    if (outcome.pageSet)
        QDir(outcome.pageSet->folder).removeRecursively();
}

// A page set whose package was left while it was being built is removed once it is done. The
// watcher's finished signal has not been delivered yet (its delivery hands the watcher back),
// so it still comes, to this connection.
void discardWhenBuilt(QFutureWatcher<PageSetOutcome> *watcher)
{
    // The watcher itself is the context object, so the connection lives exactly as long as the
    // watcher. The watcher deletes itself once its page set is removed.
    QObject::connect(watcher, &QFutureWatcher<PageSetOutcome>::finished, watcher, [watcher] {
        removeBuiltPageSet(watcher->result());
        watcher->deleteLater();
    });
}

} // namespace

QString PublishController::windowTitleText()
{
    // The version text comes from the PLUMEX_VERSION macro set at build time.
    return QStringLiteral("Plumex v") + QStringLiteral(PLUMEX_VERSION);
}

// --- Start-up --------------------------------------------------------------------------------

void PublishController::viewDidLoad()
{
    // configData fills the host and template rows first, because the two select-button setups read
    // them.
    configData();
    configHostSelectButton();
    configHtmlSelectButton();
    loadDestinationIpaPath();
}

void PublishController::configData()
{
    // Both the queue and the published list start empty. The clean-up box state is read from the
    // stored defaults and sent to the view at once.
    m_localdataArray.clear();
    m_successDataArray.clear();
    m_deleteCheckState = UserDefaults::isDeleteCheck();
    emit cleanUpBoxState(m_deleteCheckState);
    const DeploymentSettings &deployment = m_service.deployment();
    m_hostSelectArray = hostSelectRows(deployment.uploadHost, deployment.uploadBackupHost);
    m_htmlSelectArray = htmlSelectRows();
    emit queueChanged();
    emit publishedChanged();
}

void PublishController::configHostSelectButton()
{
    // With no rows, the current index and region are left as they were, and no choices are
    // emitted.
    if (m_hostSelectArray.isEmpty())
        return;
    // The remembered host name picks the row, falling back to row 0. The chosen row also becomes
    // the region.
    m_hostSelectIndex = rememberedRow(m_hostSelectArray, UserDefaults::hostChange(),
                                      [](const HostModel &row) { return row.name; });
    m_region = m_hostSelectArray.at(m_hostSelectIndex);
    QStringList titles;
    for (const HostModel &row : std::as_const(m_hostSelectArray))
        titles.append(row.name);
    emit hostChoices(titles, m_hostSelectIndex);
}

void PublishController::configHtmlSelectButton()
{
    if (m_htmlSelectArray.isEmpty())
        return;
    m_htmlSelectIndex = rememberedRow(m_htmlSelectArray, UserDefaults::htmlChange(),
                                      [](const HtmlModel &row) { return row.displayName; });
    m_template = m_htmlSelectArray.at(m_htmlSelectIndex);
    QStringList titles;
    for (const HtmlModel &row : std::as_const(m_htmlSelectArray))
        titles.append(row.displayName);
    emit htmlChoices(titles, m_htmlSelectIndex);
}

void PublishController::loadDestinationIpaPath()
{
    m_destinationPath = defaultPageSetDestination();
}

// The clean-up box is shown or hidden to follow the new settings.
void PublishController::setStorageSettings(const StorageSettings &settings)
{
    m_storage = settings;
    configCloseCheckButtonStatus();
}

// The choice always applies to this controller. It is stored for later sessions only when remember
// is true.
void PublishController::setAndroidDetails(bool on, bool remember)
{
    m_androidDetails = on;
    if (remember)
        UserDefaults::setAndroidDetails(on);
}

// An empty (after trimming) iOS floor or a nullopt Android floor means the deployment's floor is
// used; see runSettingsNow.
void PublishController::setPreflightFloors(const QString &iosMinimumOs,
                                           std::optional<int> androidMinSdk)
{
    m_iosFloor = iosMinimumOs.trimmed();
    m_androidFloor = androidMinSdk;
}

// The first row with that name wins. When no row matches, false is returned and the region is left
// unchanged.
bool PublishController::useRegion(const QString &name)
{
    for (const HostModel &row : std::as_const(m_hostSelectArray)) {
        if (row.name == name) {
            m_region = row;
            return true;
        }
    }
    return false;
}

// number is 1-based: 1 picks the first row. 0, negative numbers or numbers past the row count
// return false and change nothing.
bool PublishController::useTemplate(int number)
{
    if (number < 1 || number > m_htmlSelectArray.size())
        return false;
    m_template = m_htmlSelectArray.at(number - 1);
    return true;
}

// Builds a snapshot of every choice made so far. The run works on this copy, so choices made
// during a run only take effect with the next snapshot.
RunSettings PublishController::runSettingsNow() const
{
    RunSettings run;
    run.storage = m_storage;
    // With no region chosen, a default HostModel is used and the upload zone is left unset.
    run.region = m_region.value_or(HostModel{});
    if (m_region)
        run.upload.zone = QiniuZone::fromHostModel(*m_region);
    // Shared by the app and the CLI: either resumes what the other began.
    run.upload.checkpointFolder = uploadCheckpointFolder();
    run.upload.downloadBase = downloadBaseOf(m_storage.baseUrl);
    // With no template chosen, the first template row is used.
    run.pageTemplate = m_template.value_or(htmlSelectRows().constFirst());
    run.templateFolder = templateResourceFolder(run.pageTemplate);
    run.destinationFolder = m_destinationPath;
    run.installServiceBaseUrl = m_service.deployment().installServiceBaseUrl;
    run.installSignSuffix = m_service.deployment().installSignSuffix;
    run.androidDetails = m_androidDetails;
    // The deployment's context is asked for only its floors; no storage is passed, so its address
    // fields are not used here.
    const PreflightContext deployed = Preflight::contextFor(m_service.deployment(), std::nullopt);
    run.iosMinimumOsFloor = m_iosFloor.isEmpty() ? deployed.iosMinimumOsFloor : m_iosFloor;
    run.androidMinSdkFloor = m_androidFloor.value_or(deployed.androidMinSdkFloor);
    run.strict = m_strict;
    return run;
}

// --- Queue -----------------------------------------------------------------------------------

void PublishController::performDragOperation(const QStringList &paths)
{
    // One alert is raised for each refused path, so two refused files give two alerts.
    const IntakeResult intake = intakeDroppedPaths(paths);
    for (qsizetype i = 0; i < intake.refused.size(); ++i)
        emit alert(QStringLiteral("Warning"), m_texts.wrongKind);
    dropInfo(intake.entries);
}

void PublishController::dropInfo(const QList<QueueEntry> &entries)
{
    for (const QueueEntry &entry : entries) {
        qCInfo(lcWorkflow).noquote()
            << QStringLiteral("dropInfo: %1 (%2)").arg(entry.fileName, entry.fileAddress);
    }
    // New entries go to the end of the queue. Duplicates are not filtered out.
    m_localdataArray.append(entries);
    emit queueChanged();
}

// --- Publish run -----------------------------------------------------------------------------

void PublishController::startClick()
{
    if (m_localdataArray.isEmpty()) {
        emit hud(HudError, m_texts.addFiles);
        return;
    }
    // When no package is in flight, the press starts a settings fetch; otherwise it acts as a
    // stop.
    if (!m_uploadFileIsLoad) {
        setSpinnerVisible(true);
        // The state before the press is captured so that a failed fetch can restore it.
        const RunState before = m_runState;
        setRunState(RunState::FetchingSettings);
        // The reply arrives asynchronously. The QPointer lets the callback see that the controller
        // was destroyed in the meantime.
        QPointer<PublishController> self(this);
        m_service.getConfig(
            machineIdentifier(), [self, before](const ServiceOutcome<StatusModel> &outcome) {
                if (!self)
                    return;
                // A failed fetch leaves the run as it was before the press.
                if (!outcome.success && self->m_runState == RunState::FetchingSettings)
                    self->setRunState(before);
                self->settingsFetched(outcome);
            });
        return;
    }
    // The spinner stays up from the press until a package's read ends, so a press in that span
    // does nothing.
    if (m_spinnerVisible)
        return;
    stopRun();
}

void PublishController::stopRun()
{
    // The package's uploads abandon; the queue and the published list stay as they are.
    m_stopRequested = true;
    // The stop flag is set first because a non-quiet abandonment still delivers the batch's
    // failure reports, and the failure handler reads this flag to skip marking the package failed.
    abandonPackage(false);
    m_fileTimer.stop();
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
    sweepPageSets();
    emit startButtonTitle(m_texts.startTitle);
    m_uploadFileIsLoad = false;
    // Bumping the serial makes every pending build, folder removal or retake timer of the left
    // package ignore its result.
    ++m_packageSerial;
    emit statusText(QString());
    // runEnded is sent only when a run was actually going, so stopping an idle controller sends
    // nothing.
    const bool wasRunning = m_runState != RunState::Idle;
    setRunState(RunState::Idle);
    if (wasRunning)
        emit runEnded(PublishEvent::RunEnd::Stopped);
}

void PublishController::settingsFetched(const ServiceOutcome<StatusModel> &outcome)
{
    if (!outcome.success) {
        setSpinnerVisible(false);
        emit hud(HudError, outcome.message);
        emit settingsFailed({outcome.reason, outcome.message});
        return;
    }
    // With no record in the reply, the storage settings come from an empty ConfigModel.
    m_storage =
        StorageSettings::fromConfig(outcome.record ? outcome.record->config : ConfigModel{});
    // The run's own copy of everything it works with, token included.
    m_run = runSettingsNow();
    emit windowTitle(windowTitleText());
    // The clean-up request is sent only when storage allows it and the box state is 1.
    if (!m_run.storage.cleanUpSwitchedOff() && m_deleteCheckState == 1)
        connectGetdeleteList();
    m_stopRequested = false;
    emit startButtonTitle(m_texts.stopTitle);
    m_successDataArray.clear();
    emit publishedChanged();
    // Row 0 stays the working row for the whole run, because each published package is removed
    // from the queue's head.
    m_localDataArrayRow = 0;
    // Re-arming restarts the one timer: the timer held until now is the same object.
    m_fileTimer.start();
    // A tick may have taken a package while the settings were being fetched; in that case its
    // Publishing state is kept.
    setRunState(m_uploadFileIsLoad ? m_runState : RunState::Armed);
}

void PublishController::takeNextPackage()
{
    // Only one package is handled at a time. Ticks that arrive while a package is in flight return
    // at once.
    if (m_uploadFileIsLoad)
        return;
    if (m_localDataArrayRow >= m_localdataArray.size()) {
        // Everything left was removed between two packages: the run ends as after the last one.
        finishRun();
        return;
    }
    // Per-package data is cleared first, so an Android package never inherits an earlier iOS
    // package's icon, identity or device restriction.
    m_imageData.reset();
    m_androidIdentity.reset();
    m_deviceRestriction.reset();
    m_uploadFileIsLoad = true;
    m_addressRetakes = 0;
    // A fresh serial marks every callback of an earlier package as stale.
    ++m_packageSerial;
    setRunState(RunState::Publishing);
    // With the timer off there was no settingsFetched to snapshot the settings, so they are taken
    // now.
    if (!m_fileTimer.isActive())
        m_run = runSettingsNow(); // a tick with no armed run (tests, tools) takes today's values

    const QueueEntry entry = m_localdataArray.at(m_localDataArrayRow);
    // A file that is missing gives a size of 0 from QFileInfo.
    m_packageBytes = QFileInfo(entry.fileAddress).size();
    emit packageStarted({entry, m_packageBytes});
    const QString kind = entry.kind();
    if (kind == QLatin1String("ipa") || kind == QLatin1String("apk")) {
        // Every package is read, for its pre-flight check if not for its page.
        readPackage(entry);
    } else {
        // Only the intake's kinds can be published; anything handed in otherwise is refused.
        inspectionFailed(HudWarning, PublishEvent::FailureReason::WrongKind, m_texts.wrongKind);
    }
}

void PublishController::readPackage(const QueueEntry &entry)
{
    // A new reader is made for each package. The finished signal hands its result to packageRead.
    m_reader = std::make_unique<PackageReader>();
    connect(m_reader.get(), &PackageReader::log, this,
            [](const QString &line) { qCInfo(lcWorkflow).noquote() << line; });
    connect(m_reader.get(), &PackageReader::finished, this, &PublishController::packageRead);
    m_reader->read(entry.fileAddress);
}

void PublishController::packageRead(const PackageReadResult &result)
{
    // The reader is done; it goes once this signal has returned.
    if (m_reader)
        m_reader.release()->deleteLater();
    // If the queue lost its head meanwhile, the result is dropped.
    const std::optional<QueueEntry> entry = firstOf(m_localdataArray, m_localDataArrayRow);
    if (!entry)
        return;
    const bool isAndroid = entry->kind() == QLatin1String("apk");
    // Without an identity, an Android package still goes on, while an iOS package fails. A missing
    // Info.plist is reported as a warning; any other failure is an error.
    if (!result.identity) {
        if (isAndroid) {
            // The Android road never stops at its details: the package goes out as described
            // (unless the run is strict about a package that cannot be checked).
            if (m_run.androidDetails)
                emit warning(PublishEvent::Warning::of(PublishEvent::Warning::Kind::PackageDetails,
                                                       result.message, *entry));
            // The unreadable finding goes through the same check as any other, so in strict mode
            // an error-level finding stops the package here.
            if (!passPreflight({Preflight::unreadable(result.message)}))
                return;
            setSpinnerVisible(false);
            buildPageSet(true);
            return;
        }
        const int kind =
            result.failure == PackageReadResult::Failure::NoInfoPlist ? HudWarning : HudError;
        inspectionFailed(kind, failureOf(result), result.message);
        return;
    }
    const PackageIdentity &identity = *result.identity;
    // The findings are computed before the details branch, so every read package is checked.
    const QList<PreflightFinding> findings = Preflight::check(identity, preflightContextOf(m_run));
    if (isAndroid && !m_run.androidDetails) {
        // Read for the check only: the page goes out as without its details.
        if (!passPreflight(findings))
            return;
        setSpinnerVisible(false);
        buildPageSet(true);
        return;
    }
    // Receivers of identityRead and of the warnings may stop the run synchronously, and a stop
    // bumps the serial, so it is compared after each emit.
    const quint64 serial = m_packageSerial;
    emit identityRead({*entry, identity});
    for (const QString &line : identity.warnings) {
        if (!isCurrentPackage(serial))
            return;
        emit warning(
            PublishEvent::Warning::of(PublishEvent::Warning::Kind::PackageDetails, line, *entry));
    }
    if (!isCurrentPackage(serial))
        return;
    if (isAndroid) {
        m_androidIdentity = identity;
        if (!passPreflight(findings))
            return;
        setSpinnerVisible(false);
        buildPageSet(true);
        return;
    }
    if (!identity.summary.isEmpty())
        qCInfo(lcWorkflow).noquote() << identity.summary;
    m_ipaBundleID = identity.bundleId;
    m_ipaDefaultProductName = identity.displayName;
    m_ipaShortVersion = identity.shortVersion;
    m_imageData = identity.iconBytes;
    // The device restriction is only kept for iOS packages; buildPageSet passes it on only for
    // them.
    m_deviceRestriction = PageSetBuilder::deviceRestrictionOf(identity);
    if (!passPreflight(findings))
        return;
    setSpinnerVisible(false);
    buildPageSet(false);
}

bool PublishController::passPreflight(const QList<PreflightFinding> &findings)
{
    // Every finding is emitted as a warning event, whatever its level. Error-level messages are
    // also collected. Example: one error and one note with strict off give two events and true.
    // With strict on, the same input fails the package with the error's message.
    const quint64 serial = m_packageSerial;
    const QueueEntry entry = currentEntry();
    QStringList errors;
    for (const PreflightFinding &finding : findings) {
        qCInfo(lcWorkflow).noquote()
            << QStringLiteral("pre-flight %1 %2: %3")
                   .arg(PreflightFinding::levelName(finding.level), finding.code, finding.message);
        if (finding.level == PreflightFinding::Level::Error)
            errors.append(finding.message);
        PublishEvent::Warning event = PublishEvent::Warning::of(
            PublishEvent::Warning::Kind::Preflight, finding.message, entry);
        event.finding = finding;
        emit warning(event);
        // A receiver may have stopped the run.
        if (!isCurrentPackage(serial))
            return false;
    }
    // Outside strict mode, errors never block. With several errors, their messages are joined with
    // "; ".
    if (!m_run.strict || errors.isEmpty())
        return true;
    inspectionFailed(HudError, PublishEvent::FailureReason::Preflight,
                     errors.join(QStringLiteral("; ")));
    return false;
}

void PublishController::buildPageSet(bool isAndroid)
{
    // The queue may have changed since the read, so the entry is looked up again.
    const std::optional<QueueEntry> entry = firstOf(m_localdataArray, m_localDataArrayRow);
    if (!entry)
        return;

    PageSetRequest request;
    request.isAndroid = isAndroid;
    request.entry = *entry;
    request.productName = m_ipaDefaultProductName;
    request.shortVersion = m_ipaShortVersion;
    request.bundleId = m_ipaBundleID;
    // Only iOS requests carry the icon; Android icons come back from the builder.
    request.iconBytes = isAndroid ? std::nullopt : m_imageData;
    // With details off, the request carries no Android identity.
    if (isAndroid && m_run.androidDetails)
        request.androidIdentity = m_androidIdentity; // kept: a retake builds the set again
    request.httpDomain = m_run.storage.baseUrl;
    request.httpsDomain = m_run.storage.httpsUrl;
    request.templateFolder = m_run.templateFolder;
    request.destinationFolder = m_run.destinationFolder;
    // One clock read gives the package its stamp and its shown date.
    const QString stamp = Util::getSystemTimeStamp();
    request.timeStamp = stamp;
    request.dateText = Util::getTimeDefault(stamp);
    request.installServiceBaseUrl = m_run.installServiceBaseUrl;
    request.installSignSuffix = m_run.installSignSuffix;
    if (!isAndroid)
        request.deviceRestriction = m_deviceRestriction;
    // The request is kept so that a retake can build again, and so pageSetBuilt can read the entry
    // and the platform.
    m_lastRequest = request;

    // Linking or copying the package and drawing the icons run on a worker thread.
    const quint64 serial = m_packageSerial;
    m_building = std::make_unique<QFutureWatcher<PageSetOutcome>>();
    // The captured serial lets pageSetBuilt tell whether its package was left while it was being
    // built.
    connect(m_building.get(), &QFutureWatcher<PageSetOutcome>::finished, this, [this, serial] {
        // The watcher is released and deleted later because it is still emitting its finished
        // signal.
        const PageSetOutcome outcome = m_building->result();
        m_building.release()->deleteLater();
        pageSetBuilt(serial, outcome);
    });
    // The request is captured by value, so the worker thread has its own copy.
    m_building->setFuture(QtConcurrent::run([request] { return PageSetBuilder::build(request); }));
}

void PublishController::pageSetBuilt(quint64 serial, const PageSetOutcome &outcome)
{
    if (!isCurrentPackage(serial)) {
        // Left by a stop while it was being built: it must not stay behind.
        removeBuiltPageSet(outcome);
        return;
    }
    if (!outcome) {
        using Failure = PageSetOutcome::Failure;
        // A taken stamp is retried under a new stamp up to five times per package; after that it
        // is reported as a Folder failure.
        if (outcome.failure == Failure::StampTaken && m_addressRetakes < kAddressRetakes) {
            retakeAddress(QString(), m_lastRequest.timeStamp);
            return;
        }
        if (outcome.failure == Failure::MissingBundleId) {
            inspectionFailed(HudWarning, PublishEvent::FailureReason::MissingBundleId,
                             outcome.message);
            return;
        }
        // The folder could not be made or written whole: the run stays on this package until
        // a stop.
        const auto reason =
            outcome.failure == Failure::FolderNotCreated || outcome.failure == Failure::StampTaken
                ? PublishEvent::FailureReason::Folder
                : PublishEvent::FailureReason::PageSet;
        emit hud(HudWarning, outcome.message);
        // failPackage does not release the run, so m_uploadFileIsLoad stays set and ticks keep
        // returning.
        failPackage(reason, outcome.message);
        return;
    }
    const PageSet &set = *outcome.pageSet;
    // For Android, the shown name and version come from the builder, and recordPublished later
    // uses them.
    if (m_lastRequest.isAndroid) {
        m_ipaDefaultProductName = set.productName;
        m_ipaShortVersion = set.shortVersion;
    }
    m_imageData512 = set.imageData512;
    m_imageData57 = set.imageData57;
    m_imageData275 = set.imageData275;
    emit statusText(m_texts.uploading.arg(set.productName));
    emit uploadStarted({m_lastRequest.entry, set.productName, set.pageAddress, m_packageBytes});

    QList<UploadFile> files;
    // Each upload-list entry is a map with a filePath and a fileKey.
    for (const QVariantMap &file : set.uploadList) {
        files.append({file.value(QStringLiteral("filePath")).toString(),
                      file.value(QStringLiteral("fileKey")).toString()});
    }
    // The package goes first. Its upload's checkpoint is bound to the file's path, and the
    // page-set folder is named anew by every run: the package linked there is sent under the
    // path the user gave, so that publishing it again resumes. (A copy is sent as it is.)
    if (!files.isEmpty() && sameFile(files.constFirst().path, m_lastRequest.entry.fileAddress))
        files.first().path = QFileInfo(m_lastRequest.entry.fileAddress).absoluteFilePath();
    // The batch uses the run's snapshot of the upload settings and the token, not the current
    // ones.
    m_batch = std::make_unique<UploadBatch>(m_run.upload, m_run.storage.uploadToken);
    connect(m_batch.get(), &UploadBatch::progress, this, [this](const UploadProgress &sent) {
        emit uploadProgressed(
            {m_lastRequest.entry, sent.bytesSent, sent.totalBytes, sent.resumedBytes});
        uploadProgress(float(sent.fraction()));
    });
    connect(m_batch.get(), &UploadBatch::finished, this,
            [this, folder = set.folder, address = set.pageAddress](const QStringList &) {
                uploadComplete(folder, address);
            });
    connect(m_batch.get(), &UploadBatch::fileFailed, this,
            [this, folder = set.folder, stamp = set.timeStamp](const QString &key,
                                                               UploadFailureReason reason) {
                // A key that already exists in the bucket starts a retake while retakes remain;
                // once they are spent, it fails as a Collision.
                if (reason == UploadFailureReason::Exists && m_addressRetakes < kAddressRetakes) {
                    qCInfo(lcWorkflow).noquote()
                        << QStringLiteral("%1 is taken in the bucket; building again").arg(key);
                    retakeAddress(folder, stamp);
                    return;
                }
                // The display is always reset. The package is marked Failed only while publishing
                // and not after a stop.
                uploadFailure();
                if (m_runState == RunState::Publishing && !m_stopRequested) {
                    setRunState(RunState::Failed);
                    const QueueEntry entry = currentEntry();
                    emit packageFailed(entry.fileName, m_texts.uploadFailed);
                    // The last field is true only for transport failures.
                    emit failed({entry,
                                 reason == UploadFailureReason::Exists
                                     ? PublishEvent::FailureReason::Collision
                                     : PublishEvent::FailureReason::Upload,
                                 m_texts.uploadFailed, reason == UploadFailureReason::Transport});
                }
            });
    m_batch->start(files);
}

void PublishController::retakeAddress(const QString &folder, const QString &takenStamp)
{
    // One count covers both stamp and bucket collisions, and takeNextPackage resets it for each
    // package.
    ++m_addressRetakes;
    // This page set's files stop; whatever of it arrived stays, as after any failure.
    if (m_batch) {
        // The batch is disconnected before it stops, so the failure reports from that stop do not
        // re-enter the failure handler.
        m_batch->disconnect(this);
        m_batch->stop();
        m_batch.release()->deleteLater();
    }
    // A stamp collision found by the builder passes an empty folder, since nothing was written.
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
    emit warning(PublishEvent::Warning::of(
        PublishEvent::Warning::Kind::AddressRetaken,
        QStringLiteral("the address of %1 was taken; publishing under a new one").arg(takenStamp),
        currentEntry()));
    // The next stamp is a later second than the taken one.
    const qint64 wait =
        qMax<qint64>(0, (takenStamp.toLongLong() + 1) * 1000 - QDateTime::currentMSecsSinceEpoch());
    const quint64 serial = m_packageSerial;
    // The extra 5 ms keeps the new read of the clock past the second boundary. The serial check
    // drops the rebuild if the package was left meanwhile.
    QTimer::singleShot(wait + 5, this, [this, serial] {
        if (isCurrentPackage(serial))
            buildPageSet(m_lastRequest.isAndroid);
    });
}

void PublishController::failPackage(PublishEvent::FailureReason reason, const QString &message)
{
    const QueueEntry entry = currentEntry();
    emit packageFailed(entry.fileName, message);
    emit failed({entry, reason, message});
}

void PublishController::sweepPageSets()
{
    // Sweeps the page-set folders left in the destination folder.
    sweepPageSetFolders(m_destinationPath);
}

void PublishController::uploadProgress(float percent)
{
    qCInfo(lcWorkflow).noquote() << QStringLiteral("percent == %1").arg(percent, 0, 'f', 2);
    // The display belongs to the main thread, wherever the progress came from.
    QMetaObject::invokeMethod(
        this,
        [this, percent] {
            // The bar gets the fraction rounded to two places, and the text gets a whole percent:
            // 0.4567 gives 0.46 and "%46".
            emit progress(QString::number(percent, 'f', 2).toDouble());
            emit percentText(u'%' + QString::number(double(percent) * 100.0, 'f', 0));
        },
        Qt::AutoConnection);
}

void PublishController::uploadComplete(const QString &folder, const QString &pageAddress)
{
    // The batch is inside its finished signal, so it is deleted later.
    if (m_batch)
        m_batch.release()->deleteLater();
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
    // Removing a page set whose package had to be copied can take a while: not on this thread.
    // The package counts as published once its folder is gone.
    const quint64 serial = m_packageSerial;
    // The watcher is parented to the controller, so it goes away with it.
    auto *removal = new QFutureWatcher<void>(this);
    connect(removal, &QFutureWatcher<void>::finished, this, [this, removal, serial, pageAddress] {
        removal->deleteLater();
        if (isCurrentPackage(serial))
            recordPublished(pageAddress);
    });
    removal->setFuture(QtConcurrent::run([folder] { QDir(folder).removeRecursively(); }));
}

void PublishController::recordPublished(const QString &pageAddress)
{
    const QueueEntry entry = currentEntry();
    // A missing product name is recorded as empty text.
    const PublishedRecord record{m_ipaDefaultProductName.value_or(QString()), pageAddress};
    m_successDataArray.append(record);
    // The published entry is removed from the working row, so the next entry becomes row 0.
    if (m_localDataArrayRow < m_localdataArray.size())
        m_localdataArray.removeAt(m_localDataArrayRow);
    m_uploadFileIsLoad = false;
    emit queueChanged();
    emit publishedChanged();
    emit packagePublished(record);
    emit published({entry, record});

    // With entries left, the run goes back to Armed and the next tick takes the next package.
    if (m_localdataArray.isEmpty())
        finishRun();
    else
        setRunState(RunState::Armed);
}

void PublishController::uploadFailure()
{
    emit hud(HudError, m_texts.uploadFailed);
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
}

void PublishController::finishRun()
{
    // The timer stops so no tick starts a package after the run is over.
    m_fileTimer.stop();
    m_uploadFileIsLoad = false;
    setSpinnerVisible(false);
    emit statusText(m_texts.finished);
    emit startButtonTitle(m_texts.startTitle);
    emit hud(HudSuccess, m_texts.finished);
    setRunState(RunState::Idle);
    emit runEnded(PublishEvent::RunEnd::Finished);
}

// Ends the run after a package could not be inspected. The failed entry stays in the queue, and
// the serial bump makes the package's pending callbacks stale.
void PublishController::releaseRun()
{
    abandonPackage(true);
    m_fileTimer.stop();
    m_uploadFileIsLoad = false;
    ++m_packageSerial;
    setSpinnerVisible(false);
    emit startButtonTitle(m_texts.startTitle);
    setRunState(RunState::Idle);
}

void PublishController::abandonPackage(bool quietly)
{
    // The reader is disconnected before it stops, so its finished signal never reaches
    // packageRead.
    if (m_reader) {
        m_reader->disconnect(this);
        m_reader->stop();
        m_reader.release()->deleteLater();
    }
    if (m_batch) {
        // A stop reports each file still travelling as failed (the failure message), but the
        // package is no longer the run's: nothing else follows from it.
        if (quietly)
            m_batch->disconnect(this);
        m_batch->stop();
        m_batch->disconnect(this);
        m_batch.release()->deleteLater();
    }
    if (m_building) {
        // The watcher is no longer owned here; discardWhenBuilt deletes it and removes whatever it
        // builds.
        QFutureWatcher<PageSetOutcome> *watcher = m_building.release();
        watcher->disconnect(this);
        discardWhenBuilt(watcher);
    }
}

void PublishController::inspectionFailed(int kind, PublishEvent::FailureReason reason,
                                         const QString &message)
{
    // The entry is read first. Then the run is released before the failure events, and runEnded
    // comes last.
    const QueueEntry entry = currentEntry();
    emit hud(kind, message);
    releaseRun();
    emit packageFailed(entry.fileName, message);
    emit failed({entry, reason, message});
    emit runEnded(PublishEvent::RunEnd::Released);
}

// --- Link actions ----------------------------------------------------------------------------

void PublishController::closeClick(int tag)
{
    // An entry cannot be removed while a package is in flight, because the working row would shift
    // under it.
    if (m_uploadFileIsLoad) {
        emit hud(HudWarning, m_texts.stopBeforeRemoving);
        return;
    }
    // Tags are rows offset by kQueueTagBase: tag kQueueTagBase+2 removes row 2. A tag out of range
    // does nothing.
    const qsizetype row = tag - kQueueTagBase;
    if (row < 0 || row >= m_localdataArray.size())
        return;
    m_localdataArray.removeAt(row);
    emit queueChanged();
}

void PublishController::copyClick(int tag)
{
    // The same offset scheme applies, with kPublishedTagBase.
    const qsizetype row = tag - kPublishedTagBase;
    if (row < 0 || row >= m_successDataArray.size())
        return;
    emit clipboardText(m_successDataArray.at(row).appAddress);
    emit hud(HudSuccess, m_texts.copied);
}

void PublishController::easyAllCopy()
{
    QString text;
    // Each record becomes its name, its address on the next line, then a blank line.
    for (const PublishedRecord &record : std::as_const(m_successDataArray))
        text += record.appName + u'\n' + record.appAddress + QStringLiteral("\n\n");
    emit clipboardText(text);
    emit hud(HudSuccess, m_texts.copied);
}

void PublishController::setCleanUpBoxState(int state)
{
    // The state is also stored for later sessions; settingsFetched starts the clean-up only when
    // it is 1.
    m_deleteCheckState = state;
    UserDefaults::setIsDeleteCheck(state);
}

void PublishController::configCloseCheckButtonStatus()
{
    emit cleanUpBoxVisible(!m_storage.cleanUpSwitchedOff());
}

void PublishController::connectGetdeleteList()
{
    QPointer<PublishController> self(this);
    // Only a failed clean-up is reported. The message text is captured at call time.
    m_service.deleteOneDay(
        m_run.storage, [self, text = m_texts.cleanUpFailed](
                           const ServiceOutcome<ServiceClient::NoRecord> &outcome) {
            if (!self || outcome.success)
                return;
            emit self->hud(HudError, text);
            emit self->warning(
                PublishEvent::Warning::of(PublishEvent::Warning::Kind::CleanUpFailed, text));
        });
}

// --- Choices ---------------------------------------------------------------------------------

void PublishController::hostSelectButtonAction(int index)
{
    qCInfo(lcWorkflow) << "hostSelectButtonAction" << index;
    // The index is logged even when it is out of range; an out-of-range index changes nothing.
    if (index < 0 || index >= m_hostSelectArray.size())
        return;
    m_hostSelectIndex = index;
    const HostModel &row = m_hostSelectArray.at(index);
    m_region = row;
    // The name is stored, so configHostSelectButton picks this row in the next session.
    UserDefaults::setHostChange(row.name);
}

void PublishController::htmlSelectButtonAction(int index)
{
    qCInfo(lcWorkflow) << "htmlSelectButtonAction" << index;
    if (index < 0 || index >= m_htmlSelectArray.size())
        return;
    m_htmlSelectIndex = index;
    const HtmlModel &row = m_htmlSelectArray.at(index);
    m_template = row;
    // The display name is stored, so configHtmlSelectButton picks this template in the next
    // session.
    UserDefaults::setHtmlChange(row.displayName);
}

// --- State -----------------------------------------------------------------------------------

void PublishController::setSuccessDataArray(const QList<PublishedRecord> &records)
{
    m_successDataArray = records;
    emit publishedChanged();
}

void PublishController::setSpinnerVisible(bool visible)
{
    // The signal is sent only on a change, so repeated calls with the same value are silent.
    if (m_spinnerVisible == visible)
        return;
    m_spinnerVisible = visible;
    emit spinner(visible);
}

void PublishController::setRunState(RunState state)
{
    // The signal is sent only on a change, so repeated calls with the same state are silent.
    if (m_runState == state)
        return;
    m_runState = state;
    emit runStateChanged(state);
}

QueueEntry PublishController::currentEntry() const
{
    // A default QueueEntry stands in when the working row is past the queue's end.
    return firstOf(m_localdataArray, m_localDataArrayRow).value_or(QueueEntry{});
}

QString PublishController::currentFileName() const
{
    // Empty when the working row is past the queue's end.
    return m_localDataArrayRow < m_localdataArray.size()
               ? m_localdataArray.at(m_localDataArrayRow).fileName
               : QString();
}

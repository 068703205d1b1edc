#include "workflow/PublishRun.h"

#include "inspect/PackageReader.h"
#include "protocol/PageSetContract.h"
#include "service/MachineId.h"
#include "upload/UploadBatch.h"
#include "workflow/PageSetBuilder.h"
#include "workflow/PageSetFolders.h"
#include "workflow/StampLedger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcWorkflow, "plumex.workflow")

namespace {

// How often a page set whose address another publisher took is built again under a new stamp.
constexpr int kAddressRetakes = 5;

// The texts a run's events carry where the service or the package gives none.
const QString kWrongKind = QStringLiteral("仅支持ipa或apk文件");
const QString kUploadFailed = QStringLiteral("网络异常或您已取消");
const QString kCleanUpFailed = QStringLiteral("清理空间失败");
const QString kSettingsUnreadable = QStringLiteral("服务返回的设置无法读取");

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

// Both names lead to one file (a hard link): same device, same inode.
bool sameFile(const QString &first, const QString &second)
{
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

// Removes what the builder wrote for a package that was left meanwhile.
void removeBuiltPageSet(const PageSetOutcome &outcome)
{
    if (outcome.pageSet)
        QDir(outcome.pageSet->folder).removeRecursively();
}

// A page set whose package was left while it was being built is removed once it is done. The
// watcher's finished signal has not been delivered yet (its delivery hands the watcher back),
// so it still comes, to this connection.
void discardWhenBuilt(QFutureWatcher<PageSetOutcome> *watcher)
{
    QObject::connect(watcher, &QFutureWatcher<PageSetOutcome>::finished, watcher, [watcher] {
        removeBuiltPageSet(watcher->result());
        watcher->deleteLater();
    });
}

} // namespace

PublishRun::PublishRun(ServiceClient &service, QObject *parent)
    : QObject(parent)
    , m_service(service)
{
    qRegisterMetaType<PublishEvent::PackageStarted>();
    qRegisterMetaType<PublishEvent::IdentityRead>();
    qRegisterMetaType<PublishEvent::UploadStarted>();
    qRegisterMetaType<PublishEvent::Progress>();
    qRegisterMetaType<PublishEvent::UploadStopped>();
    qRegisterMetaType<PublishEvent::Published>();
    qRegisterMetaType<PublishEvent::Failed>();
    qRegisterMetaType<PublishEvent::SettingsFailed>();
    qRegisterMetaType<PublishEvent::Warning>();
    m_run.destinationFolder = defaultPageSetDestination();
}

PublishRun::~PublishRun()
{
    abandonPackage(true);
}

// --- Queue -----------------------------------------------------------------------------------

QStringList PublishRun::addPackages(const QStringList &paths)
{
    const IntakeResult intake = intakeDroppedPaths(paths);
    addEntries(intake.entries);
    return intake.refused;
}

void PublishRun::addEntries(const QList<QueueEntry> &entries)
{
    for (const QueueEntry &entry : entries) {
        qCInfo(lcWorkflow).noquote()
            << QStringLiteral("queued: %1 (%2)").arg(entry.fileName, entry.fileAddress);
    }
    m_queue.append(entries);
    emit queueChanged();
}

bool PublishRun::removeQueued(qsizetype row)
{
    if (m_packageInProgress || row < 0 || row >= m_queue.size())
        return false;
    m_queue.removeAt(row);
    emit queueChanged();
    return true;
}

void PublishRun::setPublishedList(const QList<PublishedRecord> &records)
{
    m_published = records;
    emit publishedChanged();
}

// --- Run -------------------------------------------------------------------------------------

bool PublishRun::start(const RunSettings &settings)
{
    if (m_queue.isEmpty())
        return false;
    if (m_packageInProgress)
        return true;
    setPreparing(true);
    const RunState before = m_state;
    setRunState(RunState::FetchingSettings);
    QPointer<PublishRun> self(this);
    m_service.getConfig(machineIdentifier(), [self, before, settings](
                                                 const ServiceOutcome<StatusModel> &outcome) {
        if (!self)
            return;
        // A failed fetch leaves the run as it was before the start.
        if ((!outcome.success || !outcome.record) && self->m_state == RunState::FetchingSettings)
            self->setRunState(before);
        self->settingsFetched(settings, outcome);
    });
    return true;
}

void PublishRun::settingsFetched(const RunSettings &settings,
                                 const ServiceOutcome<StatusModel> &outcome)
{
    if (!outcome.success || !outcome.record) {
        // Settings that cannot be read would publish nowhere: the run does not start.
        setPreparing(false);
        PublishEvent::SettingsFailed failure{outcome.reason, outcome.message};
        if (outcome.success) {
            failure.reason = ServiceReason::UnreadableReply;
            if (failure.text.isEmpty())
                failure.text = kSettingsUnreadable;
        }
        emit settingsFailed(failure);
        return;
    }
    // The run's own copy of everything it works with, token included.
    m_run = settings;
    m_run.setStorage(StorageSettings::fromConfig(outcome.record->config));
    if (!m_run.storage.cleanUpSwitchedOff() && m_run.cleanUpFirst)
        requestCleanUp();
    m_stopRequested = false;
    m_published.clear();
    emit publishedChanged();
    m_runActive = true;
    ++m_runSerial;
    setRunState(m_packageInProgress ? m_state : RunState::Armed);
    emit runStarted(m_run);
    takeNextSoon();
}

void PublishRun::takeNextSoon()
{
    if (!m_runActive)
        return;
    // Not from inside the signal that ended the package before: its receivers finish first.
    QMetaObject::invokeMethod(
        this,
        [this, serial = m_runSerial] {
            if (m_runActive && serial == m_runSerial)
                publishNext();
        },
        Qt::QueuedConnection);
}

QString PublishRun::nextStamp()
{
    const qint64 earliest = qMax(QDateTime::currentSecsSinceEpoch(), m_lastStamp + 1);
    m_lastStamp = StampLedger::take(m_run.stampLedger, earliest);
    return PageSetContract::stampOf(m_lastStamp);
}

void PublishRun::requestCleanUp()
{
    QPointer<PublishRun> self(this);
    m_service.deleteOneDay(m_run.storage,
                           [self](const ServiceOutcome<ServiceClient::NoRecord> &outcome) {
                               if (!self || outcome.success)
                                   return;
                               emit self->warning(PublishEvent::Warning::of(
                                   PublishEvent::Warning::Kind::CleanUpFailed, kCleanUpFailed));
                           });
}

void PublishRun::stop()
{
    // The package's uploads abandon; the queue and the published list stay as they are.
    m_stopRequested = true;
    abandonPackage(false);
    m_runActive = false;
    ++m_runSerial;
    sweepPageSets();
    m_packageInProgress = false;
    ++m_packageSerial;
    const bool wasRunning = m_state != RunState::Idle;
    setRunState(RunState::Idle);
    if (wasRunning)
        emit runEnded(PublishEvent::RunEnd::Stopped);
}

void PublishRun::sweepPageSets()
{
    sweepPageSetFolders(m_run.destinationFolder);
}

void PublishRun::publishNext()
{
    if (m_packageInProgress)
        return;
    if (m_queue.isEmpty()) {
        // Everything left was removed between two packages: the run ends as after the last one.
        finishRun();
        return;
    }
    m_packageInProgress = true;
    m_addressRetakes = 0;
    m_bytesReported = -1;
    m_productName.clear();
    ++m_packageSerial;
    setRunState(RunState::Publishing);

    const QueueEntry entry = m_queue.constFirst();
    m_request = PageSetRequest{};
    m_request.entry = entry;
    m_packageBytes = QFileInfo(entry.fileAddress).size();
    emit packageStarted({entry, m_packageBytes});
    const QString kind = entry.kind();
    if (kind == QLatin1String("ipa") || kind == QLatin1String("apk")) {
        // Every package is read, for its pre-flight check if not for its page.
        readPackage(entry);
    } else {
        // Only the intake's kinds can be published; anything handed in otherwise is refused.
        inspectionFailed(PublishEvent::FailureReason::WrongKind, kWrongKind);
    }
}

void PublishRun::readPackage(const QueueEntry &entry)
{
    m_reader = std::make_unique<PackageReader>();
    connect(m_reader.get(), &PackageReader::log, this,
            [](const QString &line) { qCInfo(lcWorkflow).noquote() << line; });
    connect(m_reader.get(), &PackageReader::finished, this, &PublishRun::packageRead);
    m_reader->read(entry.fileAddress);
}

void PublishRun::packageRead(const PackageReadResult &result)
{
    // The reader is done; it goes once this signal has returned.
    if (m_reader)
        m_reader.release()->deleteLater();
    if (m_queue.isEmpty())
        return;
    const QueueEntry entry = m_queue.constFirst();
    const bool isAndroid = entry.kind() == QLatin1String("apk");
    if (!result.identity) {
        if (isAndroid) {
            // The Android road never stops at its details: the package goes out as described
            // (unless the run is strict about a package that cannot be checked).
            if (m_run.androidDetails)
                emit warning(PublishEvent::Warning::of(PublishEvent::Warning::Kind::PackageDetails,
                                                       result.message, entry));
            if (!passPreflight({Preflight::unreadable(result.message)}))
                return;
            setPreparing(false);
            buildPageSet(true);
            return;
        }
        inspectionFailed(failureOf(result), result.message);
        return;
    }
    const PackageIdentity &identity = *result.identity;
    const QList<PreflightFinding> findings = Preflight::check(identity, preflightContextOf(m_run));
    if (isAndroid && !m_run.androidDetails) {
        // Read for the check only: the page goes out as without its details.
        if (!passPreflight(findings))
            return;
        setPreparing(false);
        buildPageSet(true);
        return;
    }
    const quint64 serial = m_packageSerial;
    emit identityRead({entry, identity});
    for (const QString &line : identity.warnings) {
        if (!isCurrentPackage(serial))
            return;
        emit warning(
            PublishEvent::Warning::of(PublishEvent::Warning::Kind::PackageDetails, line, entry));
    }
    if (!isCurrentPackage(serial))
        return;
    if (isAndroid) {
        m_request.androidIdentity = identity;
    } else {
        if (!identity.summary.isEmpty())
            qCInfo(lcWorkflow).noquote() << identity.summary;
        m_request.bundleId = identity.bundleId;
        m_request.productName = identity.displayName;
        m_request.shortVersion = identity.shortVersion;
        m_request.iconBytes = identity.iconBytes;
        m_request.deviceRestriction = PageSetBuilder::deviceRestrictionOf(identity);
    }
    if (!passPreflight(findings))
        return;
    setPreparing(false);
    buildPageSet(isAndroid);
}

bool PublishRun::passPreflight(const QList<PreflightFinding> &findings)
{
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
    if (!m_run.strict || errors.isEmpty())
        return true;
    inspectionFailed(PublishEvent::FailureReason::Preflight, errors.join(QStringLiteral("; ")));
    return false;
}

void PublishRun::buildPageSet(bool isAndroid)
{
    if (m_queue.isEmpty())
        return;
    // What the package was read as (packageRead fills only its own kind's fields).
    PageSetRequest request = m_request;
    request.isAndroid = isAndroid;
    request.httpDomain = m_run.storage.baseUrl;
    request.httpsDomain = m_run.storage.httpsUrl;
    request.templateFolder = m_run.templateFolder;
    request.destinationFolder = m_run.destinationFolder;
    // One stamp gives the package its folder, its keys and its shown date.
    request.timeStamp = nextStamp();
    request.dateText = PageSetContract::shownDate(request.timeStamp);
    request.installServiceBaseUrl = m_run.installServiceBaseUrl;
    request.installSignSuffix = m_run.installSignSuffix;
    m_request = request;

    // Linking or copying the package and drawing the icons run on a worker thread.
    const quint64 serial = m_packageSerial;
    m_building = std::make_unique<QFutureWatcher<PageSetOutcome>>();
    connect(m_building.get(), &QFutureWatcher<PageSetOutcome>::finished, this, [this, serial] {
        const PageSetOutcome outcome = m_building->result();
        m_building.release()->deleteLater();
        pageSetBuilt(serial, outcome);
    });
    m_building->setFuture(QtConcurrent::run([request] { return PageSetBuilder::build(request); }));
}

void PublishRun::pageSetBuilt(quint64 serial, const PageSetOutcome &outcome)
{
    if (!isCurrentPackage(serial)) {
        // Left by a stop while it was being built: it must not stay behind.
        removeBuiltPageSet(outcome);
        return;
    }
    if (!outcome) {
        using Failure = PageSetOutcome::Failure;
        if (outcome.failure == Failure::StampTaken && m_addressRetakes < kAddressRetakes) {
            retakeAddress(QString(), m_request.timeStamp);
            return;
        }
        if (outcome.failure == Failure::MissingBundleId) {
            inspectionFailed(PublishEvent::FailureReason::MissingBundleId, outcome.message);
            return;
        }
        // The folder could not be made or written whole: the run stays on this package until
        // a stop.
        const auto reason =
            outcome.failure == Failure::FolderNotCreated || outcome.failure == Failure::StampTaken
                ? PublishEvent::FailureReason::Folder
                : PublishEvent::FailureReason::PageSet;
        failPackage(reason, outcome.message);
        return;
    }
    uploadPageSet(*outcome.pageSet);
}

void PublishRun::uploadPageSet(const PageSet &set)
{
    if (m_request.isAndroid) {
        // As the page shows them; a retake builds with them again.
        m_request.productName = set.productName;
        m_request.shortVersion = set.shortVersion;
    }
    m_productName = m_request.productName.value_or(QString());
    emit uploadStarted({m_request.entry, set.productName, set.pageAddress, m_packageBytes});

    QList<UploadFile> files;
    for (const QVariantMap &file : set.uploadList) {
        files.append({file.value(QStringLiteral("filePath")).toString(),
                      file.value(QStringLiteral("fileKey")).toString()});
    }
    // The package goes first. Its upload's checkpoint is bound to the file's path, and the
    // page-set folder is named anew by every run: the package linked there is sent under the
    // path the user gave, so that publishing it again resumes. (A copy is sent as it is.)
    if (!files.isEmpty() && sameFile(files.constFirst().path, m_request.entry.fileAddress))
        files.first().path = QFileInfo(m_request.entry.fileAddress).absoluteFilePath();
    m_batch = std::make_unique<UploadBatch>(m_run.upload, m_run.storage.uploadToken);
    connect(m_batch.get(), &UploadBatch::progress, this, [this](const UploadProgress &sent) {
        m_bytesReported = sent.bytesSent;
        emit uploadProgressed(
            {m_request.entry, sent.bytesSent, sent.totalBytes, sent.resumedBytes});
    });
    connect(m_batch.get(), &UploadBatch::finished, this,
            [this, folder = set.folder, address = set.pageAddress](const QStringList &) {
                uploaded(folder, address);
            });
    connect(m_batch.get(), &UploadBatch::fileFailed, this,
            [this, folder = set.folder, stamp = set.timeStamp](const QString &key,
                                                               UploadFailureReason reason) {
                fileFailed(key, reason, folder, stamp);
            });
    m_batch->start(files);
}

void PublishRun::fileFailed(const QString &key, UploadFailureReason reason, const QString &folder,
                            const QString &stamp)
{
    if (reason == UploadFailureReason::Exists && m_addressRetakes < kAddressRetakes) {
        qCInfo(lcWorkflow).noquote()
            << QStringLiteral("%1 is taken in the bucket; building again").arg(key);
        retakeAddress(folder, stamp);
        return;
    }
    const QueueEntry entry = currentEntry();
    emit uploadStopped({entry});
    if (m_state != RunState::Publishing || m_stopRequested)
        return;
    setRunState(RunState::Failed);
    failPackage(reason == UploadFailureReason::Exists ? PublishEvent::FailureReason::Collision
                                                      : PublishEvent::FailureReason::Upload,
                kUploadFailed, reason == UploadFailureReason::Transport);
}

void PublishRun::retakeAddress(const QString &folder, const QString &takenStamp)
{
    ++m_addressRetakes;
    // This page set's files stop; whatever of it arrived stays, as after any failure.
    if (m_batch) {
        m_batch->disconnect(this);
        m_batch->stop();
        m_batch.release()->deleteLater();
    }
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
    emit warning(PublishEvent::Warning::of(
        PublishEvent::Warning::Kind::AddressRetaken,
        QStringLiteral("the address of %1 was taken; publishing under a new one").arg(takenStamp),
        currentEntry()));
    // Built again under the next stamp, a later one than the taken stamp; from the event loop,
    // as the failing upload's signal is still being delivered.
    const quint64 serial = m_packageSerial;
    QMetaObject::invokeMethod(
        this,
        [this, serial] {
            if (isCurrentPackage(serial))
                buildPageSet(m_request.isAndroid);
        },
        Qt::QueuedConnection);
}

void PublishRun::uploaded(const QString &folder, const QString &pageAddress)
{
    if (m_batch)
        m_batch.release()->deleteLater();
    // Every package's progress reaches its end, an empty package's included (its upload tells
    // of no bytes).
    if (m_bytesReported < m_packageBytes || m_packageBytes == 0) {
        PublishEvent::Progress done{m_request.entry, m_packageBytes, m_packageBytes, 0};
        done.complete = true;
        emit uploadProgressed(done);
    }
    // Removing a page set whose package had to be copied can take a while: not on this thread.
    // The package counts as published once its folder is gone.
    const quint64 serial = m_packageSerial;
    auto *removal = new QFutureWatcher<void>(this);
    connect(removal, &QFutureWatcher<void>::finished, this, [this, removal, serial, pageAddress] {
        removal->deleteLater();
        if (isCurrentPackage(serial))
            recordPublished(pageAddress);
    });
    removal->setFuture(QtConcurrent::run([folder] { QDir(folder).removeRecursively(); }));
}

void PublishRun::recordPublished(const QString &pageAddress)
{
    const QueueEntry entry = currentEntry();
    const PublishedRecord record{m_productName, pageAddress};
    m_published.append(record);
    if (!m_queue.isEmpty())
        m_queue.removeFirst();
    m_packageInProgress = false;
    emit queueChanged();
    emit publishedChanged();
    emit published({entry, record});

    if (m_queue.isEmpty()) {
        finishRun();
    } else {
        setRunState(RunState::Armed);
        takeNextSoon();
    }
}

void PublishRun::failPackage(PublishEvent::FailureReason reason, const QString &message,
                             bool transient)
{
    emit failed({currentEntry(), reason, message, transient});
}

void PublishRun::inspectionFailed(PublishEvent::FailureReason reason, const QString &message)
{
    const QueueEntry entry = currentEntry();
    releaseRun();
    emit failed({entry, reason, message});
    emit runEnded(PublishEvent::RunEnd::Released);
}

void PublishRun::finishRun()
{
    m_runActive = false;
    ++m_runSerial;
    m_packageInProgress = false;
    setPreparing(false);
    setRunState(RunState::Idle);
    emit runEnded(PublishEvent::RunEnd::Finished);
}

void PublishRun::releaseRun()
{
    abandonPackage(true);
    m_runActive = false;
    ++m_runSerial;
    m_packageInProgress = false;
    ++m_packageSerial;
    setPreparing(false);
    setRunState(RunState::Idle);
}

void PublishRun::abandonPackage(bool quietly)
{
    if (m_reader) {
        m_reader->disconnect(this);
        m_reader->stop();
        m_reader.release()->deleteLater();
    }
    if (m_batch) {
        // A stop reports each file still travelling as stopped, but the package is no longer
        // the run's: nothing else follows from it.
        if (quietly)
            m_batch->disconnect(this);
        m_batch->stop();
        m_batch->disconnect(this);
        m_batch.release()->deleteLater();
    }
    if (m_building) {
        QFutureWatcher<PageSetOutcome> *watcher = m_building.release();
        watcher->disconnect(this);
        discardWhenBuilt(watcher);
    }
}

void PublishRun::setPreparing(bool preparing)
{
    if (m_preparing == preparing)
        return;
    m_preparing = preparing;
    emit preparingChanged(preparing);
}

void PublishRun::setRunState(RunState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit runStateChanged(state);
}

QueueEntry PublishRun::currentEntry() const
{
    return m_queue.isEmpty() ? QueueEntry{} : m_queue.constFirst();
}

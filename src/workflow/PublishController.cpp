#include "workflow/PublishController.h"

#include "imaging/Util.h"
#include "inspect/FileHandler.h"
#include "service/DeploymentSettings.h"
#include "service/TSVQiniuManager.h"
#include "workflow/ChoiceTables.h"
#include "workflow/PageSetBuilder.h"
#include "workflow/PageSetFolders.h"
#include "workflow/UserDefaults.h"

#include <QDir>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcWorkflow, "plumex.workflow")

namespace {

const QString kStartTitle = QStringLiteral("开始上传");
const QString kStopTitle = QStringLiteral("停止上传");
const QString kFinished = QStringLiteral("上传完毕");
const QString kUploadFailed = QStringLiteral("网络异常或您已取消");
const QString kWrongKind = QStringLiteral("仅支持ipa或apk文件");

std::optional<QString> optionalText(const QVariant &value)
{
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

// The row whose title matches the remembered text; the walk goes on to the last match.
template <typename Row, typename Title>
int rememberedRow(const QList<Row> &rows, const std::optional<QString> &remembered, Title title)
{
    int chosen = 0;
    if (!remembered)
        return chosen;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (title(rows.at(i)) == *remembered)
            chosen = int(i);
    }
    return chosen;
}

} // namespace

PublishController::PublishController(QObject *parent)
    : QObject(parent)
{
    m_fileTimer.setInterval(1000);
    // A precise timer keeps ticks a whole second apart, so two packages never share the
    // time stamp that names their folders and object keys.
    m_fileTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_fileTimer, &QTimer::timeout, this, &PublishController::uploadCreatDtr);
}

PublishController::~PublishController() = default;

QString PublishController::windowTitleText()
{
    return QStringLiteral("Plumex v") + QStringLiteral(PLUMEX_VERSION);
}

// --- Start-up --------------------------------------------------------------------------------

void PublishController::viewDidLoad()
{
    configData();
    configHostSelectButton();
    configHtmlSelectButton();
    loadDestinationIpaPath();
}

void PublishController::configData()
{
    m_localdataArray.clear();
    m_successDataArray.clear();
    m_deleteCheckState = UserDefaults::isDeleteCheck();
    emit cleanUpBoxState(m_deleteCheckState);
    m_hostSelectArray = hostSelectRows();
    m_htmlSelectArray = htmlSelectRows();
    emit queueChanged();
    emit publishedChanged();
}

void PublishController::configHostSelectButton()
{
    if (m_hostSelectArray.isEmpty())
        return;
    m_hostSelectIndex = rememberedRow(m_hostSelectArray, UserDefaults::hostChange(),
                                      [](const HostModel &row) { return row.name; });
    TSVQiniuManager::shareManager().setHostModel(m_hostSelectArray.at(m_hostSelectIndex));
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
    TSVQiniuManager::shareManager().setHtmlModel(m_htmlSelectArray.at(m_htmlSelectIndex));
    QStringList titles;
    for (const HtmlModel &row : std::as_const(m_htmlSelectArray))
        titles.append(row.displayName);
    emit htmlChoices(titles, m_htmlSelectIndex);
}

void PublishController::loadDestinationIpaPath()
{
    FileHandler::sharedInstance()->setDestinationPath(FileHandler::getDocumentFolderPath());
}

// --- Queue -----------------------------------------------------------------------------------

void PublishController::performDragOperation(const QStringList &paths)
{
    const IntakeResult intake = intakeDroppedPaths(paths);
    for (qsizetype i = 0; i < intake.refused.size(); ++i)
        emit alert(QStringLiteral("Warning"), kWrongKind);
    dropInfo(intake.entries);
}

void PublishController::dropInfo(const QList<QueueEntry> &entries)
{
    for (const QueueEntry &entry : entries) {
        qCInfo(lcWorkflow).noquote()
            << QStringLiteral("dropInfo: %1 (%2)").arg(entry.fileName, entry.fileAddress);
    }
    m_localdataArray.append(entries);
    emit queueChanged();
}

// --- Publish run -----------------------------------------------------------------------------

void PublishController::startClick()
{
    if (m_localdataArray.isEmpty()) {
        emit hud(HudError, QStringLiteral("请添加上传文件"));
        return;
    }
    if (!m_uploadFileIsLoad) {
        setSpinnerVisible(true);
        const RunState before = m_runState;
        setRunState(RunState::FetchingSettings);
        QPointer<PublishController> self(this);
        TSVQiniuManager::shareManager().getConfigData(
            TSVQiniuManager::getHardwareUUID(),
            [self, before](bool success, const std::optional<StatusModel> &record,
                           const QString &message) {
                if (!self)
                    return;
                // A failed fetch leaves the run as it was before the press.
                if (!success && self->m_runState == RunState::FetchingSettings)
                    self->setRunState(before);
                self->settingsFetched(success, record, message);
            });
        return;
    }
    if (m_spinnerVisible)
        return;
    stopRun();
}

void PublishController::stopRun()
{
    // The uploads abandon; the queue and the published list stay as they are.
    TSVQiniuManager::shareManager().setIsCancelUpload(true);
    m_fileTimer.stop();
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
    deleteCancelFile();
    emit startButtonTitle(kStartTitle);
    m_uploadFileIsLoad = false;
    ++m_packageSerial;
    emit statusText(QString());
    setRunState(RunState::Idle);
}

void PublishController::settingsFetched(bool success, const std::optional<StatusModel> &record,
                                        const QString &message)
{
    if (!success) {
        setSpinnerVisible(false);
        emit hud(HudError, message);
        return;
    }
    TSVQiniuManager &manager = TSVQiniuManager::shareManager();
    manager.applyConfig(record ? record->config : ConfigModel{}, TSVQiniuManager::TokenCopy::Take);
    emit windowTitle(windowTitleText());
    if (!manager.cleanUpSwitchedOff() && m_deleteCheckState == 1)
        connectGetdeleteList();
    manager.setIsCancelUpload(false);
    emit startButtonTitle(kStopTitle);
    m_successDataArray.clear();
    emit publishedChanged();
    m_localDataArrayRow = 0;
    // Re-arming restarts the one timer: the timer held until now is the same object.
    m_fileTimer.start();
    setRunState(m_uploadFileIsLoad ? m_runState : RunState::Armed);
}

void PublishController::uploadCreatDtr()
{
    if (m_uploadFileIsLoad)
        return;
    if (m_localDataArrayRow >= m_localdataArray.size()) {
        // Everything left was removed between two packages: the run ends as after the last one.
        finishRun();
        return;
    }
    m_imageData.reset();
    m_uploadFileIsLoad = true;
    ++m_packageSerial;
    setRunState(RunState::Publishing);

    const QueueEntry &entry = m_localdataArray.at(m_localDataArrayRow);
    const QString kind = entry.kind();
    if (kind == QLatin1String("ipa")) {
        unzipIpa(entry.fileAddress);
    } else if (kind == QLatin1String("apk")) {
        setSpinnerVisible(false);
        creatAllFile(true);
    } else {
        // Only the intake's kinds can be published; anything handed in otherwise is refused.
        inspectionFailed(HudWarning, kWrongKind);
    }
}

void PublishController::creatAllFile(bool isAndroid)
{
    if (m_localDataArrayRow >= m_localdataArray.size())
        return;
    const TSVQiniuManager &manager = TSVQiniuManager::shareManager();
    const DeploymentLoad deployment = DeploymentSettings::current();

    PageSetRequest request;
    request.isAndroid = isAndroid;
    request.entry = m_localdataArray.at(m_localDataArrayRow);
    request.productName = m_ipaDefaultProductName;
    request.shortVersion = m_ipaShortVersion;
    request.bundleId = m_ipaBundleID;
    request.iconBytes = isAndroid ? std::nullopt : m_imageData;
    request.httpDomain = manager.qiniuBaseURL();
    request.httpsDomain = manager.qiniuHttpsURL();
    const HtmlModel html = manager.htmlModel().value_or(htmlSelectRows().constFirst());
    request.templateFolder = templateResourceFolder(html);
    request.destinationFolder = FileHandler::sharedInstance()->destinationPath();
    request.timeStamp = Util::getSystemTimeStamp();
    request.dateText = Util::getTimeDefault(Util::getSystemTimeStamp());
    if (deployment) {
        request.installServiceBaseUrl = deployment.settings->installServiceBaseUrl;
        request.installSignSuffix = deployment.settings->installSignSuffix;
    }

    const PageSetOutcome outcome = PageSetBuilder::build(request);
    if (!outcome) {
        if (outcome.failure == PageSetOutcome::Failure::MissingBundleId) {
            inspectionFailed(HudWarning, outcome.message);
        } else {
            // The folder could not be made: the run stays on this package until a stop.
            emit hud(HudWarning, outcome.message);
            emit packageFailed(request.entry.fileName, outcome.message);
        }
        return;
    }
    const PageSet &set = *outcome.pageSet;
    if (isAndroid) {
        m_ipaDefaultProductName = set.productName;
        m_ipaShortVersion = set.shortVersion;
    }
    m_imageData512 = set.imageData512;
    m_imageData57 = set.imageData57;
    m_imageData275 = set.imageData275;
    emit statusText(QStringLiteral("正在上传：%1").arg(set.productName));

    QPointer<PublishController> self(this);
    const quint64 serial = m_packageSerial;
    TSVQiniuManager::shareManager().startUploadFiles(
        set.uploadList,
        [self](float percent) {
            if (self)
                self->uploadProgress(percent);
        },
        [self, serial, folder = set.folder, stamp = set.timeStamp](const QStringList &) {
            // A package left by a stop is not recorded, even if its last file still arrived.
            if (self && self->isCurrentPackage(serial))
                self->uploadComplete(folder, stamp);
        },
        [self, serial] {
            if (!self)
                return;
            self->uploadFailure();
            if (self->isCurrentPackage(serial) && self->m_runState == RunState::Publishing) {
                self->setRunState(RunState::Failed);
                emit self->packageFailed(self->currentFileName(), kUploadFailed);
            }
        });
}

void PublishController::deleteCancelFile()
{
    sweepPageSetFolders(FileHandler::sharedInstance()->destinationPath());
}

void PublishController::uploadProgress(float percent)
{
    qCInfo(lcWorkflow).noquote() << QStringLiteral("percent == %1").arg(percent, 0, 'f', 2);
    // The display belongs to the main thread, wherever the progress came from.
    QMetaObject::invokeMethod(
        this,
        [this, percent] {
            emit progress(QString::number(percent, 'f', 2).toDouble());
            emit percentText(u'%' + QString::number(double(percent) * 100.0, 'f', 0));
        },
        Qt::AutoConnection);
}

void PublishController::uploadComplete(const QString &folder, const QString &timeStamp)
{
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
    QDir(folder).removeRecursively();

    const PublishedRecord record{m_ipaDefaultProductName.value_or(QString()),
                                 TSVQiniuManager::shareManager().qiniuBaseURL() + timeStamp +
                                     QStringLiteral("/i.html")};
    m_successDataArray.append(record);
    if (m_localDataArrayRow < m_localdataArray.size())
        m_localdataArray.removeAt(m_localDataArrayRow);
    m_uploadFileIsLoad = false;
    emit queueChanged();
    emit publishedChanged();
    emit packagePublished(record);

    if (m_localdataArray.isEmpty())
        finishRun();
    else
        setRunState(RunState::Armed);
}

void PublishController::uploadFailure()
{
    emit hud(HudError, kUploadFailed);
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
}

void PublishController::finishRun()
{
    m_fileTimer.stop();
    m_uploadFileIsLoad = false;
    setSpinnerVisible(false);
    emit statusText(kFinished);
    emit startButtonTitle(kStartTitle);
    emit hud(HudSuccess, kFinished);
    setRunState(RunState::Idle);
}

void PublishController::releaseRun()
{
    m_fileTimer.stop();
    m_uploadFileIsLoad = false;
    ++m_packageSerial;
    setSpinnerVisible(false);
    emit startButtonTitle(kStartTitle);
    setRunState(RunState::Idle);
}

// --- Inspection chain ------------------------------------------------------------------------

void PublishController::inspectionFailed(int kind, const QString &message)
{
    const QString fileName = currentFileName();
    emit hud(kind, message);
    releaseRun();
    emit packageFailed(fileName, message);
}

void PublishController::unzipIpa(const QString &path)
{
    QPointer<PublishController> self(this);
    const quint64 serial = m_packageSerial;
    FileHandler::sharedInstance()->unzipIpaFromSource(
        path, [](const QString &line) { qCInfo(lcWorkflow).noquote() << line; },
        [self, serial](const QString &error) {
            if (self && self->isCurrentPackage(serial))
                self->inspectionFailed(HudError, error);
        },
        [self, serial](const QVariant &) {
            if (self && self->isCurrentPackage(serial))
                self->getIpaInfo();
        });
}

void PublishController::getIpaInfo()
{
    FileHandler::sharedInstance()->showIpaInfoWithSuccess(
        [this](const QVariant &summary) {
            qCInfo(lcWorkflow).noquote() << summary.toString();
            getDefaultBundleID();
        },
        [this](const QString &error) { inspectionFailed(HudWarning, error); });
}

void PublishController::getDefaultBundleID()
{
    FileHandler::sharedInstance()->getDefaultBundleIDWithSuccess(
        [this](const QVariant &value) {
            m_ipaBundleID = optionalText(value);
            getDefaultProductName();
        },
        [this](const QString &error) { inspectionFailed(HudWarning, error); });
}

void PublishController::getDefaultProductName()
{
    FileHandler::sharedInstance()->getDefaultProductNameWithSuccess(
        [this](const QVariant &value) {
            m_ipaDefaultProductName = optionalText(value);
            getShortVersion();
        },
        [this](const QString &error) { inspectionFailed(HudWarning, error); });
}

void PublishController::getShortVersion()
{
    FileHandler::sharedInstance()->getDefaultShortVersionWithSuccess(
        [this](const QVariant &value) {
            m_ipaShortVersion = optionalText(value);
            getIconImage();
        },
        [this](const QString &error) { inspectionFailed(HudWarning, error); });
}

void PublishController::getIconImage()
{
    FileHandler::sharedInstance()->getDefaultIconWithSuccess(
        [this](const QVariant &value) {
            m_imageData = value.isValid() ? std::optional(value.toByteArray()) : std::nullopt;
            setSpinnerVisible(false);
            creatAllFile(false);
        },
        [this](const QString &error) { inspectionFailed(HudWarning, error); });
}

// --- Link actions ----------------------------------------------------------------------------

void PublishController::closeClick(int tag)
{
    if (m_uploadFileIsLoad) {
        emit hud(HudWarning, QStringLiteral("请停止上传后删除"));
        return;
    }
    const qsizetype row = tag - kQueueTagBase;
    if (row < 0 || row >= m_localdataArray.size())
        return;
    m_localdataArray.removeAt(row);
    emit queueChanged();
}

void PublishController::copyClick(int tag)
{
    const qsizetype row = tag - kPublishedTagBase;
    if (row < 0 || row >= m_successDataArray.size())
        return;
    emit clipboardText(m_successDataArray.at(row).appAddress);
    emit hud(HudSuccess, QStringLiteral("复制成功"));
}

void PublishController::easyAllCopy()
{
    QString text;
    for (const PublishedRecord &record : std::as_const(m_successDataArray))
        text += record.appName + u'\n' + record.appAddress + QStringLiteral("\n\n");
    emit clipboardText(text);
    emit hud(HudSuccess, QStringLiteral("复制成功"));
}

void PublishController::isDelectBtnAction(int state)
{
    m_deleteCheckState = state;
    UserDefaults::setIsDeleteCheck(state);
}

void PublishController::configCloseCheckButtonStatus()
{
    emit cleanUpBoxVisible(!TSVQiniuManager::shareManager().cleanUpSwitchedOff());
}

void PublishController::connectGetdeleteList()
{
    const TSVQiniuManager &manager = TSVQiniuManager::shareManager();
    const QVariantMap request{{QStringLiteral("ak"), manager.qiniuAccessKey()},
                              {QStringLiteral("sk"), manager.qiniuSecretKey()},
                              {QStringLiteral("bucket"), manager.qiniuBucketName()}};
    QPointer<PublishController> self(this);
    TSVQiniuManager::shareManager().deleteOneDay(request, [self](bool success, const QString &) {
        if (self && !success)
            emit self->hud(HudError, QStringLiteral("清理空间失败"));
    });
}

// --- Choices ---------------------------------------------------------------------------------

void PublishController::hostSelectButtonAction(int index)
{
    qCInfo(lcWorkflow) << "hostSelectButtonAction" << index;
    if (index < 0 || index >= m_hostSelectArray.size())
        return;
    m_hostSelectIndex = index;
    const HostModel &row = m_hostSelectArray.at(index);
    TSVQiniuManager::shareManager().setHostModel(row);
    UserDefaults::setHostChange(row.name);
}

void PublishController::htmlSelectButtonAction(int index)
{
    qCInfo(lcWorkflow) << "htmlSelectButtonAction" << index;
    if (index < 0 || index >= m_htmlSelectArray.size())
        return;
    m_htmlSelectIndex = index;
    const HtmlModel &row = m_htmlSelectArray.at(index);
    TSVQiniuManager::shareManager().setHtmlModel(row);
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
    if (m_spinnerVisible == visible)
        return;
    m_spinnerVisible = visible;
    emit spinner(visible);
}

void PublishController::setRunState(RunState state)
{
    if (m_runState == state)
        return;
    m_runState = state;
    emit runStateChanged(state);
}

QString PublishController::currentFileName() const
{
    return m_localDataArrayRow < m_localdataArray.size()
               ? m_localdataArray.at(m_localDataArrayRow).fileName
               : QString();
}

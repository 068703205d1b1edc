/*
 * Turns PublishRun's signals into signals the window shows, and the window's actions into
 * PublishRun calls. The constructor connects each engine signal once. Failures and run ends go
 * through switches that pick the HUD kind and text. The last known storage settings are replaced
 * on every run start and passed to RunChoices when a run is started. Texts replaced with setTexts
 * apply to every message emitted afterwards, since each emission reads m_texts at that moment.
 */
#include "app/RunPresenter.h"

#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPresenter, "plumex.workflow")

RunPresenter::RunPresenter(PublishRun &run, RunChoices &choices, QObject *parent)
    : QObject(parent)
    , m_run(run)
    , m_choices(choices)
{
    connect(&run, &PublishRun::settingsFailed, this,
            [this](const PublishEvent::SettingsFailed &event) { emit hud(HudError, event.text); });
    connect(&run, &PublishRun::runStarted, this, [this](const RunSettings &settings) {
        // The service's latest settings are the ones known from now on (its token stays the
        // run's).
        m_storage = settings.storage.withoutUploadToken();
        emit windowTitle(windowTitleText());
        emit startButtonTitle(m_texts.stopTitle);
    });
    connect(&run, &PublishRun::uploadStarted, this, [this](const PublishEvent::UploadStarted &e) {
        emit statusText(m_texts.uploading.arg(e.productName));
    });
    connect(&run, &PublishRun::uploadProgressed, this,
            [this](const PublishEvent::Progress &sent) { showProgress(float(sent.fraction())); });
    connect(&run, &PublishRun::uploadStopped, this, [this] {
        emit hud(HudError, m_texts.uploadFailed);
        clearTransfer();
    });
    // A published package and a stopped upload both clear the percent, status and bar. Only a
    // stopped upload also shows an error.
    connect(&run, &PublishRun::published, this, &RunPresenter::clearTransfer);
    connect(&run, &PublishRun::failed, this, &RunPresenter::failed);
    connect(&run, &PublishRun::runEnded, this, &RunPresenter::runEnded);
    connect(&run, &PublishRun::warning, this, [this](const PublishEvent::Warning &warning) {
        // Every other warning kind shows nothing.
        if (warning.kind == PublishEvent::Warning::Kind::CleanUpFailed)
            emit hud(HudError, m_texts.cleanUpFailed);
    });
}

QString RunPresenter::windowTitleText()
{
    // PLUMEX_VERSION must expand to a string literal, as QStringLiteral requires.
    return QStringLiteral("Plumex v") + QStringLiteral(PLUMEX_VERSION);
}

void RunPresenter::setStorageSettings(const StorageSettings &settings)
{
    m_storage = settings;
    // The signal is emitted on every call, even when visibility is unchanged.
    emit cleanUpBoxVisible(!m_storage.cleanUpSwitchedOff());
}

void RunPresenter::addPackages(const QStringList &paths)
{
    // Every refusal is told before anything of the drop is queued.
    const IntakeResult intake = intakeDroppedPaths(paths);
    // Each refused path gives its own identical alert, so three refused files give three alerts,
    // all before addEntries.
    for (qsizetype i = 0; i < intake.refused.size(); ++i)
        emit alert(QStringLiteral("Warning"), m_texts.wrongKind);
    m_run.addEntries(intake.entries);
}

void RunPresenter::pressStart()
{
    if (m_run.queue().isEmpty()) {
        emit hud(HudError, m_texts.addFiles);
        return;
    }
    // The order decides the outcome: with nothing in progress a run starts; while preparing, the
    // press is ignored; otherwise the run stops.
    if (!m_run.isPackageInProgress()) {
        m_run.start(m_choices.runSettings(m_storage));
        return;
    }
    if (m_run.isPreparing())
        return;
    // Stopping resets the transfer display and the button title right here, because a Stopped run
    // end changes nothing.
    m_run.stop();
    clearTransfer();
    emit startButtonTitle(m_texts.startTitle);
}

void RunPresenter::removeRow(int tag)
{
    if (m_run.isPackageInProgress()) {
        emit hud(HudWarning, m_texts.stopBeforeRemoving);
        return;
    }
    // Example: tag 2225 removes queue row 3.
    m_run.removeQueued(tag - kQueueTagBase);
}

void RunPresenter::copyRow(int tag)
{
    const qsizetype row = tag - kPublishedTagBase;
    // A tag outside the published list is ignored without any message.
    if (row < 0 || row >= m_run.publishedList().size())
        return;
    emit clipboardText(m_run.publishedList().at(row).appAddress);
    emit hud(HudSuccess, m_texts.copied);
}

void RunPresenter::copyAll()
{
    QString text;
    for (const PublishedRecord &record : m_run.publishedList())
        text += record.appName + u'\n' + record.appAddress + QStringLiteral("\n\n");
    emit clipboardText(text);
    emit hud(HudSuccess, m_texts.copied);
}

void RunPresenter::showProgress(float fraction)
{
    qCInfo(lcPresenter).noquote() << QStringLiteral("percent == %1").arg(fraction, 0, 'f', 2);
    // The bar gets the fraction rounded to two decimals through text. For example, 0.4567 becomes
    // "0.46", sent as 0.46, and the percent label reads "%46".
    emit progress(QString::number(fraction, 'f', 2).toDouble());
    emit percentText(u'%' + QString::number(double(fraction) * 100.0, 'f', 0));
}

void RunPresenter::failed(const PublishEvent::Failed &event)
{
    using Reason = PublishEvent::FailureReason;
    switch (event.reason) {
    case Reason::WrongKind:
        emit hud(HudWarning, m_texts.wrongKind);
        break;
    case Reason::NoInfoPlist:
    case Reason::MissingBundleId:
    case Reason::Folder:
    case Reason::PageSet:
        emit hud(HudWarning, event.text);
        break;
    case Reason::NotAnIpa:
    case Reason::Unzip:
    case Reason::Preflight:
        emit hud(HudError, event.text);
        break;
    case Reason::Upload:
    // No message is shown here for these two reasons.
    case Reason::Collision:
        // Told as the upload stopped.
        break;
    }
}

void RunPresenter::runEnded(PublishEvent::RunEnd end)
{
    switch (end) {
    case PublishEvent::RunEnd::Finished:
        emit statusText(m_texts.finished);
        emit startButtonTitle(m_texts.startTitle);
        emit hud(HudSuccess, m_texts.finished);
        break;
    case PublishEvent::RunEnd::Released:
        emit startButtonTitle(m_texts.startTitle);
        break;
    case PublishEvent::RunEnd::Stopped:
        break;
    }
}

void RunPresenter::clearTransfer()
{
    emit percentText(QString());
    emit statusText(QString());
    emit progress(0);
}

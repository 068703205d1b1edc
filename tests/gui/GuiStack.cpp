#include "GuiStack.h"

#include "service/MachineId.h"

#include <QJsonObject>
#include <QTest>

namespace {

// Sanitizer builds on a busy machine answer slowly.
constexpr int kServiceWaitMs = 60000;

} // namespace

const QString GuiStack::kLatestVersion = QStringLiteral("99.0.0");
const QString GuiStack::kReleaseNotes = QStringLiteral("修复上传问题\\n新增模板");
const QString GuiStack::kDownloadUrl = QStringLiteral("https://plumex.example/download");
const QString GuiStack::kContact = QStringLiteral("联系我们：support@plumex.example");
const QString GuiStack::kHelpPage = QStringLiteral("https://plumex.example/help/");

QString GuiStack::deploymentSettingsPath() const
{
    return m_dir.filePath(QStringLiteral("deployment.json"));
}

bool GuiStack::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!m_bucket.start()) {
        m_error = QStringLiteral("plumex-devbucket: ") + m_bucket.errorString();
        return false;
    }
    const QJsonObject update{{QStringLiteral("latestVersion"), kLatestVersion},
                             {QStringLiteral("notes"), kReleaseNotes},
                             {QStringLiteral("downloadUrl"), kDownloadUrl},
                             {QStringLiteral("contact"), kContact}};
    if (!m_service.start(m_bucket.baseUrl(), {{QStringLiteral("update"), update}})) {
        m_error = QStringLiteral("plumex-server: ") + m_service.errorString();
        return false;
    }
    const QString uploadHost = QStringLiteral("127.0.0.1:%1").arg(m_bucket.port());
    QJsonObject settings = m_service.clientSettings(uploadHost, uploadHost);
    settings.insert(QStringLiteral("helpPageUrl"), kHelpPage);
    settings.insert(QStringLiteral("installServiceBaseUrl"), m_service.baseUrl());
    if (!ServiceProcess::writeSettingsFile(deploymentSettingsPath(), settings)) {
        m_error = QStringLiteral("cannot write ") + deploymentSettingsPath();
        return false;
    }
    const DeploymentLoad load = DeploymentSettings::loadFile(deploymentSettingsPath());
    if (!load) {
        m_error = load.error;
        return false;
    }
    m_deployment = load.settings;
    m_client = std::make_unique<ServiceClient>(*m_deployment);
    return true;
}

bool GuiStack::storeMachineConfig(const QVariantMap &overrides)
{
    QVariantMap parameters{
        {QStringLiteral("machineText"), machineIdentifier()},
        {QStringLiteral("qiniu_access_key"), m_bucket.accessKey()},
        {QStringLiteral("qiniu_secret_key"), QString::fromLatin1(m_bucket.secretKey())},
        {QStringLiteral("qiniu_bucket_name"), m_bucket.bucket()},
        {QStringLiteral("qiniu_base_url"), m_bucket.downloadBase()},
        {QStringLiteral("qiniu_https_url"), QString()}};
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        parameters.insert(it.key(), it.value());
    bool done = false;
    bool saved = false;
    m_client->saveConfig(parameters, [&](const ServiceOutcome<StatusModel> &outcome) {
        done = true;
        saved = outcome.success;
        if (!outcome.success)
            qWarning().noquote() << "saving the machine's settings failed:" << outcome.message;
    });
    return QTest::qWaitFor([&] { return done; }, kServiceWaitMs) && saved;
}

QVariantMap GuiStack::machineConfig()
{
    std::optional<StatusModel> stored;
    bool done = false;
    m_client->getConfig(machineIdentifier(), [&](const ServiceOutcome<StatusModel> &outcome) {
        done = true;
        if (outcome.success)
            stored = outcome.record;
    });
    if (!QTest::qWaitFor([&] { return done; }, kServiceWaitMs) || !stored)
        return {};
    const ConfigModel &config = stored->config;
    return {{QStringLiteral("qiniu_access_key"), config.qiniu_access_key},
            {QStringLiteral("qiniu_secret_key"), config.qiniu_secret_key},
            {QStringLiteral("qiniu_bucket_name"), config.qiniu_bucket_name},
            {QStringLiteral("qiniu_base_url"), config.qiniu_base_url},
            {QStringLiteral("qiniu_https_url"), config.qiniu_https_url}};
}

#include "service/DeploymentSettings.h"

#include "protocol/RsaKeyLoader.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>

namespace {

const QString kFileName = QStringLiteral("deployment.json");
const QString kSystemFile = QStringLiteral("/etc/plumex/deployment.json");
const char *const kEnvironmentVariable = "PLUMEX_SETTINGS";

enum class Need
{
    Required,
    Optional
};

enum class Form
{
    Text,
    WebAddress,
    PublicKey,
    PrivateKey
};

// Checks the members of one settings file, stopping at the first fault.
class MemberReader
{
public:
    MemberReader(const QString &path, const QJsonObject &object)
        : m_path(path)
        , m_object(object)
    {
    }

    void read(const char *member, QString &field, Need need, Form form = Form::Text)
    {
        if (!m_error.isEmpty())
            return;
        const QString name = QString::fromLatin1(member);
        const QJsonValue value = m_object.value(name);
        if (value.isUndefined() || value.isNull()) {
            if (need == Need::Required)
                fail(name, QStringLiteral("is missing"));
            return;
        }
        if (!value.isString()) {
            fail(name, QStringLiteral("must be text"));
            return;
        }
        field = value.toString();
        if (field.isEmpty()) {
            if (need == Need::Required)
                fail(name, QStringLiteral("is empty"));
            return;
        }
        if (const QString problem = formProblem(field, form); !problem.isEmpty())
            fail(name, problem);
    }

    QString error() const { return m_error; }

private:
    static QString formProblem(const QString &text, Form form)
    {
        switch (form) {
        case Form::Text:
            return {};
        case Form::WebAddress: {
            const QUrl url(text, QUrl::StrictMode);
            const bool web =
                url.isValid() &&
                (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
                !url.host().isEmpty();
            return web ? QString() : QStringLiteral("is not an http or https address");
        }
        case Form::PublicKey:
            return RsaKeyLoader().loadX509PEMPublicKey(text)
                       ? QString()
                       : QStringLiteral("is not a PEM RSA public key (BEGIN PUBLIC KEY)");
        case Form::PrivateKey:
            return RsaKeyLoader().loadRSAPEMPrivateKey(text)
                       ? QString()
                       : QStringLiteral("is not a PEM RSA private key (BEGIN RSA PRIVATE KEY)");
        }
        return {};
    }

    void fail(const QString &member, const QString &problem)
    {
        m_error =
            QStringLiteral("deployment settings %1: member \"%2\" %3").arg(m_path, member, problem);
    }

    QString m_path;
    QJsonObject m_object;
    QString m_error;
};

} // namespace

QString DeploymentSettings::userConfigFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Plumex/plumex");
}

QStringList DeploymentSettings::searchPath(const QString &explicitPath)
{
    if (!explicitPath.isEmpty())
        return {explicitPath};
    const QString fromEnvironment = qEnvironmentVariable(kEnvironmentVariable);
    if (!fromEnvironment.isEmpty())
        return {fromEnvironment};
    return {userConfigFolder() + u'/' + kFileName, kSystemFile};
}

DeploymentLoad DeploymentSettings::load(const QString &explicitPath)
{
    const QStringList candidates = searchPath(explicitPath);
    // A file the user named must be that file; only the default places are searched.
    if (!explicitPath.isEmpty() || qEnvironmentVariableIsSet(kEnvironmentVariable))
        return loadFile(candidates.constFirst());
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(candidate))
            return loadFile(candidate);
    }
    return {std::nullopt,
            QStringLiteral("deployment settings: no file at %1 (give one with --settings FILE or "
                           "the PLUMEX_SETTINGS environment variable)")
                .arg(candidates.join(QStringLiteral(" or ")))};
}

DeploymentLoad DeploymentSettings::loadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("deployment settings %1: cannot read the file (%2)")
                                  .arg(path, file.errorString())};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {std::nullopt, QStringLiteral("deployment settings %1: not JSON (%2 at offset %3)")
                                  .arg(path, parseError.errorString())
                                  .arg(parseError.offset)};
    if (!document.isObject())
        return {std::nullopt,
                QStringLiteral("deployment settings %1: not a JSON object").arg(path)};

    DeploymentSettings settings;
    settings.filePath = path;
    MemberReader reader(path, document.object());
    reader.read("serviceBaseUrl", settings.serviceBaseUrl, Need::Required, Form::WebAddress);
    reader.read("servicePublicKey", settings.servicePublicKey, Need::Required, Form::PublicKey);
    reader.read("replyPrivateKey", settings.replyPrivateKey, Need::Required, Form::PrivateKey);
    reader.read("installServiceBaseUrl", settings.installServiceBaseUrl, Need::Required,
                Form::WebAddress);
    reader.read("installSignSuffix", settings.installSignSuffix, Need::Required);
    reader.read("productSiteUrl", settings.productSiteUrl, Need::Required, Form::WebAddress);
    reader.read("helpPageUrl", settings.helpPageUrl, Need::Required, Form::WebAddress);
    reader.read("uploadHost", settings.uploadHost, Need::Optional);
    reader.read("uploadBackupHost", settings.uploadBackupHost, Need::Optional);
    if (!reader.error().isEmpty())
        return {std::nullopt, reader.error()};
    return {settings, QString()};
}

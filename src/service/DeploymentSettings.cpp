#include "service/DeploymentSettings.h"

#include "protocol/RsaKeyLoader.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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
    PrivateKey,
    Version // numbers separated by dots: "15.0", "24"
};

using MemberFault = DeploymentLoad::MemberFault;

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
                fail(name, MemberFault::Missing, QStringLiteral("is missing"));
            return;
        }
        if (!value.isString()) {
            fail(name, MemberFault::NotText, QStringLiteral("must be text"));
            return;
        }
        field = value.toString();
        if (field.isEmpty()) {
            if (need == Need::Required)
                fail(name, MemberFault::Empty, QStringLiteral("is empty"));
            return;
        }
        checkForm(name, field, form);
    }

    QString error() const { return m_error; }
    QString member() const { return m_member; }
    MemberFault fault() const { return m_fault; }

private:
    void checkForm(const QString &name, const QString &text, Form form)
    {
        switch (form) {
        case Form::Text:
            return;
        case Form::WebAddress: {
            const QUrl url(text, QUrl::StrictMode);
            const bool web =
                url.isValid() &&
                (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
                !url.host().isEmpty();
            if (!web)
                fail(name, MemberFault::NotWebAddress,
                     QStringLiteral("is not an http or https address"));
            return;
        }
        case Form::PublicKey:
            if (!RsaKeyLoader().loadX509PEMPublicKey(text))
                fail(name, MemberFault::NotPublicKey,
                     QStringLiteral("is not a PEM RSA public key (BEGIN PUBLIC KEY)"));
            return;
        case Form::Version: {
            static const QRegularExpression version(
                QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}$"));
            if (!version.match(text).hasMatch())
                fail(name, MemberFault::NotVersion,
                     QStringLiteral("is not a version (numbers separated by dots, like \"15.0\")"));
            return;
        }
        case Form::PrivateKey:
            if (!RsaKeyLoader().loadRSAPEMPrivateKey(text))
                fail(name, MemberFault::NotPrivateKey,
                     QStringLiteral("is not a PEM RSA private key (BEGIN RSA PRIVATE KEY)"));
            return;
        }
    }

    void fail(const QString &member, MemberFault fault, const QString &problem)
    {
        m_member = member;
        m_fault = fault;
        m_error =
            QStringLiteral("deployment settings %1: member \"%2\" %3").arg(m_path, member, problem);
    }

    QString m_path;
    QJsonObject m_object;
    QString m_error;
    QString m_member;
    MemberFault m_fault = MemberFault::None;
};

DeploymentLoad failed(DeploymentLoad::Failure failure, const QString &path, const QString &error,
                      const QString &detail = {})
{
    DeploymentLoad load;
    load.failure = failure;
    load.path = path;
    load.error = error;
    load.detail = detail;
    if (!path.isEmpty())
        load.searched = {path};
    return load;
}

} // namespace

QString DeploymentSettings::userConfigFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Plumex/plumex");
}

QString DeploymentSettings::environmentVariable()
{
    return QString::fromLatin1(kEnvironmentVariable);
}

QString DeploymentSettings::userFile()
{
    return userConfigFolder() + u'/' + kFileName;
}

QString DeploymentSettings::systemFile()
{
    return kSystemFile;
}

QStringList DeploymentSettings::searchPath(const QString &explicitPath)
{
    if (!explicitPath.isEmpty())
        return {explicitPath};
    const QString fromEnvironment = qEnvironmentVariable(kEnvironmentVariable);
    if (!fromEnvironment.isEmpty())
        return {fromEnvironment};
    return {userFile(), kSystemFile};
}

DeploymentLoad DeploymentSettings::load(const QString &explicitPath)
{
    const QStringList candidates = searchPath(explicitPath);
    // A file the user named must be that file; only the default places are searched.
    if (!explicitPath.isEmpty() || qEnvironmentVariableIsSet(kEnvironmentVariable))
        return loadFile(candidates.constFirst());
    for (const QString &candidate : candidates) {
        if (QFileInfo::exists(candidate)) {
            DeploymentLoad load = loadFile(candidate);
            load.searched = candidates.mid(0, candidates.indexOf(candidate) + 1);
            return load;
        }
    }
    DeploymentLoad none = failed(
        DeploymentLoad::Failure::NoFile, QString(),
        QStringLiteral("deployment settings: no file at %1 (give one with --settings FILE or "
                       "the PLUMEX_SETTINGS environment variable)")
            .arg(candidates.join(QStringLiteral(" or "))));
    none.searched = candidates;
    return none;
}

DeploymentLoad DeploymentSettings::loadFile(const QString &path)
{
    using Failure = DeploymentLoad::Failure;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Told apart from a file that is there but closed to this user.
        const Failure failure = QFileInfo::exists(path) ? Failure::Unreadable : Failure::NoFile;
        return failed(failure, path,
                      QStringLiteral("deployment settings %1: cannot read the file (%2)")
                          .arg(path, file.errorString()),
                      file.errorString());
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        const QString detail =
            QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return failed(Failure::NotJson, path,
                      QStringLiteral("deployment settings %1: not JSON (%2)").arg(path, detail),
                      detail);
    }
    if (!document.isObject())
        return failed(Failure::NotObject, path,
                      QStringLiteral("deployment settings %1: not a JSON object").arg(path));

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
    reader.read("iosMinimumOsFloor", settings.iosMinimumOsFloor, Need::Optional, Form::Version);
    reader.read("androidMinSdkFloor", settings.androidMinSdkFloor, Need::Optional, Form::Version);
    if (!reader.error().isEmpty()) {
        DeploymentLoad bad = failed(Failure::BadMember, path, reader.error());
        bad.member = reader.member();
        bad.memberFault = reader.fault();
        return bad;
    }
    DeploymentLoad loaded;
    loaded.settings = settings;
    loaded.searched = {path};
    return loaded;
}

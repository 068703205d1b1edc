/*
 * Tests how deployment settings are loaded from a JSON file. A helper writes a complete, valid
 * file into the scratch folder with per-test changes, and each test checks what
 * DeploymentSettings::load returns. On success that is the fields; on failure it is the error
 * text, the failure kind, the member at fault and the places searched. The search-order tests set
 * and unset PLUMEX_SETTINGS and put a file in the user config folder, and guards undo both however
 * the test ends. The keys come from m_serviceKey and m_replyKey, which must exist before
 * writeSettings is called.
 */
#include "TestService.h"

#include "service/DeploymentSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

namespace {

// The environment variable that names one settings file; as searchesSettingsInOrder shows, setting
// it replaces the default search places.
const char *const kEnvironmentVariable = "PLUMEX_SETTINGS";

// Restores PLUMEX_SETTINGS (unset) when a test ends, however it ends.
struct EnvironmentGuard
{
    ~EnvironmentGuard() { qunsetenv(kEnvironmentVariable); }
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // False when the file cannot be opened or when fewer bytes were written than given; Truncate
    // makes a rewrite replace the earlier content instead of keeping its tail.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// The file the settings came from, or the error: a failed load shows what went wrong.
QString sourceOf(const DeploymentLoad &loaded)
{
    // On success this gives the path the settings came from, so QCOMPARE can match it against the
    // expected file; on failure the "(error) " prefix makes a mismatch print the reason.
    return loaded ? loaded.settings->filePath : QStringLiteral("(error) ") + loaded.error;
}

} // namespace

QString TestService::writeSettings(const QString &name, const QVariantMap &changes)
{
    // Every required member with a valid value; the public key is written as SPKI PEM and the
    // private key as PKCS#1 PEM.
    QVariantMap members{
        {QStringLiteral("serviceBaseUrl"), QStringLiteral("http://127.0.0.1:9200/api")},
        {QStringLiteral("servicePublicKey"), m_serviceKey->publicKey().toSpkiPem()},
        {QStringLiteral("replyPrivateKey"), m_replyKey->toPkcs1Pem()},
        {QStringLiteral("installServiceBaseUrl"), QStringLiteral("https://127.0.0.1:9443")},
        {QStringLiteral("installSignSuffix"), QStringLiteral("suffix")},
        {QStringLiteral("productSiteUrl"), QStringLiteral("https://plumex.example.com/")},
        {QStringLiteral("helpPageUrl"), QStringLiteral("https://plumex.example.com/help")},
    };
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        // A null QVariant in changes removes the member, and any other value adds or replaces it;
        // for example {"helpPageUrl": QVariant()} drops that member so a missing one can be
        // tested.
        if (it.value().isNull())
            members.remove(it.key());
        else
            members.insert(it.key(), it.value());
    }
    const QString path = m_scratch.filePath(name);
    if (!writeFile(path, QJsonDocument(QJsonObject::fromVariantMap(members)).toJson()))
        return {};
    return path;
}

void TestService::loadsDeploymentSettings()
{
    // uploadHost is optional, so it is added through changes; uploadBackupHost is left out to show
    // that an absent optional member loads as empty.
    const QString path = writeSettings(QStringLiteral("full.json"),
                                       {{QStringLiteral("uploadHost"), QStringLiteral("h:9100")}});
    const DeploymentLoad loaded = DeploymentSettings::load(path);
    QVERIFY2(loaded, qPrintable(loaded.error));
    const DeploymentSettings &settings = *loaded.settings;
    QCOMPARE(settings.filePath, path);
    QCOMPARE(settings.serviceBaseUrl, QStringLiteral("http://127.0.0.1:9200/api"));
    QCOMPARE(settings.servicePublicKey, m_serviceKey->publicKey().toSpkiPem());
    QCOMPARE(settings.replyPrivateKey, m_replyKey->toPkcs1Pem());
    QCOMPARE(settings.installServiceBaseUrl, QStringLiteral("https://127.0.0.1:9443"));
    QCOMPARE(settings.installSignSuffix, QStringLiteral("suffix"));
    QCOMPARE(settings.productSiteUrl, QStringLiteral("https://plumex.example.com/"));
    QCOMPARE(settings.helpPageUrl, QStringLiteral("https://plumex.example.com/help"));
    QCOMPARE(settings.uploadHost, QStringLiteral("h:9100"));
    QVERIFY(settings.uploadBackupHost.isEmpty());
}

void TestService::refusesBrokenDeploymentSettings_data()
{
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QByteArray>("rawText"); // written instead of the members when not null
    QTest::addColumn<QString>("member");     // empty: the fault is the file's
    QTest::addColumn<QString>("problem");

    // A default-constructed QVariant is null, which writeSettings reads as removing the member.
    const QVariant removed;
    const auto change = [](const char *member, const QVariant &value) {
        return QVariantMap{{QString::fromLatin1(member), value}};
    };
    // The raw text is an object cut off after its first key, so the whole file fails to parse and
    // no member is named.
    QTest::newRow("not JSON") << QVariantMap() << QByteArray("{\"serviceBaseUrl\": ") << QString()
                              << QStringLiteral("not JSON");
    QTest::newRow("not an object")
        << QVariantMap() << QByteArray("[]") << QString() << QStringLiteral("not a JSON object");
    QTest::newRow("no service address")
        << change("serviceBaseUrl", removed) << QByteArray() << QStringLiteral("serviceBaseUrl")
        << QStringLiteral("is missing");
    QTest::newRow("no help page") << change("helpPageUrl", removed) << QByteArray()
                                  << QStringLiteral("helpPageUrl") << QStringLiteral("is missing");
    QTest::newRow("key as a number")
        << change("servicePublicKey", 5) << QByteArray() << QStringLiteral("servicePublicKey")
        << QStringLiteral("must be text");
    QTest::newRow("private key where the public one goes")
        << change("servicePublicKey", m_replyKey->toPkcs1Pem()) << QByteArray()
        << QStringLiteral("servicePublicKey") << QStringLiteral("is not a PEM RSA public key");
    QTest::newRow("public key where the private one goes")
        << change("replyPrivateKey", m_replyKey->publicKey().toSpkiPem()) << QByteArray()
        << QStringLiteral("replyPrivateKey") << QStringLiteral("is not a PEM RSA private key");
    QTest::newRow("not a web address")
        << change("serviceBaseUrl", QStringLiteral("ftp://127.0.0.1/api")) << QByteArray()
        << QStringLiteral("serviceBaseUrl") << QStringLiteral("is not an http or https address");
    // Unlike the null removed value, a QVariant holding an empty QString is written as "", so this
    // row tests an empty member rather than a missing one.
    QTest::newRow("empty sign suffix")
        << change("installSignSuffix", QString()) << QByteArray()
        << QStringLiteral("installSignSuffix") << QStringLiteral("is empty");
    // Optional members are still type-checked when they are present.
    QTest::newRow("optional host of the wrong type")
        << change("uploadHost", 9100) << QByteArray() << QStringLiteral("uploadHost")
        << QStringLiteral("must be text");
}

void TestService::refusesBrokenDeploymentSettings()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QByteArray, rawText);
    QFETCH(QString, member);
    QFETCH(QString, problem);
    // The members are written first so the path is known; when raw text is given it then
    // overwrites the whole file.
    QString path = writeSettings(QStringLiteral("broken.json"), changes);
    if (!rawText.isNull())
        QVERIFY(writeFile(path, rawText));

    const DeploymentLoad loaded = DeploymentSettings::load(path);
    QVERIFY(!loaded);
    QVERIFY(!loaded.settings);
    // The error must name the file and the problem, and, when a member is at fault, that member in
    // double quotes, for example "servicePublicKey".
    QVERIFY2(loaded.error.contains(path), qPrintable(loaded.error));
    QVERIFY2(loaded.error.contains(problem), qPrintable(loaded.error));
    if (!member.isEmpty())
        QVERIFY2(loaded.error.contains(u'"' + member + u'"'), qPrintable(loaded.error));
}

void TestService::searchesSettingsInOrder()
{
    // Declared before the unset so PLUMEX_SETTINGS is cleared on every exit, including an early
    // return from a failed check.
    EnvironmentGuard guard;
    // Starts with no variable so that the default search path is what gets checked.
    qunsetenv(kEnvironmentVariable);
    const QString userFolder = DeploymentSettings::userConfigFolder();
    QVERIFY(userFolder.endsWith(QStringLiteral("/Plumex/plumex")));
    const QString userFile = userFolder + QStringLiteral("/deployment.json");
    // Without the variable, the user's file comes first and the system-wide file second.
    QCOMPARE(DeploymentSettings::searchPath(),
             (QStringList{userFile, QStringLiteral("/etc/plumex/deployment.json")}));

    // The user's file is found in its place.
    QVERIFY(QDir().mkpath(userFolder));
    // writeSettings with no changes gives a full valid file, and QFile::copy does not overwrite,
    // so a file already in the user's place makes this check fail.
    QVERIFY(QFile::copy(writeSettings(QStringLiteral("user.json")), userFile));
    // Removes the copied user file on any exit so that later tests do not find it.
    const auto removeUserFile = qScopeGuard([&] { QFile::remove(userFile); });
    QCOMPARE(sourceOf(DeploymentSettings::load()), userFile);

    // PLUMEX_SETTINGS comes before it, and an explicit file before both.
    const QString fromEnvironment = writeSettings(QStringLiteral("environment.json"));
    const QString explicitFile = writeSettings(QStringLiteral("explicit.json"));
    qputenv(kEnvironmentVariable, fromEnvironment.toLocal8Bit());
    // With the variable set, the search path holds only that file and the defaults are not
    // consulted.
    QCOMPARE(DeploymentSettings::searchPath(), QStringList{fromEnvironment});
    QCOMPARE(sourceOf(DeploymentSettings::load()), fromEnvironment);
    // An explicit argument wins over the variable, which is still set at this point.
    QCOMPARE(DeploymentSettings::searchPath(explicitFile), QStringList{explicitFile});
    QCOMPARE(sourceOf(DeploymentSettings::load(explicitFile)), explicitFile);

    // A named file that is not there is an error, not a reason to look elsewhere.
    const QString absent = m_scratch.filePath(QStringLiteral("absent.json"));
    qputenv(kEnvironmentVariable, absent.toLocal8Bit());
    // load() with no argument follows the variable, which names a missing file; the load must fail
    // with that path in the error rather than fall back to the user file, which still exists here.
    const DeploymentLoad fromAbsent = DeploymentSettings::load();
    QVERIFY(!fromAbsent);
    QVERIFY2(fromAbsent.error.contains(absent), qPrintable(fromAbsent.error));
    QVERIFY(!DeploymentSettings::load(absent));
}

void TestService::tellsDeploymentFailuresApart_data()
{
    using Failure = DeploymentLoad::Failure;
    using Fault = DeploymentLoad::MemberFault;
    QTest::addColumn<QString>("name"); // the named file; empty: none named
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QByteArray>("rawText"); // written instead of the members when not null
    // The failure and fault enums are stored as int and compared as int below.
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("member");
    QTest::addColumn<int>("fault");

    QTest::newRow("named file absent")
        << QStringLiteral("absent.json") << QVariantMap() << QByteArray() << int(Failure::NoFile)
        << QString() << int(Fault::None);
    // An empty name means load is given an empty path and searches the default places.
    QTest::newRow("no file in the default places")
        << QString() << QVariantMap() << QByteArray() << int(Failure::NoFile) << QString()
        << int(Fault::None);
    // A directory with the file's name exists but cannot be read as a file, so the expected kind
    // is Unreadable rather than NoFile.
    QTest::newRow("a folder") << QStringLiteral("folder.json") << QVariantMap() << QByteArray()
                              << int(Failure::Unreadable) << QString() << int(Fault::None);
    QTest::newRow("not JSON") << QStringLiteral("broken.json") << QVariantMap()
                              << QByteArray("{\"serviceBaseUrl\": ") << int(Failure::NotJson)
                              << QString() << int(Fault::None);
    QTest::newRow("not an object")
        << QStringLiteral("broken.json") << QVariantMap() << QByteArray("[]")
        << int(Failure::NotObject) << QString() << int(Fault::None);
    QTest::newRow("member missing")
        << QStringLiteral("broken.json") << QVariantMap{{QStringLiteral("helpPageUrl"), QVariant()}}
        << QByteArray() << int(Failure::BadMember) << QStringLiteral("helpPageUrl")
        << int(Fault::Missing);
    QTest::newRow("private key where the public one goes")
        << QStringLiteral("broken.json")
        << QVariantMap{{QStringLiteral("servicePublicKey"), m_replyKey->toPkcs1Pem()}}
        << QByteArray() << int(Failure::BadMember) << QStringLiteral("servicePublicKey")
        << int(Fault::NotPublicKey);
    QTest::newRow("number for text")
        << QStringLiteral("broken.json") << QVariantMap{{QStringLiteral("uploadHost"), 9100}}
        << QByteArray() << int(Failure::BadMember) << QStringLiteral("uploadHost")
        << int(Fault::NotText);
}

void TestService::tellsDeploymentFailuresApart()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, changes);
    QFETCH(QByteArray, rawText);
    QFETCH(int, failure);
    QFETCH(QString, member);
    QFETCH(int, fault);
    EnvironmentGuard guard;
    qunsetenv(kEnvironmentVariable);
    QString path;
    // The name picks the setup: folder.json becomes a directory, absent.json is never written, any
    // other name is written with changes, and an empty name leaves path empty.
    if (name == QLatin1String("folder.json")) {
        path = m_scratch.filePath(name);
        QVERIFY(QDir().mkpath(path));
    } else if (name == QLatin1String("absent.json")) {
        path = m_scratch.filePath(name);
    } else if (!name.isEmpty()) {
        path = writeSettings(name, changes);
        if (!rawText.isNull())
            QVERIFY(writeFile(path, rawText));
    } else if (QFileInfo::exists(DeploymentSettings::systemFile())) {
        QSKIP("this machine has a system-wide deployment settings file");
    }

    const DeploymentLoad loaded = DeploymentSettings::load(path);
    QVERIFY(!loaded);
    QVERIFY(!loaded.error.isEmpty());
    QCOMPARE(int(loaded.failure), failure);
    // The reported path is the named file, or empty when none was named.
    QCOMPARE(loaded.path, path);
    QCOMPARE(loaded.member, member);
    QCOMPARE(int(loaded.memberFault), fault);
    // Every place looked at, in order: the named file alone, else both default places.
    QCOMPARE(loaded.searched, path.isEmpty() ? (QStringList{DeploymentSettings::userFile(),
                                                            DeploymentSettings::systemFile()})
                                             : QStringList{path});
    // These two kinds must also carry a detail text besides the error message.
    if (failure == int(DeploymentLoad::Failure::NotJson) ||
        failure == int(DeploymentLoad::Failure::Unreadable))
        QVERIFY(!loaded.detail.isEmpty());
}

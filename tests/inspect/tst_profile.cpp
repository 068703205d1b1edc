/*
 * Tests the reader that turns a provisioning profile, an XML property list inside a CMS envelope,
 * into a ProvisioningProfile or a one-line failure. Inputs come from two places: fixture files
 * made by PreflightFixtures, and envelopes built here with OpenSSL around property lists assembled
 * from per-key XML fragments. Every input goes through ProvisioningProfileReader::read. That
 * returns a ProfileRead which converts to true on success, holds the parsed profile, and otherwise
 * holds a failure text that starts with a fixed prefix. initTestCase must find the fixture folder
 * before any other slot can work, and appIdCoverage exercises the profile's matching of bundle ids
 * on its own.
 */
#include "inspect/ProvisioningProfile.h"

#include "PreflightFixtures.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

#include <array>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

using Type = ProvisioningProfile::Type;

// Registers the enum with Qt's meta-type system so it can be a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(ProvisioningProfile::Type)

namespace {

// Team identifier that readsProfiles expects in every fixture.
const QString team = QStringLiteral("TEAMID1234");
// Expected subject of the single developer certificate in the ad hoc, enterprise, app store and
// related fixtures.
const QString distribution =
    QStringLiteral("UID=TEAMID1234, CN=iPhone Distribution: Fixture Inc. (TEAMID1234), "
                   "OU=TEAMID1234, O=Fixture Inc., C=US");
const QString development =
    QStringLiteral("UID=TEAMID1234, CN=Apple Development: Fixture Developer (TEAMID1234), "
                   "OU=TEAMID1234, O=Fixture Inc., C=US");
const QString signer =
    QStringLiteral("CN=Fixture Provisioning Profile Signing, O=Fixture CA, C=US");
// Order matters, because QCOMPARE on QStringList compares element by element. The list holds both
// the dashed identifier form and the 40-hex-digit form, so the reader must pass both through
// unchanged.
const QStringList developmentDevices{QStringLiteral("00008030-001A2B3C4D5E802E"),
                                     QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"),
                                     QStringLiteral("00008101-000A11B22C33D44E")};
const QStringList adHocDevices{QStringLiteral("00008030-001A2B3C4D5E802E"),
                               QStringLiteral("00008110-0009876543210ABC")};
// Every failure text starts with this. keyTypes compares the whole text as this prefix followed by
// the problem.
const QString noProfile = QStringLiteral("no readable profile: ");

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // An unopenable file yields an empty array, so a missing fixture reaches the reader as empty
    // input instead of aborting the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray fixture(const QString &name)
{
    return fileBytes(PreflightFixtures::path(name));
}

// The time the fixtures were made, give or take the few seconds making them takes.
bool near(const QDateTime &actual, int daysFromNow)
{
    const QDateTime expected = QDateTime::currentDateTimeUtc().addDays(daysFromNow);
    return actual.isValid() && actual.timeZone() == QTimeZone::utc() &&
           qAbs(actual.secsTo(expected)) < 600;
}

// Deleter that lets std::unique_ptr release OpenSSL BIOs on every return path.
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only view of bytes, which must outlive it.
BioPtr memoryOf(const QByteArray &bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// Takes ownership of cms and frees it once encoded. It returns an empty array for a null envelope
// or a failed encoding, so a broken build of an envelope shows up as empty input.
QByteArray derOf(CMS_ContentInfo *cms)
{
    QByteArray out;
    if (!cms)
        return out;
    const BioPtr sink(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(sink.get(), cms) == 1) {
        char *data = nullptr;
        const long length = BIO_get_mem_data(sink.get(), &data);
        // Copies out of the memory BIO before sink is freed at the end of the scope, since data
        // points into the BIO's buffer.
        out = QByteArray(data, length);
    }
    CMS_ContentInfo_free(cms);
    return out;
}

// content in an envelope signed by the fixtures' signer (carried), or detached from it.
QByteArray signedEnvelope(const QByteArray &content, unsigned flags = 0)
{
    const QByteArray certPem = fixture(QStringLiteral("signer-cert.pem"));
    const QByteArray keyPem = fixture(QStringLiteral("signer-key.pem"));
    const BioPtr certBio = memoryOf(certPem);
    const BioPtr keyBio = memoryOf(keyPem);
    X509 *certificate = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
    const BioPtr input = memoryOf(content);
    CMS_ContentInfo *cms =
        certificate && key ? CMS_sign(certificate, key, nullptr, input.get(), CMS_BINARY | flags)
                           : nullptr;
    // The certificate and key are released here, while the envelope itself is released inside
    // derOf.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return derOf(cms);
}

// Wraps content as plain CMS data with no signature, for the row that expects "the envelope is not
// signed data".
QByteArray dataEnvelope(const QByteArray &content)
{
    const BioPtr input = memoryOf(content);
    return derOf(CMS_data_create(input.get(), CMS_BINARY));
}

// A profile in XML whose keys are the usual ones with some replaced (an empty fragment leaves
// the key out).
QByteArray profileXml(const QMap<QByteArray, QByteArray> &replaced = {})
{
    // Default profile: a development-style entitlement with get-task-allow true, one device, and
    // an empty certificate array. keyTypes expects this default to read as a development profile
    // with no developer certificates.
    QMap<QByteArray, QByteArray> keys{
        {"Name", "<string>Typed</string>"},
        {"UUID", "<string>0A1B</string>"},
        {"TeamIdentifier", "<array><string>TEAMID1234</string></array>"},
        {"TeamName", "<string>Fixture Inc.</string>"},
        {"Entitlements", "<dict><key>application-identifier</key><string>TEAMID1234.com.plumex."
                         "*</string><key>get-task-allow</key><true/></dict>"},
        {"CreationDate", "<date>2024-01-02T03:04:05Z</date>"},
        {"ExpirationDate", "<date>2025-01-02T03:04:05Z</date>"},
        {"ProvisionedDevices", "<array><string>00008030-001A2B3C4D5E802E</string></array>"},
        {"ProvisionsAllDevices", "<false/>"},
        {"DeveloperCertificates", "<array></array>"},
    };
    // QMap::insert overwrites a default key, or adds a new one such as "Deep" or "Many" used by
    // noReadableProfile.
    for (auto it = replaced.cbegin(); it != replaced.cend(); ++it)
        keys.insert(it.key(), it.value());
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    // QMap iterates in key order, so the XML lists keys sorted rather than as written above. For
    // example, an added "Deep" lands after "CreationDate" and before "DeveloperCertificates".
    for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
        if (!it.value().isEmpty())
            xml += "<key>" + it.key() + "</key>" + it.value();
    }
    return xml + "</dict></plist>\n";
}

// Byte-level damage: flipped bits, boundary values over lengths, cuts, repeated slices.
void mutate(QByteArray &bytes, QRandomGenerator &random)
{
    // Between one and four edits. The loop stops early if an edit empties the array, which also
    // keeps the bounded call below from receiving zero.
    const int steps = 1 + int(random.bounded(4));
    for (int s = 0; s < steps && !bytes.isEmpty(); ++s) {
        const qsizetype size = bytes.size();
        const qsizetype at = qsizetype(random.bounded(quint32(size)));
        switch (random.bounded(5)) {
        case 0:
            // Flips one of the eight bits of the chosen byte.
            bytes[at] = char(bytes[at] ^ (1 << random.bounded(8)));
            break;
        case 1:
            // Overwrites the byte with one of these fixed values, chosen uniformly.
            bytes[at] = char(std::array{0x00, 0x7f, 0x80, 0x81, 0x84, 0xff}[random.bounded(6)]);
            break;
        case 2:
            // Cuts at the chosen offset; at offset 0 this empties the array and ends the loop.
            bytes.truncate(at);
            break;
        case 3:
            // Inserts up to 32 bytes copied from another random offset. Near the end, mid returns
            // fewer bytes.
            bytes.insert(at, bytes.mid(qsizetype(random.bounded(quint32(size))), 32));
            break;
        default:
            // Removes 0 to 15 bytes; remove clamps the count at the end of the array.
            bytes.remove(at, qsizetype(random.bounded(16)));
            break;
        }
    }
}

} // namespace

// QtTest runs these slots in declaration order, and each _data slot supplies the rows for the slot
// of the same name without that suffix.
class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsProfiles_data();
    void readsProfiles();
    void signatureOverAlteredEnvelope_data();
    void signatureOverAlteredEnvelope();
    void keyTypes_data();
    void keyTypes();
    void noReadableProfile_data();
    void noReadableProfile();
    void damagedEnvelopesNeverCrash();
    void appIdCoverage_data();
    void appIdCoverage();
};

void TestProfile::initTestCase()
{
    // A failure in initTestCase makes QtTest skip every test function, since all of them depend on
    // the fixtures.
    if (PreflightFixtures::folder().isEmpty())
        QFAIL("the pre-flight fixtures could not be made");
}

// Day offsets are relative to now and checked with near. For example, "expired" was created 367
// days ago and expired 2 days ago. "certificate expired" has a valid profile whose developer
// certificate ended 10 days ago.
void TestProfile::readsProfiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("typeName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("appId");
    QTest::addColumn<int>("createdIn"); // days from now
    QTest::addColumn<int>("expiresIn");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QString>("certificate"); // the one developer certificate's subject
    QTest::addColumn<int>("certificateExpiresIn");
    QTest::addColumn<bool>("verifies");

    const QString appId = QStringLiteral("TEAMID1234.com.plumex.*");
    QTest::newRow("development") << "ios-development.mobileprovision" << Type::Development
                                 << "development"
                                 << "Fixture Development" << appId << -1 << 365
                                 << developmentDevices << development << 365 << true;
    QTest::newRow("ad hoc") << "ios-adhoc.mobileprovision" << Type::AdHoc << "ad-hoc"
                            << "Fixture Ad Hoc" << appId << -1 << 365 << adHocDevices
                            << distribution << 365 << true;
    QTest::newRow("enterprise") << "ios-enterprise.mobileprovision" << Type::Enterprise
                                << "enterprise"
                                << "Fixture Enterprise" << appId << -1 << 365 << QStringList()
                                << distribution << 365 << true;
    QTest::newRow("app store") << "ios-appstore.mobileprovision" << Type::AppStore << "app-store"
                               << "Fixture App Store" << appId << -1 << 365 << QStringList()
                               << distribution << 365 << true;
    QTest::newRow("expired") << "ios-expired.mobileprovision" << Type::AdHoc << "ad-hoc"
                             << "Fixture Expired" << appId << -367 << -2 << adHocDevices
                             << distribution << 365 << true;
    QTest::newRow("expiring") << "ios-expiring.mobileprovision" << Type::AdHoc << "ad-hoc"
                              << "Fixture Expiring" << appId << -362 << 3 << adHocDevices
                              << distribution << 365 << true;
    QTest::newRow("certificate expired")
        << "ios-cert-expired.mobileprovision" << Type::AdHoc << "ad-hoc"
        << "Fixture Certificate Expired" << appId << -1 << 365 << adHocDevices << distribution
        << -10 << true;
    QTest::newRow("other app id") << "ios-mismatch.mobileprovision" << Type::AdHoc << "ad-hoc"
                                  << "Fixture Other App"
                                  << "TEAMID1234.com.other.app" << -1 << 365 << adHocDevices
                                  << distribution << 365 << true;
    // The envelope carries no signer certificate, so the row expects the signature not to verify
    // and no signers to be listed.
    QTest::newRow("no certificate carried")
        << "ios-nocerts.mobileprovision" << Type::Development << "development"
        << "Fixture Development" << appId << -1 << 365 << developmentDevices << development << 365
        << false;
}

void TestProfile::readsProfiles()
{
    QFETCH(QString, file);
    QFETCH(Type, type);
    QFETCH(QString, typeName);
    QFETCH(QString, name);
    QFETCH(QString, appId);
    QFETCH(int, createdIn);
    QFETCH(int, expiresIn);
    QFETCH(QStringList, devices);
    QFETCH(QString, certificate);
    QFETCH(int, certificateExpiresIn);
    QFETCH(bool, verifies);

    const ProfileRead read = ProvisioningProfileReader::read(fixture(file));
    // Prints the failure text as the message when the read fails.
    QVERIFY2(read, qPrintable(read.failure));
    QVERIFY(read.failure.isEmpty());
    const ProvisioningProfile &p = *read.profile;
    QCOMPARE(p.type, type);
    QCOMPARE(ProvisioningProfile::typeName(p.type), typeName);
    QCOMPARE(p.name, name);
    QCOMPARE(p.teamId, team);
    QCOMPARE(p.teamName, QStringLiteral("Fixture Inc."));
    QCOMPARE(p.appId, appId);
    // 36 characters is the length of a hyphenated UUID string.
    QCOMPARE(p.uuid.size(), 36);
    // Only development rows expect get-task-allow, and only enterprise rows expect all devices to
    // be provisioned.
    QCOMPARE(p.getTaskAllow, type == Type::Development);
    QCOMPARE(p.provisionsAllDevices, type == Type::Enterprise);
    QVERIFY2(near(p.created, createdIn), qPrintable(p.created.toString(Qt::ISODate)));
    QVERIFY2(near(p.expires, expiresIn), qPrintable(p.expires.toString(Qt::ISODate)));
    QCOMPARE(p.devices, devices);
    // Each fixture carries exactly one developer certificate, so index 0 is the one the row
    // describes.
    QCOMPARE(p.developerCertificates.size(), 1);
    QCOMPARE(p.developerCertificates.at(0).subject, certificate);
    QVERIFY(near(p.developerCertificates.at(0).notAfter, certificateExpiresIn));
    QVERIFY(p.developerCertificates.at(0).notBefore < p.developerCertificates.at(0).notAfter);
    QCOMPARE(p.signatureVerifies, verifies);
    // The signer is named when the envelope carries its certificate.
    QCOMPARE(p.signers.size(), verifies ? 1 : 0);
    if (verifies) {
        QCOMPARE(p.signers.at(0).subject, signer);
        // The signer certificate is expected to run for about ten years (3650 days) from now.
        QVERIFY(near(p.signers.at(0).notAfter, 3650));
    }
}

void TestProfile::signatureOverAlteredEnvelope_data()
{
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("verifies");

    const QByteArray whole = fixture(QStringLiteral("ios-adhoc.mobileprovision"));
    QTest::newRow("as signed") << whole << "Fixture Ad Hoc" << true;
    QByteArray renamed = whole;
    // The replacement has the same length, so every DER length stays correct and the envelope
    // still parses, but the signed content no longer matches its signature.
    renamed.replace("Fixture Ad Hoc", "Fixture Ad Hog");
    QTest::newRow("content altered") << renamed << "Fixture Ad Hog" << false;
    QByteArray resigned = whole;
    // Flips the low bit of the last byte. The row expects the name to read unchanged while
    // verification fails, so that byte must lie outside the profile content.
    resigned[resigned.size() - 1] = char(resigned.at(resigned.size() - 1) ^ 0x01);
    QTest::newRow("signature altered") << resigned << "Fixture Ad Hoc" << false;
}

void TestProfile::signatureOverAlteredEnvelope()
{
    QFETCH(QByteArray, envelope);
    QFETCH(QString, name);
    QFETCH(bool, verifies);

    const ProfileRead read = ProvisioningProfileReader::read(envelope);
    QVERIFY2(read, qPrintable(read.failure));
    QCOMPARE(read.profile->name, name);
    QCOMPARE(read.profile->signatureVerifies, verifies);
    // The signer is still named even when verification fails, because the envelope still carries
    // its certificate.
    QCOMPARE(read.profile->signers.size(), 1);
}

void TestProfile::keyTypes_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("fragment"); // empty: left out
    QTest::addColumn<QString>("problem");     // what the failure names; empty: readable

    QTest::newRow("all as usual") << QByteArray("Name") << QByteArray("<string>Typed</string>")
                                  << QString();
    // The certificate item is data that is not a DER certificate. The row expects it to be dropped
    // silently rather than fail the read.
    QTest::newRow("certificate not DER: left out")
        << QByteArray("DeveloperCertificates") << QByteArray("<array><data>AAECAwQ=</data></array>")
        << QString();
    const QByteArray number = "<integer>7</integer>";
    // For each of the ten default keys, there is one row that omits the key and must still read,
    // and one row that sets it to an integer and must fail naming the key.
    for (const char *key : {"Name", "UUID", "TeamIdentifier", "TeamName", "Entitlements",
                            "CreationDate", "ExpirationDate", "ProvisionedDevices",
                            "ProvisionsAllDevices", "DeveloperCertificates"}) {
        QTest::addRow("%s left out", key) << QByteArray(key) << QByteArray() << QString();
        QTest::addRow("%s of the wrong type", key)
            << QByteArray(key) << number << QStringLiteral("%1 is of the wrong type").arg(key);
    }
    QTest::newRow("team identifiers not strings")
        << QByteArray("TeamIdentifier") << QByteArray("<array><true/></array>")
        << "TeamIdentifier item is of the wrong type";
    QTest::newRow("devices not strings")
        << QByteArray("ProvisionedDevices") << QByteArray("<array><dict/></array>")
        << "ProvisionedDevices item is of the wrong type";
    QTest::newRow("certificates not data")
        << QByteArray("DeveloperCertificates") << QByteArray("<array><string>x</string></array>")
        << "DeveloperCertificates item is of the wrong type";
    QTest::newRow("application-identifier not a string")
        << QByteArray("Entitlements")
        << QByteArray("<dict><key>application-identifier</key><array/></dict>")
        << "application-identifier of Entitlements is of the wrong type";
    QTest::newRow("get-task-allow not a boolean")
        << QByteArray("Entitlements")
        << QByteArray("<dict><key>get-task-allow</key><string>true</string></dict>")
        << "get-task-allow of Entitlements is of the wrong type";
}

void TestProfile::keyTypes()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, fragment);
    QFETCH(QString, problem);

    // Each row changes one key of the default profile and signs the result with the fixture
    // signer, so readable rows must also verify.
    const ProfileRead read =
        ProvisioningProfileReader::read(signedEnvelope(profileXml({{key, fragment}})));
    if (!problem.isEmpty()) {
        QVERIFY(!read);
        // The failure text must match exactly, not just contain the problem.
        QCOMPARE(read.failure, noProfile + problem);
        return;
    }
    QVERIFY2(read, qPrintable(read.failure));
    const ProvisioningProfile &p = *read.profile;
    QVERIFY(p.signatureVerifies);
    // Holds in every readable row: the default array is empty, and a non-DER item is left out.
    QVERIFY(p.developerCertificates.isEmpty());
    if (key == "Name")
        QCOMPARE(p.name, fragment.isEmpty() ? QString() : QStringLiteral("Typed"));
    // Without ProvisionedDevices the profile reads as app store, even though get-task-allow stays
    // true in its entitlements.
    if (key == "ProvisionedDevices" && fragment.isEmpty())
        QCOMPARE(p.type, Type::AppStore);
    if (key == "ExpirationDate" && fragment.isEmpty())
        QVERIFY(!p.expires.isValid());
    if (key == "Entitlements" && fragment.isEmpty())
        QVERIFY(p.appId.isEmpty() && !p.getTaskAllow);
    // Only the "all as usual" row has this fragment, because the other Name rows either omit it or
    // fail before reaching here.
    if (fragment == "<string>Typed</string>") {
        QCOMPARE(p.type, Type::Development);
        QCOMPARE(p.appId, QStringLiteral("TEAMID1234.com.plumex.*"));
        // The default ExpirationDate string must come back as this exact UTC instant.
        QCOMPARE(p.expires, QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
    }
}

void TestProfile::noReadableProfile_data()
{
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<QString>("why");

    const QByteArray whole = fixture(QStringLiteral("ios-development.mobileprovision"));
    QTest::newRow("corrupt fixture")
        << fixture(QStringLiteral("ios-corrupt.mobileprovision")) << "not a CMS envelope";
    QTest::newRow("empty") << QByteArray() << "empty";
    // 4096 bytes from a fixed seed, so the row's content is the same on every run. fillRange
    // writes 1024 32-bit words.
    QByteArray noise(4096, Qt::Uninitialized);
    QRandomGenerator(13).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    QTest::newRow("random bytes") << noise << "not a CMS envelope";
    // Cuts at 1, 4 and 100 bytes, and at one byte short of the whole file.
    for (const qsizetype cut : {qsizetype(1), qsizetype(4), qsizetype(100), whole.size() - 1})
        QTest::addRow("cut to %lld bytes", qlonglong(cut))
            << whole.left(cut) << "not a CMS envelope";
    QByteArray hugeLength = whole;
    // Keeps the first byte and splices five bytes in place of the next three, making the array two
    // bytes longer.
    hugeLength.replace(1, 3, QByteArray("\x84\x7f\xff\xff\xff", 5));
    QTest::newRow("length far past the end") << hugeLength << "not a CMS envelope";
    QTest::newRow("larger than the limit")
        << QByteArray(ProvisioningProfileReader::maxEnvelopeBytes + 1, '\0') << "larger than";
    QTest::newRow("plain data, not signed")
        << dataEnvelope(profileXml()) << "the envelope is not signed data";
    QTest::newRow("detached signature")
        << signedEnvelope(profileXml(), CMS_DETACHED) << "the envelope carries no content";
    QTest::newRow("content not a property list")
        << signedEnvelope("hello, this is no property list") << "not an XML property list";
    // The explicit length 42 is needed because the literal contains NUL bytes, which would
    // otherwise end the array early.
    QTest::newRow("binary property list")
        << signedEnvelope(QByteArray("bplist00\xd0\x08\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x01\0\0\0"
                                     "\0\0\0\0\0\0\0\0\0\0\0\0\x09",
                                     42))
        << "not an XML property list";
    // The first 120 bytes of the default XML, cut off mid-document.
    QTest::newRow("broken XML") << signedEnvelope(profileXml().left(120))
                                << "not a readable property list";
    QTest::newRow("not a dictionary")
        << signedEnvelope("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                          "</array></plist>")
        << "not a dictionary";
    // 250000 nested arrays must fail at the 4096-container limit instead of nesting without bound.
    QTest::newRow("nested very deep")
        << signedEnvelope(profileXml({{"Deep", QByteArray("<array>").repeated(250000) +
                                                   QByteArray("</array>").repeated(250000)}}))
        << "more than 4096 arrays and dictionaries";
    // 5000 sibling empty arrays also fail, so the limit counts containers in total, not only
    // nesting depth.
    QTest::newRow("too many containers")
        << signedEnvelope(profileXml({{"Many", QByteArray("<array/>").repeated(5000)}}))
        << "more than 4096 arrays and dictionaries";
}

void TestProfile::noReadableProfile()
{
    QFETCH(QByteArray, envelope);
    QFETCH(QString, why);

    const ProfileRead read = ProvisioningProfileReader::read(envelope);
    QVERIFY(!read);
    QVERIFY2(read.failure.startsWith(noProfile) && read.failure.contains(why),
             qPrintable(read.failure));
    // Failure texts must stay on one line.
    QVERIFY(!read.failure.contains(u'\n'));
}

void TestProfile::damagedEnvelopesNeverCrash()
{
    const QList<QByteArray> seeds{fixture(QStringLiteral("ios-development.mobileprovision")),
                                  fixture(QStringLiteral("ios-enterprise.mobileprovision")),
                                  fixture(QStringLiteral("ios-nocerts.mobileprovision"))};
    // The fixed seed makes the 1500 mutations the same on every run, so a failure can be
    // reproduced.
    QRandomGenerator random(20240613);
    int readable = 0;
    int unreadable = 0;
    for (int i = 0; i < 1500; ++i) {
        // Cycles through the three seeds in turn.
        QByteArray bytes = seeds.at(i % seeds.size());
        mutate(bytes, random);
        const ProfileRead read = ProvisioningProfileReader::read(bytes);
        if (read) {
            ++readable;
            QVERIFY(read.failure.isEmpty());
        } else {
            ++unreadable;
            // An unreadable result must still carry a failure with the usual prefix.
            QVERIFY2(read.failure.startsWith(noProfile), qPrintable(read.failure));
        }
    }
    // Both outcomes occur: the damage reaches the content as well as the envelope.
    QVERIFY(readable > 0);
    QVERIFY(unreadable > 0);
}

// The pattern is the app id with the team prefix removed up to the first dot. An app id with no
// dot gives an empty pattern that covers nothing. A trailing ".*" covers only bundle ids under
// that prefix including the dot, and matching is case-sensitive. A lone "*" covers any bundle id
// except an empty one.
void TestProfile::appIdCoverage_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("bundleId");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("covers");

    QTest::newRow("wildcard under a prefix") << "TEAMID1234.com.plumex.*"
                                             << "com.plumex.fixture"
                                             << "com.plumex.*" << true;
    QTest::newRow("prefix stops at the dot") << "TEAMID1234.com.plumex.*"
                                             << "com.plumexfixture"
                                             << "com.plumex.*" << false;
    QTest::newRow("other app") << "TEAMID1234.com.other.app"
                               << "com.plumex.fixture"
                               << "com.other.app" << false;
    QTest::newRow("exact") << "TEAMID1234.com.other.app"
                           << "com.other.app"
                           << "com.other.app" << true;
    QTest::newRow("exact is not a prefix") << "TEAMID1234.com.other.app"
                                           << "com.other.app.widget"
                                           << "com.other.app" << false;
    QTest::newRow("case matters") << "TEAMID1234.com.Plumex.*"
                                  << "com.plumex.fixture"
                                  << "com.Plumex.*" << false;
    QTest::newRow("every app") << "TEAMID1234.*"
                               << "any.thing"
                               << "*" << true;
    QTest::newRow("no team prefix") << "nodot"
                                    << "nodot"
                                    << "" << false;
    QTest::newRow("no bundle id") << "TEAMID1234.*"
                                  << ""
                                  << "*" << false;
}

void TestProfile::appIdCoverage()
{
    QFETCH(QString, appId);
    QFETCH(QString, bundleId);
    QFETCH(QString, pattern);
    QFETCH(bool, covers);

    // Only appId is set, so both checks depend on the app id alone.
    ProvisioningProfile profile;
    profile.appId = appId;
    QCOMPARE(profile.bundleIdPattern(), pattern);
    QCOMPARE(profile.covers(bundleId), covers);
}

// Supplies main with a non-GUI application object. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestProfile)
#include "tst_profile.moc"

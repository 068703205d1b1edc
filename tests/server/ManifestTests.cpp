/*
 * Tests the install manifest endpoint. Each test builds an install.php query whose sign is the MD5
 * hex of bundle id, address and a suffix, then parses the served XML plist with libplist into a
 * Manifest, as a phone would read it. The checks cover escaping of title and version against
 * PageSetContract::escapeXml, refusal of forged or incomplete requests with 403, and serving over
 * TLS with and without a plain HTTP listener. Everything goes through the shared server m_shared
 * except the TLS test, which starts its own.
 */
#include "TestServer.h"

#include "protocol/Digest.h"
#include "protocol/PageSetContract.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QXmlStreamReader>
#include <httplib.h>
#include <plist/plist.h>

namespace {

// Default suffix of every valid sign here; the forged-sign rows vary it.
const QString kSuffix = QStringLiteral("k3y!");
const QString kAddress = QStringLiteral("http://cdn.example.com/1712345678");
const QString kBundleId = QStringLiteral("com.example.app");

// For example, sign(kBundleId, kAddress) hashes the UTF-8 of the bundle id, the address and the
// suffix joined with nothing between them.
QString sign(const QString &bundleId, const QString &address, const QString &suffix = kSuffix)
{
    return md5Hex((bundleId + address + suffix).toUtf8());
}

// Percent-encodes every byte except unreserved characters, so & and = inside a value cannot split
// the query.
QString encoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Bundle id, version and address are encoded here, but the title goes in as given, so callers
// choose whether it is already encoded.
QString manifestPath(const QString &title, const QString &version, const QString &signText)
{
    return QStringLiteral("/plist/install.php?ipaTitle=%1&ipaBundleId=%2&ipaVersion=%3"
                          "&ipaAddress=%4&sign=%5")
        .arg(title, encoded(kBundleId), encoded(version), encoded(kAddress), signText);
}

// What a phone reads from a manifest, through libplist.
struct Manifest
{
    QStringList assets; // "kind url"
    QString bundleId;
    QString version;
    QString kind;
    QString title;
};

// Returns empty for a null dictionary, a missing key or a node that is not a string. The string
// libplist hands back is owned by the caller and is freed here after copying.
QString stringAt(plist_t dict, const char *key)
{
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char *value = nullptr;
    plist_get_string_val(node, &value);
    const QString text = QString::fromUtf8(value);
    free(value);
    return text;
}

std::optional<Manifest> parseManifest(const QByteArray &xml)
{
    plist_t root = nullptr;
    // Returns nullopt only when the XML does not parse at all; missing items, assets or metadata
    // just leave fields empty.
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    if (!root)
        return std::nullopt;
    Manifest manifest;
    plist_t items = plist_dict_get_item(root, "items");
    // Only the first entry of items is read.
    plist_t item = items ? plist_array_get_item(items, 0) : nullptr;
    plist_t assets = item ? plist_dict_get_item(item, "assets") : nullptr;
    for (uint32_t i = 0; assets && i < plist_array_get_size(assets); ++i) {
        plist_t asset = plist_array_get_item(assets, i);
        manifest.assets.append(stringAt(asset, "kind") + u' ' + stringAt(asset, "url"));
    }
    plist_t metadata = item ? plist_dict_get_item(item, "metadata") : nullptr;
    manifest.bundleId = stringAt(metadata, "bundle-identifier");
    manifest.version = stringAt(metadata, "bundle-version");
    manifest.kind = stringAt(metadata, "kind");
    manifest.title = stringAt(metadata, "title");
    // Frees the whole tree; every string was copied out before this point.
    plist_free(root);
    return manifest;
}

} // namespace

void TestServer::manifestCarriesEscapedValues_data()
{
    QTest::addColumn<QString>("titleInQuery"); // as it stands in the address
    QTest::addColumn<QString>("title");        // as the manifest must carry it
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("shownVersion");

    // Query syntax, XML markup, an existing entity, a CDATA end and Chinese text, all of which
    // must come back unchanged.
    const QString nasty = QStringLiteral("A&B <C> \"D\" 'E' 中文 ]]> &amp; 100%");
    QTest::newRow("markup and Chinese") << encoded(nasty) << nasty << u"2.0"_qs << u"2.0"_qs;
    // Only %20 is decoded: a plus sign in the query stays a plus, not a space.
    QTest::newRow("plus left as is")
        << u"C++%20App"_qs << u"C++ App"_qs << u"1.2.3"_qs << u"1.2.3"_qs;
    // A missing version shows as 1.0 in the manifest.
    QTest::newRow("no version") << u"App"_qs << u"App"_qs << QString() << u"1.0"_qs;
    // A control character in the title is dropped rather than escaped.
    QTest::newRow("control character dropped") << u"A%01B"_qs << u"AB"_qs << u"1"_qs << u"1"_qs;
}

void TestServer::manifestCarriesEscapedValues()
{
    QFETCH(QString, titleInQuery);
    QFETCH(QString, title);
    QFETCH(QString, version);
    QFETCH(QString, shownVersion);

    const HttpReply reply =
        m_shared->get(manifestPath(titleInQuery, version, sign(kBundleId, kAddress)));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.contentType.startsWith("text/xml"));

    // Reads the whole body, so any XML error is reported before libplist sees it.
    QXmlStreamReader reader(reply.body);
    while (!reader.atEnd())
        reader.readNext();
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));

    const auto manifest = parseManifest(reply.body);
    QVERIFY(manifest);
    // The three assets, in this order, are built from the address plus fixed file names.
    QCOMPARE(manifest->assets,
             (QStringList{u"software-package "_qs + kAddress + u"/app520.ipa"_qs,
                          u"display-image "_qs + kAddress + u"/icon57.png"_qs,
                          u"full-size-image "_qs + kAddress + u"/icon512.png"_qs}));
    QCOMPARE(manifest->bundleId, kBundleId);
    QCOMPARE(manifest->version, shownVersion);
    QCOMPARE(manifest->kind, u"software"_qs);
    QCOMPARE(manifest->title, title);
}

void TestServer::manifestEscapesAsPageSetBuilder_data()
{
    QTest::addColumn<QString>("value"); // sent as the title and as the version
    QTest::addColumn<QString>("kept");  // what a phone reads back

    const auto chars = [](std::initializer_list<char16_t> units) {
        QString text;
        for (const char16_t unit : units)
            text += QChar(unit);
        return text;
    };
    // Controls other than tab, line feed and carriage return, and the noncharacters U+FFFE and
    // U+FFFF in the next row, are dropped from what a phone reads back.
    QTest::newRow("C0 controls") << (u"A"_qs + chars({0x0001, 0x0008, 0x000B, 0x001B, 0x001F}) +
                                     u"B"_qs)
                                 << u"AB"_qs;
    // These three must come back intact. Combined with the raw-byte check below, tab and carriage
    // return must therefore be written as character references.
    QTest::newRow("tab, line feed, carriage return") << u"a\tb\nc\rd"_qs << u"a\tb\nc\rd"_qs;
    QTest::newRow("U+FFFE and U+FFFF") << (u"x"_qs + chars({0xFFFE, 0xFFFF}) + u"y"_qs) << u"xy"_qs;
    QTest::newRow("markup and controls together")
        << (u"<a href='x'>"_qs + QChar(0x0007) + u"&\"</a>"_qs) << u"<a href='x'>&\"</a>"_qs;
}

// The service writes every value of its manifest exactly as the page set builder writes the
// manifests of its page sets.
void TestServer::manifestEscapesAsPageSetBuilder()
{
    QFETCH(QString, value);
    QFETCH(QString, kept);

    const HttpReply reply =
        m_shared->get(manifestPath(encoded(value), value, sign(kBundleId, kAddress)));
    QCOMPARE(reply.status, 200);
    const QByteArray written =
        (u"<string>"_qs + PageSetContract::escapeXml(value) + u"</string>"_qs).toUtf8();
    // The value is sent as both title and version, so the escaped element must occur exactly
    // twice.
    QCOMPARE(reply.body.count(written), 2); // title and bundle-version
    // Every byte below 0x20 except line feed is refused raw; bytes of non-ASCII UTF-8 are at least
    // 0x80 and pass.
    for (const char c : reply.body) {
        const auto byte = static_cast<unsigned char>(c);
        QVERIFY2(byte >= 0x20 || byte == '\n', "a control character stands raw in the manifest");
    }

    const auto manifest = parseManifest(reply.body);
    QVERIFY(manifest);
    QCOMPARE(manifest->title, kept);
    QCOMPARE(manifest->version, kept);
}

void TestServer::forgedSignIsRefused_data()
{
    QTest::addColumn<QString>("signText");

    // Each row changes one input of an otherwise valid sign, or its length: 31 and 33 hex digits.
    const QString good = sign(kBundleId, kAddress);
    QTest::newRow("missing") << QString();
    QTest::newRow("other address") << sign(kBundleId, kAddress + u"0"_qs);
    QTest::newRow("other bundle id") << sign(u"com.example.other"_qs, kAddress);
    QTest::newRow("other suffix") << sign(kBundleId, kAddress, u"k3y?"_qs);
    QTest::newRow("no suffix") << sign(kBundleId, kAddress, QString());
    QTest::newRow("one digit short") << good.left(31);
    QTest::newRow("one digit more") << good + u"0"_qs;
}

void TestServer::forgedSignIsRefused()
{
    QFETCH(QString, signText);
    const HttpReply reply = m_shared->get(manifestPath(u"App"_qs, u"1.0"_qs, signText));
    QCOMPARE(reply.status, 403);
    // A refused reply must carry no plist at all, not even an empty manifest.
    QVERIFY(!reply.body.contains("<plist"));
}

void TestServer::manifestIsServedOverTls_data()
{
    QTest::addColumn<bool>("besidePlainHttp");
    QTest::newRow("https beside http") << true;
    QTest::newRow("https alone") << false;
}

void TestServer::manifestIsServedOverTls()
{
    QFETCH(bool, besidePlainHttp);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString certificate = dir.filePath(u"cert.pem"_qs);
    const QString key = dir.filePath(u"key.pem"_qs);
    QProcess openssl;
    openssl.start(u"openssl"_qs,
                  {u"req"_qs, u"-x509"_qs, u"-newkey"_qs, u"rsa:2048"_qs, u"-nodes"_qs,
                   u"-keyout"_qs, key, u"-out"_qs, certificate, u"-days"_qs, u"2"_qs, u"-subj"_qs,
                   u"/CN=127.0.0.1"_qs, u"-addext"_qs, u"subjectAltName=IP:127.0.0.1"_qs});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);

    QJsonObject settings{
        {u"tls"_qs, QJsonObject{{u"certificateFile"_qs, certificate}, {u"keyFile"_qs, key}}}};
    // With tlsListen, the server has both an https and a plain http URL; without it, it has only
    // https, as the httpUrl check below requires.
    if (besidePlainHttp)
        settings.insert(u"tlsListen"_qs, u"127.0.0.1:0"_qs);
    auto server = startServer(settings);
    QVERIFY(server);
    QVERIFY(server->httpsUrl().startsWith(u"https://127.0.0.1:"));
    QCOMPARE(server->httpUrl().isEmpty(), !besidePlainHttp);

    const QUrl https(server->httpsUrl());
    httplib::SSLClient client("127.0.0.1", https.port());
    client.set_ca_cert_path(certificate.toStdString());
    // Verification is on, with the generated certificate as the only CA.
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(60, 0);
    const auto result =
        client.Get(manifestPath(u"App"_qs, u"1.0"_qs, sign(kBundleId, kAddress)).toStdString());
    QVERIFY2(result, httplib::to_string(result.error()).c_str());
    QCOMPARE(result->status, 200);
    const auto manifest = parseManifest(QByteArray::fromStdString(result->body));
    QVERIFY(manifest);
    QCOMPARE(manifest->bundleId, kBundleId);
    if (besidePlainHttp)
        QCOMPARE(server->get(manifestPath(u"App"_qs, u"1.0"_qs, sign(kBundleId, kAddress))).status,
                 200);
    // The per-row server must exit with code 0.
    QCOMPARE(server->stop(), 0);
}

void TestServer::incompleteInstallRequestIsRefused_data()
{
    QTest::addColumn<QString>("bundleId"); // null: left out of the query
    QTest::addColumn<QString>("address");  // null: left out of the query
    QTest::addColumn<int>("status");

    QTest::newRow("bundle id left out") << QString() << kAddress << 403;
    // Empty and left out are separate rows, and both must be refused.
    QTest::newRow("bundle id empty") << u""_qs << kAddress << 403;
    QTest::newRow("address left out") << kBundleId << QString() << 403;
    QTest::newRow("address empty") << kBundleId << u""_qs << 403;
    QTest::newRow("address without scheme") << kBundleId << u"cdn.example.com/1712345678"_qs << 403;
    QTest::newRow("address relative") << kBundleId << u"/1712345678"_qs << 403;
    QTest::newRow("address without host") << kBundleId << u"http:///1712345678"_qs << 403;
    QTest::newRow("scheme only") << kBundleId << u"http:"_qs << 403;
    // Only http and https addresses are accepted, in any letter case and with or without a port.
    QTest::newRow("other scheme") << kBundleId << u"ftp://cdn.example.com/1712345678"_qs << 403;
    QTest::newRow("script address") << kBundleId << u"javascript:alert(1)//x"_qs << 403;
    QTest::newRow("https address") << kBundleId << u"https://cdn.example.com/1712345678"_qs << 200;
    QTest::newRow("scheme in capitals")
        << kBundleId << u"HTTP://cdn.example.com:8080/1712345678"_qs << 200;
}

// Even with a sign that matches its values, a request without a bundle identifier or without an
// absolute http(s) address of the page set gets the refusal, not a manifest.
void TestServer::incompleteInstallRequestIsRefused()
{
    QFETCH(QString, bundleId);
    QFETCH(QString, address);
    QFETCH(int, status);

    // The sign is computed from the row's values, with a null value hashing like an empty one, so
    // any refusal must come from the values and not from a sign mismatch.
    QString path =
        u"/plist/install.php?ipaTitle=App&ipaVersion=1.0&sign="_qs + sign(bundleId, address);
    if (!bundleId.isNull())
        path += u"&ipaBundleId="_qs + encoded(bundleId);
    if (!address.isNull())
        path += u"&ipaAddress="_qs + encoded(address);
    const HttpReply reply = m_shared->get(path);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body.contains("<plist"), status == 200);
    if (status == 200)
        QCOMPARE(parseManifest(reply.body)->assets.value(0),
                 u"software-package "_qs + address + u"/app520.ipa"_qs);
}

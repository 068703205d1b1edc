/*
 * Tests the Qiniu protocol helpers against fixed vectors: entry encoding, CRC-32 and digests,
 * constant-time comparison, upload tokens built from a JSON put policy and then verified, scope
 * checks on keys, authorization values for management requests in two schemes, and the etag of
 * data, streams and files. The expected tokens and signatures are exact strings, so a change in
 * encoding, JSON field order or signed content shows up as a mismatch. Streaming hashers are fed
 * through feedInOddChunks and compared with the one-shot result, and crc32BitByBit is the slow
 * reference that the fast CRC code must match.
 */
#include "TestProtocol.h"

#include "protocol/Digest.h"
#include "protocol/QiniuAuth.h"
#include "protocol/QiniuEntry.h"
#include "protocol/QiniuEtag.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Headers = QList<std::pair<QByteArray, QByteArray>>;

namespace {

// Test credentials behind tokens T1 and T2 and the management signatures; lookUpSecret knows this
// pair.
const QString kAccessKey = QStringLiteral("AK_TEST_0123456789");
const QByteArray kSecretKey = QByteArrayLiteral("SK_TEST_abcdefghijklmnop");
constexpr qint64 kDeadline = 1893456000; // 2030-01-01T00:00:00Z

// A policy with a returnBody template. kDocEncodedPolicy is the encoded form that the doc example
// token carries as its third segment.
const QByteArray kDocPolicy = QByteArray(
    R"({"scope":"my-bucket:sunflower.jpg","deadline":1451491200,"returnBody":"{\"name\":$(fname),\"size\":$(fsize),\"w\":$(imageInfo.width),\"h\":$(imageInfo.height),\"hash\":$(etag)}"})");
const QString kDocEncodedPolicy = QStringLiteral(
    "eyJzY29wZSI6Im15LWJ1Y2tldDpzdW5mbG93ZXIuanBnIiwiZGVhZGxpbmUiOjE0NTE0OTEyMDAsInJldHVybkJvZHkiOi"
    "J7XCJuYW1lXCI6JChmbmFtZSksXCJzaXplXCI6JChmc2l6ZSksXCJ3XCI6JChpbWFnZUluZm8ud2lkdGgpLFwiaFwiOiQo"
    "aW1hZ2VJbmZvLmhlaWdodCksXCJoYXNoXCI6JChldGFnKX0ifQ==");
const QByteArray kT1Policy =
    QByteArray(R"({"scope":"demo-bucket:builds/app-1.2.3.ipa","deadline":1893456000})");
const QString kT1Token = QStringLiteral(
    "AK_TEST_0123456789:4W-4xa--w8RwOOOrz4DdLvp_6AE=:"
    "eyJzY29wZSI6ImRlbW8tYnVja2V0OmJ1aWxkcy9hcHAtMS4yLjMuaXBhIiwiZGVhZGxpbmUiOjE4OTM0NTYwMDB9");
// The field order here is the order toJson must write: scope, insertOnly, fsizeLimit, returnBody,
// deadline. This holds even though writesPolicyJsonExactly sets the deadline first.
const QByteArray kT2Policy = QByteArray(
    R"({"scope":"demo-bucket","insertOnly":1,"fsizeLimit":524288000,"returnBody":"{\"key\":\"$(key)\",\"hash\":\"$(etag)\",\"fsize\":$(fsize)}","deadline":1893456000})");
const char kT2ReturnBody[] = R"json({"key":"$(key)","hash":"$(etag)","fsize":$(fsize)})json";
const QString kT2Token = QStringLiteral(
    "AK_TEST_0123456789:v_n9rfCcDduTejhl7dPIkozGr18=:"
    "eyJzY29wZSI6ImRlbW8tYnVja2V0IiwiaW5zZXJ0T25seSI6MSwiZnNpemVMaW1pdCI6NTI0Mjg4MDAwLCJyZXR1cm5Cb2"
    "R5Ijoie1wia2V5XCI6XCIkKGtleSlcIixcImhhc2hcIjpcIiQoZXRhZylcIixcImZzaXplXCI6JChmc2l6ZSl9IiwiZGVh"
    "ZGxpbmUiOjE4OTM0NTYwMDB9");
const char kEscapedPolicy[] =
    R"({"scope":"b:20240101120000/\"quoted\"/测试","isPrefixalScope":1,"forceInsertOnly":true,)"
    R"("deadline":1})";
// A form body with one delete operation. Its percent-encoded value is the entry from the padded
// row of encodesEntries, with its = written as %3D.
const QByteArray kBatchBody =
    QByteArrayLiteral("op=%2Fdelete%2FZGVtby1idWNrZXQ6YnVpbGRzL2FwcC0xLjIuMy5pcGE%3D");
const QByteArray kFormType = QByteArrayLiteral("application/x-www-form-urlencoded");

// The secret store given to verifyUploadToken. It knows two access keys and returns nothing for
// any other, which the unknown access key row relies on.
std::optional<QByteArray> lookUpSecret(const QString &accessKey)
{
    if (accessKey == kAccessKey)
        return kSecretKey;
    if (accessKey == QLatin1StringView("MY_ACCESS_KEY"))
        return QByteArray("MY_SECRET_KEY");
    return std::nullopt;
}

// Signs any policy bytes with the test keys, so rows can build tokens whose signature is valid but
// whose policy is malformed.
QString signedPolicy(const QByteArray &policyJson)
{
    return makeUploadToken(kAccessKey, kSecretKey, policyJson);
}

// Deterministic bytes (multiplier × i + offset) mod 256, e.g. multiplier 1 and offset 0 give 0, 1,
// …, 255, 0, …. The expected CRC and etag values depend on these exact bytes.
QByteArray pattern(qsizetype size, int multiplier, int offset)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((multiplier * i + offset) & 0xFF);
    return data;
}

// Feeds the data in chunks of odd, changing sizes.
template <typename Sink>
void feedInOddChunks(Sink &sink, const QByteArray &data)
{
    // Sizes just off powers of two, so chunk edges rarely line up with the 4 MiB etag blocks or
    // with the 16-byte CRC lanes.
    static constexpr qsizetype sizes[] = {1, 7, 4093, 65537, 1048573, 3, 4194303};
    qsizetype offset = 0;
    // The index wraps, so long inputs cycle through the sizes again. The last chunk is cut to what
    // is left, and empty data makes no call at all.
    for (int i = 0; offset < data.size(); ++i) {
        const qsizetype take = std::min(sizes[i % std::size(sizes)], data.size() - offset);
        sink.addData(QByteArrayView(data).sliced(offset, take));
        offset += take;
    }
}

// CRC-32 as defined, a bit at a time: the reference for the fast code paths.
quint32 crc32BitByBit(QByteArrayView data)
{
    // Reflected CRC-32: start from all ones, shift out one bit at a time, and invert at the end.
    // With no bytes, that inversion gives 0, as computesCrc32 expects.
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= static_cast<uchar>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

// The rows cover Base64 padding, a bucket with no key, and a key that itself holds colons, which
// decode must split only at the first colon to give back bucket b and key x:y:z.
void TestProtocol::encodesEntries_data()
{
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("key"); // null: no key
    QTest::addColumn<QString>("encoded");
    QTest::newRow("doc example") << QStringLiteral("qiniuphotos") << QStringLiteral("gogopher.jpg")
                                 << QStringLiteral("cWluaXVwaG90b3M6Z29nb3BoZXIuanBn");
    QTest::newRow("padded") << QStringLiteral("demo-bucket")
                            << QStringLiteral("builds/app-1.2.3.ipa")
                            << QStringLiteral("ZGVtby1idWNrZXQ6YnVpbGRzL2FwcC0xLjIuMy5pcGE=");
    QTest::newRow("bucket only") << QStringLiteral("demo-bucket") << QString()
                                 << QStringLiteral("ZGVtby1idWNrZXQ=");
    QTest::newRow("key with colons")
        << QStringLiteral("b") << QStringLiteral("x:y:z") << QStringLiteral("Yjp4Onk6eg==");
}

void TestProtocol::encodesEntries()
{
    QFETCH(QString, bucket);
    QFETCH(QString, key);
    QFETCH(QString, encoded);
    // A null key column stands for no key at all, and the round trip must give back nullopt, not
    // an empty string.
    const std::optional<QString> optionalKey =
        key.isNull() ? std::nullopt : std::optional<QString>(key);
    QCOMPARE((QiniuEntry{bucket, optionalKey}.encoded()), encoded);
    const auto decoded = QiniuEntry::decode(encoded);
    QVERIFY(decoded);
    QCOMPARE(decoded->bucket, bucket);
    QCOMPARE(decoded->key, optionalKey);
}

void TestProtocol::computesCrc32()
{
    QCOMPARE(Crc32::of(""), 0u);
    QCOMPARE(Crc32::of("hello world"), 222957957u);
    Crc32 crc;
    // 4 MiB fed in odd chunks checks that the running state carries across addData calls of any
    // size.
    feedInOddChunks(crc, pattern(4 * 1024 * 1024, 1, 0));
    QCOMPARE(crc.value(), 3251921443u);
}

// Whatever the length and the alignment of the data, and however it is fed: the path that folds
// 16-byte lanes, the one for the bytes after them, and their seams.
void TestProtocol::computesCrc32AsDefined_data()
{
    QTest::addColumn<qsizetype>("length");
    // Lengths sit on and around multiples of 16 and 64, so the lane loop is entered with no, some
    // or many bytes left over after it.
    for (const qsizetype length : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4109})
        QTest::addRow("%lld bytes", static_cast<long long>(length)) << length;
}

void TestProtocol::computesCrc32AsDefined()
{
    QFETCH(qsizetype, length);
    // The 16 spare bytes let the view start at every offset from 0 to 15 with the full length
    // still inside the buffer.
    const QByteArray data = pattern(length + 16, 151, 7);
    for (qsizetype offset = 0; offset < 16; ++offset) {
        const QByteArrayView view = QByteArrayView(data).sliced(offset, length);
        const quint32 expected = crc32BitByBit(view);
        QCOMPARE(Crc32::of(view), expected);
        Crc32 split;
        // Splitting at a third of the length checks that a second addData continues from the first
        // call's state. For length 1 or 0, the first part is empty.
        split.addData(view.first(length / 3));
        split.addData(view.sliced(length / 3));
        QCOMPARE(split.value(), expected);
    }
}

void TestProtocol::computesDigests()
{
    QCOMPARE(md5Hex(""), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(md5Hex("hello world"), QStringLiteral("5eb63bbbe01eeed093cb22bb8f5acdc3"));
    // The key and message are the doc example's secret and its encoded policy text.
    QCOMPARE(hmacSha1("MY_SECRET_KEY", kDocEncodedPolicy.toLatin1()).toHex(),
             QByteArray("c10e287f2b1e7f547b20a9ebce2aada26ab20ef2"));
}

// The rows pair values that differ at the first byte, at the last byte, or in length. A null and
// an empty array must compare equal.
void TestProtocol::comparesInConstantTime_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same") << QByteArray("signature") << QByteArray("signature") << true;
    QTest::newRow("both empty") << QByteArray() << QByteArray("") << true;
    QTest::newRow("last byte") << QByteArray("signature") << QByteArray("signaturf") << false;
    QTest::newRow("first byte") << QByteArray("signature") << QByteArray("Signature") << false;
    QTest::newRow("prefix") << QByteArray("sign") << QByteArray("signature") << false;
    QTest::newRow("one empty") << QByteArray() << QByteArray("s") << false;
}

void TestProtocol::comparesInConstantTime()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    QCOMPARE(constantTimeEquals(a, b), equal);
    // Both argument orders are checked, so a length mismatch is caught whichever side is shorter.
    QCOMPARE(constantTimeEquals(b, a), equal);
}

// A token is the access key, signature and encoded policy joined by colons, and each row fixes all
// three exactly.
void TestProtocol::makesUploadTokens_data()
{
    QTest::addColumn<QString>("accessKey");
    QTest::addColumn<QByteArray>("secretKey");
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("token");
    QTest::newRow("doc example") << QStringLiteral("MY_ACCESS_KEY") << QByteArray("MY_SECRET_KEY")
                                 << kDocPolicy
                                 << QStringLiteral("MY_ACCESS_KEY:wQ4ofysef1R7IKnrziqtomqyDvI=:") +
                                        kDocEncodedPolicy;
    QTest::newRow("T1") << kAccessKey << kSecretKey << kT1Policy << kT1Token;
    QTest::newRow("T2") << kAccessKey << kSecretKey << kT2Policy << kT2Token;
}

void TestProtocol::makesUploadTokens()
{
    QFETCH(QString, accessKey);
    QFETCH(QByteArray, secretKey);
    QFETCH(QByteArray, policy);
    QFETCH(QString, token);
    QCOMPARE(makeUploadToken(accessKey, secretKey, policy), token);
}

// Output is compared byte for byte. So field order, leaving out unset fields (T1 writes only scope
// and deadline), the forms of numbers and booleans, and escaping must all match the constants.
void TestProtocol::writesPolicyJsonExactly_data()
{
    QTest::addColumn<QiniuPutPolicy>("policy");
    QTest::addColumn<QByteArray>("json");

    QiniuPutPolicy t1;
    t1.scope = QStringLiteral("demo-bucket:builds/app-1.2.3.ipa");
    t1.deadline = kDeadline;
    QTest::newRow("T1") << t1 << kT1Policy;

    QiniuPutPolicy t2;
    t2.scope = QStringLiteral("demo-bucket");
    t2.deadline = kDeadline;
    t2.insertOnly = true;
    t2.fsizeLimit = 524288000;
    t2.returnBody = QString::fromUtf8(kT2ReturnBody);
    QTest::newRow("T2") << t2 << kT2Policy;

    QiniuPutPolicy prefix;
    prefix.scope = QStringLiteral("b:20240101120000/\"quoted\"/测试");
    prefix.deadline = 1;
    prefix.isPrefixalScope = true;
    prefix.forceInsertOnly = true;
    QTest::newRow("prefix, escaping") << prefix << QByteArray(kEscapedPolicy);
}

void TestProtocol::writesPolicyJsonExactly()
{
    QFETCH(QiniuPutPolicy, policy);
    QFETCH(QByteArray, json);
    QCOMPARE(policy.toJson(), json);
    // Parsing the JSON and writing it again must give the same bytes, so fromJson must keep every
    // field that toJson writes.
    const auto parsed = QiniuPutPolicy::fromJson(json);
    QVERIFY(parsed);
    QCOMPARE(parsed->toJson(), json);
}

void TestProtocol::verifiesUploadTokens_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("scopeKey");  // null: no key part
    QTest::addColumn<QByteArray>("policy"); // checked when not empty

    // good stands for no error text. bad is the shared message for rows whose token is present but
    // fails a check.
    const QString good = QString();
    const QString bad = QStringLiteral("bad token");
    // An hour before the deadline, so only the expiry rows depend on time.
    const qint64 before = kDeadline - 3600;
    const QString t1Sign = kT1Token.section(u':', 1, 1);
    const QString t1Policy = kT1Token.section(u':', 2);
    QString forgedSign = t1Sign;
    // Changes one character of the signature to another Base64 letter, keeping its length and
    // alphabet, so only the HMAC comparison can reject it.
    forgedSign[3] = forgedSign[3] == u'A' ? u'B' : u'A';

    QTest::newRow("T1") << kT1Token << before << 200 << good << "demo-bucket"
                        << "builds/app-1.2.3.ipa" << kT1Policy;
    QTest::newRow("T2") << kT2Token << before << 200 << good << "demo-bucket" << QString()
                        << kT2Policy;
    QTest::newRow("doc example") << QStringLiteral("MY_ACCESS_KEY:wQ4ofysef1R7IKnrziqtomqyDvI=:") +
                                        kDocEncodedPolicy
                                 << qint64(1451491200) << 200 << good << "my-bucket"
                                 << "sunflower.jpg" << QByteArray();
    // At the deadline itself the token still passes, and one second later it is out of date, so
    // expiry needs now to be strictly greater.
    QTest::newRow("at the deadline") << kT1Token << kDeadline << 200 << good << "demo-bucket"
                                     << "builds/app-1.2.3.ipa" << QByteArray();
    QTest::newRow("expired") << kT1Token << kDeadline + 1 << 401
                             << QStringLiteral("token out of date") << QString() << QString()
                             << QByteArray();
    QTest::newRow("missing") << QString() << before << 401 << QStringLiteral("token not specified")
                             << QString() << QString() << QByteArray();
    QTest::newRow("forged signature") << kAccessKey + u':' + forgedSign + u':' + t1Policy << before
                                      << 401 << bad << QString() << QString() << QByteArray();
    QTest::newRow("signature not Base64")
        << kAccessKey + QStringLiteral(":!!!!:") + t1Policy << before << 401 << bad << QString()
        << QString() << QByteArray();
    QTest::newRow("unknown access key")
        << QStringLiteral("AK_UNKNOWN:") + t1Sign + u':' + t1Policy << before << 401 << bad
        << QString() << QString() << QByteArray();
    // A well-formed token signed with a secret that lookUpSecret does not hold for that access
    // key.
    QTest::newRow("other secret") << makeUploadToken(kAccessKey, "SK_WRONG", kT1Policy) << before
                                  << 401 << bad << QString() << QString() << QByteArray();
    // The valid T1 signature joined with T2's policy segment, so the signature must cover the
    // policy.
    QTest::newRow("policy swapped")
        << kAccessKey + u':' + t1Sign + u':' + kT2Token.section(u':', 2) << before << 401 << bad
        << QString() << QString() << QByteArray();
    QTest::newRow("two segments") << kAccessKey + u':' + t1Policy << before << 401 << bad
                                  << QString() << QString() << QByteArray();
    QTest::newRow("four segments") << kT1Token + QStringLiteral(":x") << before << 401 << bad
                                   << QString() << QString() << QByteArray();
    QTest::newRow("policy not JSON") << signedPolicy("not json") << before << 401 << bad
                                     << QString() << QString() << QByteArray();
    // This row and the next two carry a correct signature, so rejection must come from reading the
    // policy: it has to be JSON with a numeric deadline and a non-empty scope.
    QTest::newRow("policy without deadline")
        << signedPolicy(R"({"scope":"demo-bucket"})") << before << 401 << bad << QString()
        << QString() << QByteArray();
    QTest::newRow("deadline a string")
        << signedPolicy(R"({"scope":"demo-bucket","deadline":"1893456000"})") << before << 401
        << bad << QString() << QString() << QByteArray();
    QTest::newRow("empty scope") << signedPolicy(R"({"scope":"","deadline":1893456000})") << before
                                 << 401 << bad << QString() << QString() << QByteArray();
}

void TestProtocol::verifiesUploadTokens()
{
    QFETCH(QString, token);
    QFETCH(qint64, now);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(QString, bucket);
    QFETCH(QString, scopeKey);
    QFETCH(QByteArray, policy);

    // now is passed in explicitly, so the expiry rows do not depend on the clock.
    const UploadTokenCheck check = verifyUploadToken(token, &lookUpSecret, now);
    QCOMPARE(check.ok, status == 200);
    QCOMPARE(check.httpStatus, status);
    QCOMPARE(check.error, error);
    // Bucket, key and policy are only checked for an accepted token.
    if (!check.ok)
        return;
    QCOMPARE(check.bucket, bucket);
    // T2's scope has no colon, so it has no key part at all, which is different from an empty key.
    QCOMPARE(check.scopeKey.has_value(), !scopeKey.isNull());
    QCOMPARE(check.scopeKey.value_or(QString()), scopeKey);
    if (!policy.isEmpty())
        QCOMPARE(check.policy.toJson(), policy);
}

// A scope splits at its first colon into bucket and key. An exact key scope allows only that key,
// a prefixal scope allows keys starting with it, and a bucket scope allows any key.
void TestProtocol::matchesScopeKeys_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("prefixal");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("bucket scope") << "demo-bucket" << false << "any/key.ipa" << true;
    QTest::newRow("key scope, same key") << "demo-bucket:a.ipa" << false << "a.ipa" << true;
    QTest::newRow("key scope, longer key") << "demo-bucket:a.ipa" << false << "a.ipa.bak" << false;
    QTest::newRow("key scope, no key") << "demo-bucket:a.ipa" << false << "" << false;
    QTest::newRow("key with colon") << "demo-bucket:T:1.ipa" << false << "T:1.ipa" << true;
    QTest::newRow("prefix scope, inside")
        << "demo-bucket:builds/" << true << "builds/x.apk" << true;
    QTest::newRow("prefix scope, outside")
        << "demo-bucket:builds/" << true << "other/x.apk" << false;
}

void TestProtocol::matchesScopeKeys()
{
    QFETCH(QString, scope);
    QFETCH(bool, prefixal);
    QFETCH(QString, key);
    QFETCH(bool, allowed);
    QiniuPutPolicy policy;
    policy.scope = scope;
    policy.deadline = kDeadline;
    policy.isPrefixalScope = prefixal;
    const UploadTokenCheck check =
        verifyUploadToken(signedPolicy(policy.toJson()), &lookUpSecret, 0);
    QVERIFY(check.ok);
    QCOMPARE(check.bucket, QStringLiteral("demo-bucket"));
    QCOMPARE(check.allowsKey(key), allowed);
}

// The QBox rows leave method, host and headers empty because signQBox takes none of them. Qiniu v2
// also signs the method, host, content type and X-Qiniu- headers.
void TestProtocol::signsManagementRequests_data()
{
    QTest::addColumn<QByteArray>("method"); // empty: QBox
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("authorization");

    const QByteArray list = "/list?bucket=demo-bucket&limit=1000&prefix=builds%2F";
    const Headers date{{"X-Qiniu-Date", "20300101T000000Z"}};
    // Header names in any case; headers other than X-Qiniu-* are not signed.
    const Headers dateAndOthers{{"User-Agent", "plumex"},
                                {"x-qiniu-date", "20300101T000000Z"},
                                {"X-Qiniu-", "no name, not signed"},
                                {"Content-Length", "0"}};

    QTest::newRow("QBox list") << QByteArray() << list << QByteArray() << QByteArray() << Headers()
                               << QByteArray()
                               << QByteArray(
                                      "QBox AK_TEST_0123456789:dbQzjrRIU_Ur_RZ3n9nLIic1uWY=");
    QTest::newRow("QBox batch") << QByteArray() << QByteArray("/batch") << QByteArray() << kFormType
                                << Headers() << kBatchBody
                                << QByteArray(
                                       "QBox AK_TEST_0123456789:qYS3qNB24uFK2n2Rg5fhT8hB0K0=");
    QTest::newRow("Qiniu batch") << QByteArray("POST") << QByteArray("/batch")
                                 << QByteArray("rs-z0.qiniuapi.com") << kFormType << date
                                 << kBatchBody
                                 << QByteArray(
                                        "Qiniu AK_TEST_0123456789:F6lJ50ja4ZkODY0LFKPU4hngBps=");
    QTest::newRow("Qiniu list") << QByteArray("GET") << list << QByteArray("rsf-z0.qiniuapi.com")
                                << QByteArray() << dateAndOthers << QByteArray()
                                << QByteArray(
                                       "Qiniu AK_TEST_0123456789:_-gIZhzjhMvUSh2e9F3BX84YUrw=");
    // This row and the next differ only in the Host value, so they pin down that the host is
    // signed exactly as given, even when the port appears twice.
    QTest::newRow("Qiniu list, Node's doubled port")
        << QByteArray("POST") << QByteArray("/list?bucket=demo-bucket")
        << QByteArray("127.0.0.1:9100:9100") << kFormType << date << QByteArray()
        << QByteArray("Qiniu AK_TEST_0123456789:7_HKoZP_HRlGEkPlrUvc4q4oebc=");
    QTest::newRow("Qiniu list, Host as sent")
        << QByteArray("POST") << QByteArray("/list?bucket=demo-bucket")
        << QByteArray("127.0.0.1:9100") << kFormType << date << QByteArray()
        << QByteArray("Qiniu AK_TEST_0123456789:cjoM9fvDFc_Dhy5653tu_I2vZS8=");
}

void TestProtocol::signsManagementRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, contentType);
    QFETCH(Headers, headers);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, authorization);
    // An empty method column selects QBox.
    if (method.isEmpty())
        QCOMPARE(signQBox(kAccessKey, kSecretKey, path, contentType, body), authorization);
    else
        QCOMPARE(
            signQiniuV2(kAccessKey, kSecretKey, method, path, host, contentType, headers, body),
            authorization);
}

void TestProtocol::appliesSignedBodyRules()
{
    // Both helpers fix everything except the content type and the body, so a difference in output
    // can only come from whether the body was signed.
    const auto qbox = [](const QByteArray &type, const QByteArray &body) {
        return signQBox(kAccessKey, kSecretKey, "/batch", type, body);
    };
    const auto v2 = [](const QByteArray &type, const QByteArray &body) {
        return signQiniuV2(kAccessKey, kSecretKey, "POST", "/batch", "rs-z0.qiniuapi.com", type, {},
                           body);
    };
    // QBox signs the body of form requests only.
    QVERIFY(qbox(kFormType, kBatchBody) != qbox(kFormType, {}));
    QCOMPARE(qbox("application/json", kBatchBody), qbox("application/json", {}));
    // Qiniu v2 signs every body but an octet stream; no content type means a form.
    QVERIFY(v2("application/json", "{}") != v2("application/json", {}));
    QCOMPARE(v2("application/octet-stream", "bytes"), v2("application/octet-stream", {}));
    QCOMPARE(v2({}, kBatchBody), v2(kFormType, kBatchBody));
}

// The rows straddle the 4 MiB block: one byte, exactly one block, one byte over, and several
// blocks.
void TestProtocol::computesEtag_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("etag");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("Fto5o-5ea0sNMlW_75VgGJCv2AcJ");
    QTest::newRow("hello world") << QByteArray("hello world")
                                 << QStringLiteral("FiqubDXJT8-0FdvpX0CLnOke6Ebt");
    QTest::newRow("pat_1") << pattern(1, 1, 0) << QStringLiteral("FlupPJ2wz_k_UrUh10IOQ_btonhP");
    QTest::newRow("pat_4194304, one full block")
        << pattern(4194304, 1, 0) << QStringLiteral("FtaXAk7ZP_YlMw0FA5Gt6ZzVy92t");
    QTest::newRow("pat_4194305") << pattern(4194305, 1, 0)
                                 << QStringLiteral("lvZaaqqoPggoRo61yE2jdqWTRxML");
    QTest::newRow("pat_10485760") << pattern(10485760, 1, 0)
                                  << QStringLiteral("lses1QB42AFdwbOIpfyl83Ve0c2g");
    // f9m is the same data that computesEtagOfFiles writes to disk, so the in-memory and file
    // paths must give the same etag.
    QTest::newRow("f9m") << pattern(9437307, 7, 3)
                         << QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr");
}

void TestProtocol::computesEtag()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, etag);
    QCOMPARE(etagOfData(data), etag);
    QiniuEtagHasher hasher;
    // The streaming hasher, fed in chunks that cross block edges at odd points, must match
    // etagOfData.
    feedInOddChunks(hasher, data);
    QCOMPARE(hasher.result(), etag);
}

void TestProtocol::computesEtagOfFiles()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString f9m = folder.filePath(QStringLiteral("f9m.bin"));
    const QString empty = folder.filePath(QStringLiteral("empty.bin"));
    QFile file(f9m);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(pattern(9437307, 7, 3)) == 9437307);
    file.close();
    // Opening for writing creates the file empty, and the temporary QFile closes it at the end of
    // the statement.
    QVERIFY(QFile(empty).open(QIODevice::WriteOnly));

    QCOMPARE(etagOfFile(f9m), QStringLiteral("lnMmz8-683tv9QFgOmbr-DQuwrKr"));
    // The empty file must give the same etag as the empty row of computesEtag_data.
    QCOMPARE(etagOfFile(empty), QStringLiteral("Fto5o-5ea0sNMlW_75VgGJCv2AcJ"));
    // A missing file and a directory both give no value rather than an etag.
    QVERIFY(!etagOfFile(folder.filePath(QStringLiteral("missing.bin"))));
    QVERIFY(!etagOfFile(folder.path()));
    // A caller that no longer waits gets nothing, not a hash of part of the file.
    QVERIFY(!etagOfFile(f9m, [] { return true; }));
}

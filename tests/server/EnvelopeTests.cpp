/*
 * Tests how the shared server reads a request's sealed data field. Every malformed, wrongly sealed
 * or non-object envelope must get the same 400 JSON refusal and leave the server working. Bodies
 * over the configured byte limit are refused whether sent with a length or chunked. A good
 * envelope is found among other form fields and accepted in any JSON whitespace layout. Bodies are
 * sealed with the service's public key, and replies are opened with the reply key.
 */
#include "TestServer.h"

#include "protocol/Base64Codec.h"
#include "protocol/Envelope.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// The one body expected for every refused request, whether the envelope is faulty or the body too
// large.
const QByteArray kRefusal = QByteArrayLiteral("{\"error\":\"invalid request\"}");

QByteArray sealed(const QByteArray &plain, const RsaPublicKey &key)
{
    // A failed seal yields empty bytes, so the row then tests an empty data value rather than
    // aborting the data function.
    return sealEnvelope(plain, key).value_or(QString()).toLatin1();
}

} // namespace

void TestServer::envelopeFaultsGetOneRefusal_data()
{
    QTest::addColumn<QByteArray>("body");

    const RsaPublicKey serviceKey = m_keys->service.publicKey();
    const QByteArray request = dictionaryToJson({{QStringLiteral("machineText"), randomMachine()}});
    const QByteArray good = sealed(request, serviceKey);
    // Base64 text never has a length of the form 4k+1, because one leftover character carries only
    // six bits; this checks that the sealed request is a well-formed length before rows derive
    // broken variants from it.
    QVERIFY(good.size() % 4 != 1);
    const auto other = RsaPrivateKey::generate(1024);
    QVERIFY(other);

    QTest::newRow("empty body") << QByteArray();
    QTest::newRow("no data field") << QByteArray("x=1&y=2");
    QTest::newRow("empty data") << QByteArray("data=");
    QTest::newRow("outside the alphabet") << QByteArray("data=@@@@");
    QTest::newRow("length 4k+1") << "data=" + good + good.left(1 + (4 - good.size() % 4) % 4);
    // %0A is a URL-encoded line feed placed after the first 64 characters.
    QTest::newRow("broken into lines") << "data=" + good.left(64) + "%0A" + good.mid(64);
    QTest::newRow("cipher cut short") << "data=" + good.left(good.size() - 4);
    // Sealed with a freshly generated key, which the service's private key cannot open.
    QTest::newRow("wrong key") << "data=" + sealed(request, other->publicKey());
    QTest::newRow("random block, bad padding")
        << "data=" + Base64Codec::urlSafeStringFromData(QByteArray(128, '\x5a'),
                                                        Base64Codec::Padding::Strip)
                         .toLatin1();
    QTest::newRow("not JSON") << "data=" + sealed("machineText=ABC", serviceKey);
    QTest::newRow("JSON array") << "data=" + sealed("[{\"machineText\":\"ABC\"}]", serviceKey);
    QTest::newRow("JSON text") << "data=" + sealed("\"ABC\"", serviceKey);
    QTest::newRow("JSON cut short")
        << "data=" + sealed(request.left(request.size() - 3), serviceKey);
}

void TestServer::envelopeFaultsGetOneRefusal()
{
    QFETCH(QByteArray, body);
    const HttpReply reply = m_shared->post(QStringLiteral("/api/getConfig.php"), body);
    // Status, body and content type must be identical for every fault row, so the reply tells a
    // sender nothing about which check failed.
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.body, kRefusal);
    QCOMPARE(reply.contentType, QByteArray("application/json"));

    // The server is still there and well.
    int code = -1;
    // A normal call afterwards must still return code 0.
    QVERIFY(
        replyCode(m_shared->call(QStringLiteral("/plumexInit.php"), commonParameters()), &code));
    QCOMPARE(code, 0);
}

void TestServer::oversizedBodiesAreRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<bool>("accepted");

    const QByteArray form = "application/x-www-form-urlencoded";
    const QByteArray envelope = m_shared->envelopeBody(commonParameters());
    const auto padded = [&](qsizetype total) {
        const QByteArray head = "pad=";
        // The result is exactly total bytes: for padded(12000) with an envelope of E bytes, 4 +
        // (12000 - 4 - 1 - E) + 1 + E = 12000, with the real envelope as the last field.
        return head + QByteArray(total - head.size() - 1 - envelope.size(), 'a') + '&' + envelope;
    };
    QTest::newRow("at the limit") << padded(12000) << form << false << true;
    QTest::newRow("a byte over") << padded(12001) << form << false << false;
    QTest::newRow("far over") << padded(300000) << form << false << false;
    // Over the limit with a non-form type, which must be refused the same way.
    QTest::newRow("over, other type")
        << padded(13000) << QByteArray("text/plain") << false << false;
    QTest::newRow("chunked, at the limit") << padded(12000) << form << true << true;
    QTest::newRow("chunked, over") << padded(12001) << form << true << false;
    QTest::newRow("chunked, far over") << padded(3000000) << form << true << false;
    // Only 2000 bytes, well under the limit, yet a multipart body is expected to be refused.
    QTest::newRow("multipart") << padded(2000) << QByteArray("multipart/form-data; boundary=x")
                               << false << false;
}

void TestServer::oversizedBodiesAreRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, chunked);
    QFETCH(bool, accepted);
    // Over the 8 KiB that the HTTP library would allow a form body of its own reading.
    auto server = startServer({{QStringLiteral("maxRequestBytes"), 12000}});
    QVERIFY(server);

    // The same bytes go either with a Content-Length header or as chunks, so the limit is tested
    // without a declared length as well.
    const HttpReply reply = server->post(QStringLiteral("/api/plumexInit.php"), body, contentType,
                                         chunked ? ServerProcess::Transfer::Chunked
                                                 : ServerProcess::Transfer::WithLength);
    if (accepted) {
        QCOMPARE(reply.status, 200);
    } else if (!(chunked && reply.status == 0)) { // a sender still sending may see only the close
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, kRefusal);
    }
    int code = -1;
    // Whatever happened to the large body, a normal call on the same server must still succeed
    // with code 0.
    QVERIFY(replyCode(server->call(QStringLiteral("/plumexInit.php"), commonParameters()), &code));
    QCOMPARE(code, 0);
    // The server process must exit with status 0.
    QCOMPARE(server->stop(), 0);
}

void TestServer::readsDataAnywhereAndAnyJsonLayout_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("indented, alone") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("compact, last field") << QByteArray("{\"soft_version\":\"1.0\",\"timestamp\":1}")
                                         << QByteArray("a=1&b=") << QByteArray();
    QTest::newRow("spread out, first field")
        << QByteArray(" \r\n{ \"timestamp\" :\t1 ,\n\n \"soft_version\"\n:\r\n\"1.0\" }\n ")
        << QByteArray() << QByteArray("&x=%7B%7D&data=ignored");
}

void TestServer::readsDataAnywhereAndAnyJsonLayout()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QByteArray body = m_shared->envelopeBody(commonParameters(QStringLiteral("1.0")));
    // A non-empty row replaces the default envelope with its own JSON text sealed as it stands,
    // whitespace included.
    if (!json.isEmpty())
        body = "data=" + sealed(json, m_keys->service.publicKey());
    // "a=1&b=" plus '&' puts the data field after an empty field, as in "a=1&b=&data=…".
    if (!before.isEmpty())
        body.prepend(before + '&');
    body += after;

    const HttpReply http = m_shared->post(QStringLiteral("/api/plumexInit.php"), body);
    QCOMPARE(http.status, 200);
    // The 200 reply is itself sealed, and is opened with the test's reply key before its fields
    // are read.
    const auto reply = rsaDecrypt(QJsonDocument::fromJson(http.body).object(), m_keys->reply);
    QVERIFY(reply && reply->isObject());
    const QJsonObject data = reply->toObject().value(QLatin1StringView("data")).toObject();
    QCOMPARE(data.value(QLatin1StringView("status")).toString(), u"0"_qs); // 1.0 < 1.10.0
}

/*
 * Checks the sealed envelope: parameters become indented JSON, sealEnvelope encrypts JSON with an
 * RSA public key into url-safe text, and openEnvelope and rsaDecrypt turn it back with the
 * matching private key. Envelope length grows by one cipher block for each 117 bytes of JSON.
 * rsaDecrypt reads only the body's "data" string and must refuse any body whose shape, text, key
 * or plaintext is wrong. The tests use three key members of TestProtocol: one for requests to the
 * service, one for its replies, and one unrelated key.
 */
#include "TestProtocol.h"

#include "protocol/Base64Codec.h"
#include "protocol/Envelope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// A JSON object of exactly `length` bytes: {"p":"xxx..."}.
QByteArray jsonOfLength(int length)
{
    // The prefix {"p":" is 6 bytes and the closing "} is 2, hence length - 8; for example, 117
    // gives 109 'x'. Every row passes 117 or more.
    return "{\"p\":\"" + QByteArray(length - 8, 'x') + "\"}";
}

bool onlyUrlSafeCharacters(const QString &text)
{
    // The pattern is anchored and allows no '=', so a match also shows that the envelope carries
    // no padding.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]*$"));
    return pattern.match(text).hasMatch();
}

// A reply the service could send: three cipher blocks, so its envelope is 512 characters.
QJsonObject sampleReply()
{
    // The message is non-ASCII, so the sealed JSON holds multi-byte UTF-8.
    return QJsonObject{
        {QStringLiteral("code"), 0},
        {QStringLiteral("msg"), QStringLiteral("成功")},
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("note"), QString(200, u'n')}}}};
}

} // namespace

void TestProtocol::writesIndentedJson()
{
    const QVariantMap parameters{{QStringLiteral("udid"), QStringLiteral("A1")},
                                 {QStringLiteral("version"), 3}};
    // QVariantMap orders its keys, so "udid" comes before "version". The expected bytes use a
    // four-space indent and end with a newline.
    QCOMPARE(dictionaryToJson(parameters),
             QByteArray("{\n    \"udid\": \"A1\",\n    \"version\": 3\n}\n"));
}

// The 117 and 118 rows show that a block carries at most 117 bytes of JSON. The length is
// consistent with 128-byte cipher blocks written as unpadded url-safe text: 128 bytes give 171
// characters, 256 give 342, 384 give 512 and 512 give 683.
void TestProtocol::envelopeLengthFollowsBlockCount_data()
{
    QTest::addColumn<int>("jsonLength");
    QTest::addColumn<int>("envelopeLength");
    QTest::newRow("117 bytes, one block") << 117 << 171;
    QTest::newRow("118 bytes, two blocks") << 118 << 342;
    QTest::newRow("234 bytes, two blocks") << 234 << 342;
    QTest::newRow("235 bytes, three blocks") << 235 << 512;
    QTest::newRow("351 bytes, three blocks") << 351 << 512;
    QTest::newRow("352 bytes, four blocks") << 352 << 683;
}

void TestProtocol::envelopeLengthFollowsBlockCount()
{
    QFETCH(int, jsonLength);
    QFETCH(int, envelopeLength);
    const QByteArray json = jsonOfLength(jsonLength);
    QCOMPARE(json.size(), jsonLength);

    // The round trip compares openEnvelope's output with the exact input, so nothing may be added
    // to or trimmed from the JSON.
    const auto sealed = sealEnvelope(json, m_serviceKey->publicKey());
    QVERIFY(sealed);
    QCOMPARE(sealed->size(), envelopeLength);
    QVERIFY(onlyUrlSafeCharacters(*sealed));
    QCOMPARE(openEnvelope(*sealed, *m_serviceKey), json);
}

void TestProtocol::rsaEncryptionCarriesOnlyData()
{
    const QVariantMap parameters{{QStringLiteral("udid"), QStringLiteral("0123456789ABCDEF")},
                                 {QStringLiteral("appName"), QStringLiteral("测试应用")},
                                 {QStringLiteral("count"), 7}};
    // The form must carry the ciphertext under "data" alone, with the parameters nowhere in plain
    // form.
    const auto form = rsaEncryption(parameters, m_serviceKey->publicKey());
    QVERIFY(form);
    QCOMPARE(form->keys(), QStringList{QStringLiteral("data")});
    const QString data = form->value(QStringLiteral("data")).toString();
    QVERIFY(onlyUrlSafeCharacters(data));

    const auto plain = openEnvelope(data, *m_serviceKey);
    QVERIFY(plain);
    // The sealed plaintext is byte for byte what dictionaryToJson writes, and parsing it gives
    // back the same map, including the non-ASCII app name.
    QCOMPARE(*plain, dictionaryToJson(parameters));
    QCOMPARE(QJsonDocument::fromJson(*plain).object().toVariantMap(), parameters);
}

void TestProtocol::rsaDecryptOpensReply()
{
    const QJsonObject reply = sampleReply();
    const auto sealed = sealEnvelope(QJsonDocument(reply).toJson(), m_replyKey->publicKey());
    QVERIFY(sealed);
    QCOMPARE(sealed->size(), 512);
    // The extra "ignored" member shows that other members of the body are passed over.
    const QJsonObject body{{QStringLiteral("data"), *sealed}, {QStringLiteral("ignored"), 1}};
    QCOMPARE(rsaDecrypt(body, *m_replyKey), QJsonValue(reply));
}

void TestProtocol::rsaDecryptRefuses_data()
{
    QTest::addColumn<QJsonValue>("body");
    const auto publicHalf = m_replyKey->publicKey();
    const QByteArray replyJson = QJsonDocument(sampleReply()).toJson();
    const QString data = *sealEnvelope(replyJson, publicHalf);
    QCOMPARE(data.size() % 4, 0); // so one more character leaves 4k + 1
    // The line-split copy has 64-character lines, each ending in '\n', which the decoder must
    // refuse as it refuses any whitespace.
    QString broken;
    for (qsizetype i = 0; i < data.size(); i += 64)
        broken += data.mid(i, 64) + u'\n';
    // The raw cipher is 384 bytes, so cipher.left(256) keeps the first two blocks.
    const QByteArray cipher = *Base64Codec::dataFromUrlSafeString(data);
    const auto asBody = [](const QString &text) {
        return QJsonObject{{QStringLiteral("data"), text}};
    };

    // A body must be an object whose "data" is a non-empty string; the first six rows break that
    // shape.
    QTest::newRow("array body") << QJsonValue(QJsonArray{data});
    QTest::newRow("text body") << QJsonValue(data);
    QTest::newRow("data missing") << QJsonValue(QJsonObject{{QStringLiteral("code"), 0}});
    QTest::newRow("data empty") << QJsonValue(asBody(QString()));
    QTest::newRow("data a number") << QJsonValue(QJsonObject{{QStringLiteral("data"), 5}});
    QTest::newRow("data an object")
        << QJsonValue(QJsonObject{{QStringLiteral("data"), sampleReply()}});
    // 513 characters leave remainder 1, a length no url-safe text can have.
    QTest::newRow("length 4k+1") << QJsonValue(asBody(data + u'A'));
    QTest::newRow("broken into lines") << QJsonValue(asBody(broken));
    QTest::newRow("space inside") << QJsonValue(asBody(data.left(100) + u' ' + data.mid(100)));
    // 508 characters decode to 381 bytes, which is not a whole number of blocks.
    QTest::newRow("truncated") << QJsonValue(asBody(data.chopped(4)));
    // Two whole blocks decode without error, so this refusal must come from decrypting, not from
    // the text.
    QTest::newRow("last block missing") << QJsonValue(
        asBody(Base64Codec::urlSafeStringFromData(cipher.left(256), Base64Codec::Padding::Strip)));
    QTest::newRow("sealed for another key")
        << QJsonValue(asBody(*sealEnvelope(replyJson, m_otherKey->publicKey())));
    // This plaintext decrypts with the right key but is not JSON, so parsing is what refuses it.
    QTest::newRow("plaintext not JSON")
        << QJsonValue(asBody(*sealEnvelope("code=0&msg=ok", publicHalf)));
}

void TestProtocol::rsaDecryptRefuses()
{
    QFETCH(QJsonValue, body);
    // Every row must give an empty result; none may partly succeed.
    QVERIFY(!rsaDecrypt(body, *m_replyKey));
}

/*
 * Checks Base64Codec's standard and url-safe forms. Table rows pin exact encodings and list which
 * texts each decoder refuses, and a random round trip covers every length from 0 to 40 bytes. The
 * standard decoder is strict: it needs full '=' padding and accepts only the standard alphabet.
 * The url-safe decoder accepts text with or without padding but rejects any length that leaves one
 * character over a multiple of four. Each _data slot feeds the slot of the same name through its
 * QFETCH columns.
 */
#include "TestProtocol.h"

#include "protocol/Base64Codec.h"

#include <QRandomGenerator>
#include <QTest>

using Padding = Base64Codec::Padding;

// The pad count follows the input length: "f" is one byte and gets two '=', "fo" gets one, and
// "foo" fills a whole group and gets none. The bytes 0xfb 0xff begin with the 6-bit values 62 and
// 63, which the standard alphabet writes as '+' and '/'.
void TestProtocol::encodesStandardBase64_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("two pad") << QByteArray("f") << QStringLiteral("Zg==");
    QTest::newRow("one pad") << QByteArray("fo") << QStringLiteral("Zm8=");
    QTest::newRow("no pad") << QByteArray("foo") << QStringLiteral("Zm9v");
    QTest::newRow("plus and slash") << QByteArray("\xfb\xff", 2) << QStringLiteral("+/8=");
    // Long input stays on one line (no MIME line breaks at 76 characters).
    QTest::newRow("long") << QByteArray(60, '\0') << QString(80, u'A');
}

void TestProtocol::encodesStandardBase64()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QCOMPARE(Base64Codec::base64StringFromData(data), text);
}

// Rows marked invalid carry an empty data value that is never compared. Together they require a
// length that is a multiple of four, at most two '=' and only at the end, no whitespace anywhere,
// no url-safe '-' or '_', and no character outside the alphabet, including Latin-1 letters.
void TestProtocol::decodesBase64Strictly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QString() << true << QByteArray();
    QTest::newRow("padded 2") << QStringLiteral("Zg==") << true << QByteArray("f");
    QTest::newRow("padded 1") << QStringLiteral("Zm8=") << true << QByteArray("fo");
    QTest::newRow("no padding needed")
        << QStringLiteral("Zm9vYmFy") << true << QByteArray("foobar");
    QTest::newRow("plus and slash") << QStringLiteral("+/8=") << true << QByteArray("\xfb\xff", 2);

    QTest::newRow("padding missing") << QStringLiteral("Zg") << false << QByteArray();
    QTest::newRow("padding short") << QStringLiteral("Zg=") << false << QByteArray();
    QTest::newRow("three pads") << QStringLiteral("Z===") << false << QByteArray();
    QTest::newRow("only pads") << QStringLiteral("====") << false << QByteArray();
    QTest::newRow("pad inside") << QStringLiteral("Zg==Zg==") << false << QByteArray();
    QTest::newRow("pad first") << QStringLiteral("=Zg=") << false << QByteArray();
    QTest::newRow("line feed") << QStringLiteral("Zm9v\nYmFy") << false << QByteArray();
    QTest::newRow("trailing line feed") << QStringLiteral("Zm9vYmF\n") << false << QByteArray();
    QTest::newRow("carriage return") << QStringLiteral("Zm9\r") << false << QByteArray();
    QTest::newRow("space") << QStringLiteral("Zm 9") << false << QByteArray();
    QTest::newRow("url-safe minus") << QStringLiteral("-_8=") << false << QByteArray();
    QTest::newRow("url-safe underscore") << QStringLiteral("_w==") << false << QByteArray();
    QTest::newRow("beyond latin-1")
        << (QStringLiteral("Zm9") + QChar(0x0100)) << false << QByteArray();
    QTest::newRow("latin-1 letter") << QStringLiteral("Zm9\u00e9") << false << QByteArray();
}

void TestProtocol::decodesBase64Strictly()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, data);
    // The result is optional; a refusal is an empty optional, and only valid rows go on to compare
    // the payload.
    const auto decoded = Base64Codec::dataFromBase64String(text);
    QCOMPARE(decoded.has_value(), valid);
    if (valid)
        QCOMPARE(*decoded, data);
}

// Strip removes only the trailing '='. The alphabet change shows only where '+' or '/' would
// appear, so "f" reads "Zg==" in both alphabets.
void TestProtocol::encodesUrlSafeForms()
{
    const QByteArray data("\xfb\xff", 2);
    QCOMPARE(Base64Codec::urlSafeStringFromData(data, Padding::Keep), QStringLiteral("-_8="));
    QCOMPARE(Base64Codec::urlSafeStringFromData(data, Padding::Strip), QStringLiteral("-_8"));
    QCOMPARE(Base64Codec::urlSafeStringFromData("f", Padding::Keep), QStringLiteral("Zg=="));
    QCOMPARE(Base64Codec::urlSafeStringFromData("f", Padding::Strip), QStringLiteral("Zg"));
    QCOMPARE(Base64Codec::urlSafeStringFromData("foo", Padding::Strip), QStringLiteral("Zm9v"));
}

// Validity depends on length mod 4. A remainder of 2 or 3 decodes to 1 or 2 bytes and 0 is whole
// groups, but a remainder of 1 is refused because one character holds only 6 bits. The
// 16-character padded row shows that '=' is also accepted. A percent escape is not unescaped, so
// it fails as an unknown character.
void TestProtocol::decodesUrlSafeForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("remainder 2") << QStringLiteral("Zg") << true << QByteArray("f");
    QTest::newRow("remainder 3") << QStringLiteral("-_8") << true << QByteArray("\xfb\xff", 2);
    QTest::newRow("remainder 0") << QStringLiteral("Zm9v") << true << QByteArray("foo");
    QTest::newRow("padded as Qiniu sends")
        << QStringLiteral("-_8=") << true << QByteArray("\xfb\xff", 2);
    QTest::newRow("padded two") << QStringLiteral("ZGVtby1idWNrZXQ=") << true
                                << QByteArray("demo-bucket");
    QTest::newRow("remainder 1") << QStringLiteral("Zm9vY") << false << QByteArray();
    QTest::newRow("single character") << QStringLiteral("Z") << false << QByteArray();
    QTest::newRow("line break") << QStringLiteral("Zm9v\nYmFy") << false << QByteArray();
    QTest::newRow("space") << QStringLiteral("Zm 9v") << false << QByteArray();
    QTest::newRow("percent escape") << QStringLiteral("Zg%3D%3D") << false << QByteArray();
}

void TestProtocol::decodesUrlSafeForms()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, data);
    const auto decoded = Base64Codec::dataFromUrlSafeString(text);
    QCOMPARE(decoded.has_value(), valid);
    if (valid)
        QCOMPARE(*decoded, data);
}

// Lengths 0 to 40 cover each remainder mod 3 many times. The bytes are random, so a failing case
// may not repeat on the next run. For example, length 4 leaves remainder 1 and gets "==" with Keep
// but no '=' with Strip, which is what the '=' check below expects.
void TestProtocol::base64RoundTrips()
{
    auto *random = QRandomGenerator::global();
    for (int length = 0; length <= 40; ++length) {
        QByteArray data(length, Qt::Uninitialized);
        for (char &c : data)
            c = static_cast<char>(random->bounded(256));
        QCOMPARE(Base64Codec::dataFromBase64String(Base64Codec::base64StringFromData(data)), data);
        for (const Padding padding : {Padding::Keep, Padding::Strip}) {
            const QString text = Base64Codec::urlSafeStringFromData(data, padding);
            QVERIFY(!text.contains(u'+') && !text.contains(u'/'));
            QCOMPARE(text.contains(u'='), padding == Padding::Keep && length % 3 != 0);
            QCOMPARE(Base64Codec::dataFromUrlSafeString(text), data);
        }
    }
}

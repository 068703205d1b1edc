#include "TestProtocol.h"

#include "protocol/RsaCryptor.h"
#include "protocol/RsaKeyLoader.h"

#include <QRandomGenerator>
#include <QTest>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>

namespace {

// The Base64 body of a PEM text: marker lines and line feeds removed.
QString bareBody(const QString &pem)
{
    QStringList lines = pem.split(u'\n', Qt::SkipEmptyParts);
    lines.removeFirst();
    lines.removeLast();
    return lines.join(QString());
}

QString relabel(const QString &pem, const QString &label)
{
    return QStringLiteral("-----BEGIN %1-----\n%2\n-----END %1-----\n").arg(label, bareBody(pem));
}

// PEM written by OpenSSL directly, for key kinds the loader must refuse.
QString pemFrom(int (*write)(BIO *, const EVP_PKEY *), const EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    write(bio, key);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QString text = QString::fromLatin1(data, length);
    BIO_free(bio);
    return text;
}

int writePkcs8(BIO *bio, const EVP_PKEY *key)
{
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
}

// "RSA PUBLIC KEY": the PKCS#1 RSAPublicKey structure, not SubjectPublicKeyInfo.
QString pkcs1PublicPem(const RsaPrivateKey &key)
{
    OSSL_ENCODER_CTX *context = OSSL_ENCODER_CTX_new_for_pkey(
        key.handle(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    unsigned char *data = nullptr;
    size_t length = 0;
    OSSL_ENCODER_to_data(context, &data, &length);
    OSSL_ENCODER_CTX_free(context);
    const QString text =
        QString::fromLatin1(reinterpret_cast<const char *>(data), static_cast<qsizetype>(length));
    OPENSSL_free(data);
    return text;
}

QString ecPublicKeyPem()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    const QString pem = pemFrom(&PEM_write_bio_PUBKEY, key);
    EVP_PKEY_free(key);
    return pem;
}

QByteArray randomBytes(qsizetype length)
{
    QByteArray data(length, Qt::Uninitialized);
    for (char &c : data)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return data;
}

} // namespace

void TestProtocol::loadsPublicKey_data()
{
    QTest::addColumn<QString>("pem");
    QTest::addColumn<bool>("loads");
    const QString pem = m_serviceKey->publicKey().toSpkiPem();
    const QString body = bareBody(pem);
    QString crlf = pem;
    crlf.replace(u'\n', QStringLiteral("\r\n"));

    QTest::newRow("multi-line") << pem << true;
    QTest::newRow("one line") << QString(pem).remove(u'\n') << true;
    QTest::newRow("bare body") << body << true;
    QTest::newRow("bare body with line feeds") << QString(pem).section(u'\n', 1, -3) << true;
    QTest::newRow("carriage returns") << crlf << false;
    QTest::newRow("opening only") << QString(pem).section(u'\n', 0, -3) << false;
    QTest::newRow("closing only") << QString(pem).section(u'\n', 1) << false;
    QTest::newRow("RSA PUBLIC KEY label")
        << relabel(pem, QStringLiteral("RSA PUBLIC KEY")) << false;
    QTest::newRow("PRIVATE KEY label") << relabel(pem, QStringLiteral("PRIVATE KEY")) << false;
    QTest::newRow("PKCS#1 public structure, bare")
        << bareBody(pkcs1PublicPem(*m_serviceKey)) << false;
    QTest::newRow("mixed labels")
        << QStringLiteral("-----BEGIN PUBLIC KEY-----%1-----END RSA PUBLIC KEY-----").arg(body)
        << false;
    QTest::newRow("private key text") << m_serviceKey->toPkcs1Pem() << false;
    QTest::newRow("not an RSA key") << ecPublicKeyPem() << false;
    QTest::newRow("body cut short") << body.left(body.size() - 8) << false;
    QTest::newRow("valid Base64, not a key") << QStringLiteral("AAAAAAAA") << false;
    QTest::newRow("garbage") << QStringLiteral("hello, key") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestProtocol::loadsPublicKey()
{
    QFETCH(QString, pem);
    QFETCH(bool, loads);
    const auto key = RsaKeyLoader().loadX509PEMPublicKey(pem);
    QCOMPARE(key.has_value(), loads);
    if (loads)
        QCOMPARE(key->toSpkiPem(), m_serviceKey->publicKey().toSpkiPem());
}

void TestProtocol::loadsPrivateKey_data()
{
    QTest::addColumn<QString>("pem");
    QTest::addColumn<bool>("loads");
    const QString pem = m_replyKey->toPkcs1Pem();
    const QString body = bareBody(pem);
    QString crlf = pem;
    crlf.replace(u'\n', QStringLiteral("\r\n"));

    QTest::newRow("multi-line") << pem << true;
    QTest::newRow("one line") << QString(pem).remove(u'\n') << true;
    QTest::newRow("bare body") << body << true;
    QTest::newRow("carriage returns") << crlf << false;
    QTest::newRow("opening only") << QString(pem).section(u'\n', 0, -3) << false;
    QTest::newRow("closing only") << QString(pem).section(u'\n', 1) << false;
    QTest::newRow("PRIVATE KEY label") << relabel(pem, QStringLiteral("PRIVATE KEY")) << false;
    QTest::newRow("PUBLIC KEY label") << relabel(pem, QStringLiteral("PUBLIC KEY")) << false;
    QTest::newRow("PKCS#8 structure, bare")
        << bareBody(pemFrom(&writePkcs8, m_replyKey->handle())) << false;
    QTest::newRow("public key text") << m_replyKey->publicKey().toSpkiPem() << false;
    QTest::newRow("public key body, bare")
        << bareBody(m_replyKey->publicKey().toSpkiPem()) << false;
    QTest::newRow("garbage") << QStringLiteral("-----BEGIN RSA PRIVATE KEY-----oops"
                                               "-----END RSA PRIVATE KEY-----")
                             << false;
}

void TestProtocol::loadsPrivateKey()
{
    QFETCH(QString, pem);
    QFETCH(bool, loads);
    const auto key = RsaKeyLoader().loadRSAPEMPrivateKey(pem);
    QCOMPARE(key.has_value(), loads);
    if (!loads)
        return;
    // The loaded key opens what the original public half sealed.
    const QByteArray plain("reply key check");
    const auto cipher = RsaCryptor::encryptData(plain, m_replyKey->publicKey(), nullptr);
    QVERIFY(cipher);
    QCOMPARE(RsaCryptor::decryptData(*cipher, *key, nullptr), plain);
}

void TestProtocol::generatedKeysExportDeployableOneLinePem()
{
    const QString publicPem = m_serviceKey->publicKey().toSpkiPem();
    QVERIFY(publicPem.startsWith(QStringLiteral("-----BEGIN PUBLIC KEY-----\n")));
    QVERIFY(publicPem.endsWith(QStringLiteral("-----END PUBLIC KEY-----\n")));
    // A 1024-bit public key run together on one line is 266 characters, as deployed.
    QCOMPARE(QString(publicPem).remove(u'\n').size(), 266);

    const QString privatePem = m_serviceKey->toPkcs1Pem();
    QVERIFY(privatePem.startsWith(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\n")));
    QVERIFY(privatePem.endsWith(QStringLiteral("-----END RSA PRIVATE KEY-----\n")));
    // The public half carries no private material.
    QVERIFY(!RsaKeyLoader().loadRSAPEMPrivateKey(relabel(publicPem, "RSA PRIVATE KEY")));
}

void TestProtocol::roundTripsAnyLength_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("length");
    for (const int length : {0, 1, 116, 117, 118, 234, 235, 1000})
        QTest::addRow("1024-bit, %d bytes", length) << 1024 << length;
    for (const int length : {1, 245, 246, 491, 5000})
        QTest::addRow("2048-bit, %d bytes", length) << 2048 << length;
}

void TestProtocol::roundTripsAnyLength()
{
    QFETCH(int, bits);
    QFETCH(int, length);
    const RsaPrivateKey &key = bits == 1024 ? *m_serviceKey : *m_strongKey;
    const int block = bits / 8;
    const int piece = block - RsaCryptor::kPaddingOverhead;
    const QByteArray plain = randomBytes(length);

    QString error;
    const auto cipher = RsaCryptor::encryptData(plain, key.publicKey(), &error);
    QVERIFY2(cipher, qPrintable(error));
    QCOMPARE(cipher->size(), block * ((length + piece - 1) / piece));
    const auto decrypted = RsaCryptor::decryptData(*cipher, key, &error);
    QVERIFY2(decrypted, qPrintable(error));
    QCOMPARE(*decrypted, plain);
}

void TestProtocol::refusesUndecryptableCipher_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<bool>("wrongKey");
    QTest::addColumn<QByteArray>("original");
    const QByteArray plain = randomBytes(300);
    const QByteArray cipher = *RsaCryptor::encryptData(plain, m_serviceKey->publicKey(), nullptr);
    QByteArray corrupted = cipher;
    corrupted[200] = static_cast<char>(corrupted[200] ^ 0x5a);

    QTest::newRow("one byte short") << cipher.chopped(1) << false << plain;
    QTest::newRow("one byte over") << cipher + 'x' << false << plain;
    QTest::newRow("half a block") << cipher.left(64) << false << plain;
    QTest::newRow("corrupted second block") << corrupted << false << plain;
    QTest::newRow("all zero block") << QByteArray(128, '\0') << false << plain;
    QTest::newRow("other key") << cipher << true << plain;
}

void TestProtocol::refusesUndecryptableCipher()
{
    QFETCH(QByteArray, cipher);
    QFETCH(bool, wrongKey);
    QFETCH(QByteArray, original);
    QString error;
    const auto plain =
        RsaCryptor::decryptData(cipher, wrongKey ? *m_otherKey : *m_serviceKey, &error);
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
    // Implicit rejection (OpenSSL 3.2+) answers a bad block with random bytes, not an error.
    if (plain) {
        QVERIFY(*plain != original);
        return;
    }
#else
    Q_UNUSED(original);
#endif
    QVERIFY(!plain);
    QVERIFY(!error.isEmpty());
}

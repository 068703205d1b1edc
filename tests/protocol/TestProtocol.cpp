#include "TestProtocol.h"

#include <QTest>

void TestProtocol::initTestCase()
{
    m_serviceKey = RsaPrivateKey::generate(1024);
    m_replyKey = RsaPrivateKey::generate(1024);
    m_otherKey = RsaPrivateKey::generate(1024);
    m_strongKey = RsaPrivateKey::generate(2048);
    QVERIFY(m_serviceKey && m_replyKey && m_otherKey && m_strongKey);
    QCOMPARE(m_serviceKey->modulusBytes(), 128);
    QCOMPARE(m_strongKey->modulusBytes(), 256);
    QVERIFY(!RsaPrivateKey::generate(0));
}

QTEST_GUILESS_MAIN(TestProtocol)

/*
 * Tests how the machine identifier is chosen: a firmware product UUID first, else an identifier
 * derived from the machine-id file, else a random one stored in a config file. Each data-driven
 * row builds its source files in a fresh temporary folder, so the host's own files are not read.
 * Other tests compare the derivation with systemd-id128, read the real machine twice, and parse
 * ioreg text. Each identifier from machineIdentifierFrom or machineIdentifier is checked to be 32
 * upper-case hex digits.
 */
#include "TestService.h"

#include "service/MachineId.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

bool isMachineId(const QString &text)
{
    // Upper case only and no hyphens, so a lower-case hyphenated source must be normalised before
    // it passes.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{32}$"));
    return pattern.match(text).hasMatch();
}

// Sources inside `folder`; a null content leaves that file out.
MachineIdSources sourcesIn(const QTemporaryDir &folder, const QByteArray &productUuid,
                           const QByteArray &machineId)
{
    // The stored-id path is under a config/plumex subfolder that is not made here, so the code
    // under test has to create it when it stores an identifier.
    const MachineIdSources sources{folder.filePath(QStringLiteral("product_uuid")),
                                   folder.filePath(QStringLiteral("machine-id")),
                                   folder.filePath(QStringLiteral("config/plumex/machine-id"))};
    const auto place = [](const QString &path, const QByteArray &content) {
        QFile file(path);
        // A null content writes nothing, while an empty non-null one creates an empty file; the
        // empty machine id row relies on this difference.
        if (!content.isNull() && file.open(QIODevice::WriteOnly))
            file.write(content);
    };
    place(sources.productUuidPath, productUuid);
    place(sources.machineIdPath, machineId);
    return sources;
}

QByteArray fileText(const QString &path)
{
    QFile file(path);
    // Trimmed so that a trailing newline in the stored file does not upset the comparison; an
    // absent or unreadable file gives an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// `ioreg -rd1 -c IOPlatformExpertDevice` as a Mac prints it, with the given UUID line.
QString ioregOutput(const QString &uuidLine)
{
    return QStringLiteral(
               "+-o Mac-BE088AF8C5EB4FA2  <class IOPlatformExpertDevice, id "
               "0x100000112, registered, matched, active, busy 0 (164 ms), retain 32>\n"
               "    {\n"
               "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is "
               "not serializable\"\n"
               "      \"IOPlatformSerialNumber\" = \"C02ZK1PJMD6T\"\n"
               "      \"model\" = <\"MacBookPro16,1\">\n") +
           uuidLine +
           QStringLiteral("\n      \"serial-number\" = <4330325a4b31504a4d443654000000000000>\n"
                          "    }\n");
}

} // namespace

void TestService::machineIdFollowsSourceOrder_data()
{
    QTest::addColumn<QByteArray>("productUuid"); // null: no such file
    QTest::addColumn<QByteArray>("machineId");
    QTest::addColumn<QString>("expected"); // empty: the stored random identifier

    const QByteArray machineId("0123456789abcdef0123456789abcdef\n");
    // HMAC-SHA256(key = the id's 16 bytes, message = Plumex's application id), first 16 bytes,
    // version 4 and variant bits set: computed independently with Python's hmac module.
    const QString derived = QStringLiteral("848D86263BF54D9BA7E4BFB8ED481915");

    QTest::newRow("firmware uuid, hyphens, lower case")
        << QByteArray("4c4c4544-0042-3510-8052-b4c04f4b4d32\n") << machineId
        << QStringLiteral("4C4C4544004235108052B4C04F4B4D32");
    QTest::newRow("no firmware uuid: derived from the machine id")
        << QByteArray() << machineId << derived;
    // An all-zero or all-F UUID counts as no firmware UUID, so the identifier is derived from the
    // machine id instead.
    QTest::newRow("firmware says none (zeros)")
        << QByteArray("00000000-0000-0000-0000-000000000000\n") << machineId << derived;
    QTest::newRow("firmware says none (Fs)")
        << QByteArray("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n") << machineId << derived;
    // A UUID cut short is not accepted and falls through to the derivation.
    QTest::newRow("firmware uuid cut short")
        << QByteArray("4c4c4544-0042-3510") << machineId << derived;
    // When neither source gives an identifier, expected is empty, and the random stored identifier
    // is checked instead.
    QTest::newRow("machine id not yet made")
        << QByteArray() << QByteArray("uninitialized\n") << QString();
    QTest::newRow("empty machine id (container)") << QByteArray() << QByteArray("") << QString();
    QTest::newRow("neither") << QByteArray() << QByteArray() << QString();
}

void TestService::machineIdFollowsSourceOrder()
{
    QFETCH(QByteArray, productUuid);
    QFETCH(QByteArray, machineId);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const MachineIdSources sources = sourcesIn(folder, productUuid, machineId);

    const QString id = machineIdentifierFrom(sources);
    QVERIFY2(isMachineId(id), qPrintable(id));
    // An identifier taken from firmware or derived must not create the stored file; a random one
    // must be stored and must equal the value returned.
    if (!expected.isEmpty()) {
        QCOMPARE(id, expected);
        QVERIFY(!QFile::exists(sources.storedIdPath));
    } else {
        QCOMPARE(QString::fromLatin1(fileText(sources.storedIdPath)), id);
    }
}

void TestService::storedMachineIdIsMadeOnceAndReused()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // With no product UUID and no machine-id file, only the random stored path applies.
    const MachineIdSources sources = sourcesIn(folder, QByteArray(), QByteArray());

    const QString first = machineIdentifierFrom(sources);
    QVERIFY(isMachineId(first));
    // The second call reads the stored file back instead of making a new identifier.
    QCOMPARE(machineIdentifierFrom(sources), first);

    // A damaged file is replaced by a fresh identifier, which is then kept.
    QFile damaged(sources.storedIdPath);
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Four characters are not a valid identifier, so the next call must replace the file.
    damaged.write("0123");
    damaged.close();
    const QString second = machineIdentifierFrom(sources);
    QVERIFY(isMachineId(second));
    QVERIFY(second != first);
    QCOMPARE(machineIdentifierFrom(sources), second);

    // Two random identifiers made apart differ.
    QTemporaryDir other;
    QVERIFY(other.isValid());
    // The other folder has no stored file, so a fresh random identifier is made there.
    QVERIFY(machineIdentifierFrom(sourcesIn(other, QByteArray(), QByteArray())) != second);
}

void TestService::machineIdDerivationMatchesSystemd()
{
    const QByteArray machineId = fileText(QStringLiteral("/etc/machine-id"));
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-id128"));
    // Skipped on hosts without a machine id or the systemd tool to compare against.
    if (machineId.isEmpty() || tool.isEmpty())
        QSKIP("needs /etc/machine-id and systemd-id128");
    QProcess process;
    // systemd-id128 prints the machine id hashed for the given application id; its output is
    // upper-cased before the comparison below.
    process.start(tool,
                  {QStringLiteral("machine-id"),
                   QStringLiteral("--app-specific=") + QString::fromLatin1(kPlumexApplicationId)});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString fromSystemd = QString::fromLatin1(process.readAllStandardOutput().trimmed());

    const auto ours = appSpecificMachineId(machineId);
    QVERIFY(ours);
    QCOMPARE(*ours, fromSystemd.toUpper());
    QVERIFY(*ours != QString::fromLatin1(machineId).toUpper()); // the raw id never leaves

    // Text that is not hex and the hyphenated UUID form are both refused.
    QVERIFY(!appSpecificMachineId("not a machine id"));
    QVERIFY(!appSpecificMachineId("01234567-89ab-cdef-0123-456789abcdef"));
}

void TestService::hardwareUuidIsStable()
{
    // Reads the real machine, so the value depends on the host; the test checks only its form and
    // that a second call gives the same value.
    const QString id = machineIdentifier();
    QVERIFY2(isMachineId(id), qPrintable(id));
    QCOMPARE(machineIdentifier(), id);
}

void TestService::readsIoregOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("expected");

    QTest::newRow("as ioreg prints it")
        << ioregOutput(QStringLiteral(
               "      \"IOPlatformUUID\" = \"1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D\""))
        << QStringLiteral("1A2B3C4D5E6F4A8B9C0D1E2F3A4B5C6D");
    QTest::newRow("letter case kept")
        << ioregOutput(QStringLiteral(
               "      \"IOPlatformUUID\" = \"1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d\""))
        << QStringLiteral("1a2b3c4d5e6f4a8b9c0d1e2f3a4b5c6d");
    // A missing UUID line, empty output, text ending after the key, and a value cut short all give
    // an empty result.
    QTest::newRow("no uuid line") << ioregOutput(QString()) << QString();
    QTest::newRow("no output") << QString() << QString();
    QTest::newRow("ends after the word") << QStringLiteral("\"IOPlatformUUID") << QString();
    QTest::newRow("value cut short")
        << QStringLiteral("\"IOPlatformUUID\" = \"1A2B3C4D-5E6F") << QString();
    // Without the spaces around "=" that ioreg prints, the parser finds no UUID.
    QTest::newRow("other spacing")
        << ioregOutput(
               QStringLiteral("      \"IOPlatformUUID\"=\"1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D\""))
        << QString();
}

void TestService::readsIoregOutput()
{
    QFETCH(QString, output);
    QFETCH(QString, expected);
    QCOMPARE(uuidFromIoregOutput(output), expected);
}

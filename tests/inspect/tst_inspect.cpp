#include "inspect/InfoPlist.h"
#include "inspect/PackageReader.h"
#include "inspect/SafeFiles.h"

#include "PackageFixture.h"
#include "PreflightFixtures.h"
#include "TestPaths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using App = PackageFixture::App;
using PlistFormat = PackageFixture::PlistFormat;
using Failure = PackageReadResult::Failure;
using ProfileState = PackageIdentity::ProfileState;

Q_DECLARE_METATYPE(PackageReadResult::Failure)
Q_DECLARE_METATYPE(PackageFixture::PlistFormat)
Q_DECLARE_METATYPE(PackageFixture::App)
Q_DECLARE_METATYPE(PackageIdentity::ProfileState)

namespace {

// A binary property list of depth arrays, each holding the next: small enough for the size cap,
// deep enough to overflow the stack of a recursive parser.
QByteArray deeplyNestedBinaryPlist(quint32 depth)
{
    const auto bigEndian = [](QByteArray &out, quint64 value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out.append(char((value >> shift) & 0xFF));
    };
    QByteArray out("bplist00");
    QList<quint32> offsets;
    for (quint32 object = 0; object < depth; ++object) {
        offsets.append(quint32(out.size()));
        if (object + 1 == depth) {
            out.append(char(0xA0)); // the innermost array is empty
        } else {
            out.append(char(0xA1));
            bigEndian(out, object + 1, 4);
        }
    }
    const quint64 table = quint64(out.size());
    for (quint32 offset : offsets)
        bigEndian(out, offset, 4);
    out.append(QByteArray(6, '\0'));
    out.append(char(4)); // offset size
    out.append(char(4)); // object reference size
    bigEndian(out, depth, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

const QString unzipFailed = QStringLiteral("Unzip failed. Please try again");
const QString invalidSource = QStringLiteral("You must choose a valid *.ipa file");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");
constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 gibibyte = 1024 * mebibyte;

// What one read reported.
struct Read
{
    int calls = 0;
    PackageReadResult result;
    QStringList log;
    bool offMainThread = false;
    bool early = false; // finished came before read() returned

    const PackageIdentity &identity() const { return *result.identity; }
};

bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

App appWith(const QVariantMap &info, PlistFormat format = PlistFormat::Binary)
{
    App app;
    app.info = info;
    app.format = format;
    return app;
}

App namedApp(const QString &name)
{
    App app = appWith(PackageFixture::basicInfo(name));
    app.name = name;
    app.files.insert(QStringLiteral("AppIcon60x60@2x.png"), PackageFixture::iconBytes(name));
    return app;
}

QVariantMap primaryIcon(const QVariantList &names)
{
    const QVariantMap files{{QStringLiteral("CFBundleIconFiles"), names}};
    return {{QStringLiteral("CFBundleIcons"),
             QVariantMap{{QStringLiteral("CFBundlePrimaryIcon"), files}}}};
}

int permissionBits(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Makes a folder's entries impossible to remove, for root too (immutable flag) where the file
// system allows it. False when this machine offers no way.
bool lockFolder(const QString &folder, bool locked)
{
    if (::geteuid() == 0) {
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"),
                     {locked ? QStringLiteral("+i") : QStringLiteral("-i"), folder});
        return chattr.waitForFinished() && chattr.exitStatus() == QProcess::NormalExit &&
               chattr.exitCode() == 0;
    }
    return QFile::setPermissions(folder,
                                 locked ? QFile::ReadOwner | QFile::ExeOwner
                                        : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Child processes of this program named name (zombies included).
int childProcesses(const QString &name)
{
    int count = 0;
    const QString self = QString::number(::getpid());
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLocal8Bit(stat.readAll());
        // "pid (comm) state ppid ..."
        const qsizetype close = line.lastIndexOf(QLatin1Char(')'));
        const QStringList rest = line.mid(close + 2).split(QLatin1Char(' '));
        if (line.contains(QLatin1Char('(') + name + QLatin1Char(')')) && rest.size() > 1 &&
            rest.at(1) == self)
            ++count;
    }
    return count;
}

// The folder a read named in its progress lines; empty unless both lines name the same one.
QString readFolderOf(const Read &read)
{
    const QString setUp = QStringLiteral("Setting up working directory in ");
    const QString unzipping = QStringLiteral("Unzipping ipa file in ");
    if (read.log.size() != 2 || !read.log.at(0).startsWith(setUp) ||
        !read.log.at(1).startsWith(unzipping) ||
        read.log.at(0).mid(setUp.size()) != read.log.at(1).mid(unzipping.size()))
        return {};
    return read.log.at(0).mid(setUp.size());
}

// The invocations an unzip wrapper logged, each as its argument list.
QList<QStringList> invocations(const QString &logPath)
{
    QFile file(logPath);
    QList<QStringList> calls;
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            calls.append(QString::fromUtf8(line).split(QLatin1Char('\t'), Qt::SkipEmptyParts));
    }
    return calls;
}

} // namespace

class TestInspect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Working folders and the extraction tool.
    void workingRootIsPrivateToTheUser();
    void iosRoad_data();
    void iosRoad();
    void refusesOtherExtensions_data();
    void refusesOtherExtensions();
    void successiveReadsDoNotMix();
    void finishedComesAfterTheToolEnded();
    void newReadReplacesRunningOne();
    void stopEndsTheReadSilently();
    void callFromAnotherThreadCompletesOnReaderThread();
    void toolThatCannotStartFails();
    void refusesWorkingRootItCannotMakePrivate();
    void removalNeverFollowsLinks();
    void removalGoesOnPastItemsItCannotRemove();

    // The identity and the icon.
    void identityReads_data();
    void identityReads();
    void summaryText_data();
    void summaryText();
    void displayName_data();
    void displayName();
    void missingInfoPlist_data();
    void missingInfoPlist();
    void unreadableInfoPlist_data();
    void unreadableInfoPlist();
    void iconFile_data();
    void iconFile();

    // One partial read.
    void mainAppIsReadNotItsExtensions();
    void readsThePackageOnce_data();
    void readsThePackageOnce();
    void largePackageUsesLittleDisk();
    void twoReadersAtOnceDoNotMix();

    void androidRoad();

    // The provisioning profile and Android signing facts.
    void iosProfile_data();
    void iosProfile();
    void androidSigning_data();
    void androidSigning();

private:
    static Read readWith(PackageReader &reader, const QString &archive);
    Read read(const QString &archive) { return readWith(*m_reader, archive); }
    // Reads a package holding only app.
    Read readApp(const App &app);
    QString goodIpa(const QString &fileName = QStringLiteral("good.ipa"));
    // A package with a large incompressible file zz-large.bin.
    QString largeIpa();
    // An executable script named unzip in a folder of its own (its process is named unzip).
    QString writeTool(const QString &folderName, const QByteArray &script);
    // An unzip that writes its arguments, tab-separated, as one line of logPath, then runs.
    QString loggingTool(const QString &logPath);
    // Entries of the working root; empty when it is gone.
    QStringList leftInRoot() const;

    QTemporaryDir m_home;
    std::unique_ptr<PackageFixture> m_fixture;
    QString m_root;
    std::unique_ptr<PackageReader> m_reader;
};

void TestInspect::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Keep the user's real folders out of reach: home, cache and Documents all move here.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    for (const char *name :
         {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
        qunsetenv(name);
    QStandardPaths::setTestModeEnabled(true);
    m_fixture = std::make_unique<PackageFixture>(m_home.path() + QStringLiteral("/fixtures"));
    m_root = PackageReader::defaultWorkingRoot();
}

void TestInspect::init()
{
    m_reader = std::make_unique<PackageReader>();
}

void TestInspect::cleanup()
{
    m_reader.reset();
}

Read TestInspect::readWith(PackageReader &reader, const QString &archive)
{
    auto result = std::make_shared<Read>();
    auto returned = std::make_shared<bool>(false);
    QObject context;
    connect(&reader, &PackageReader::finished, &context,
            [result, returned](const PackageReadResult &outcome) {
                ++result->calls;
                result->result = outcome;
                result->offMainThread = result->offMainThread || !onMainThread();
                result->early = result->early || !*returned;
            });
    connect(&reader, &PackageReader::log, &context,
            [result](const QString &line) { result->log.append(line); });
    reader.read(archive);
    *returned = true;
    // A timeout leaves calls at 0, which the caller checks.
    (void)QTest::qWaitFor([result] { return result->calls > 0; }, 120000);
    QCoreApplication::processEvents(); // a second delivery would show up here
    return *result;
}

Read TestInspect::readApp(const App &app)
{
    const QString tag =
        QString::fromLatin1(QTest::currentDataTag())
            .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")), QStringLiteral("-"));
    return read(m_fixture->makeIpa(
        QStringLiteral("%1-%2.ipa").arg(QString::fromLatin1(QTest::currentTestFunction()), tag),
        app));
}

QString TestInspect::goodIpa(const QString &fileName)
{
    return m_fixture->makeIpa(fileName, namedApp(QStringLiteral("Good")));
}

QString TestInspect::largeIpa()
{
    QByteArray large(24 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()),
                                  large.size() / int(sizeof(quint32)));
    App app = namedApp(QStringLiteral("Large"));
    app.files.insert(QStringLiteral("zz-large.bin"), large);
    return m_fixture->makeIpa(QStringLiteral("large.ipa"), app);
}

QString TestInspect::writeTool(const QString &folderName, const QByteArray &script)
{
    const QString folder = m_home.path() + QStringLiteral("/tools/") + folderName;
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/unzip");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + script) < 0)
        return {};
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString TestInspect::loggingTool(const QString &logPath)
{
    QFile::remove(logPath);
    return writeTool(QFileInfo(logPath).completeBaseName(),
                     "for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" +
                         QFile::encodeName(logPath) + "'\necho >> '" + QFile::encodeName(logPath) +
                         "'\nexec /usr/bin/unzip \"$@\"\n");
}

QStringList TestInspect::leftInRoot() const
{
    return QDir(m_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

void TestInspect::workingRootIsPrivateToTheUser()
{
    QVERIFY2(m_root.startsWith(m_home.path() + QLatin1Char('/')), qPrintable(m_root));
    QVERIFY(m_root.endsWith(QLatin1String("/resign")));
    QCOMPARE(m_reader->workingRoot(), m_root);

    // A folder left open to everybody is closed; what others keep in it is left alone.
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QFile::setPermissions(m_root, QFile::Permissions(0x7777)));
    const QString stale = m_root + QStringLiteral("/stale.txt");
    QVERIFY(QFile(stale).open(QIODevice::WriteOnly));
    const Read result = read(goodIpa());
    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(permissionBits(m_root), 0700);
    QVERIFY(QFile::exists(stale));
    QCOMPARE(leftInRoot(), QStringList{QStringLiteral("stale.txt")});
    // Each read's own folder is private too.
    QVERIFY(readFolderOf(result).startsWith(m_root + QStringLiteral("/")));
    QVERIFY(QFile::remove(stale));
}

void TestInspect::iosRoad_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<Failure>("failure");

    const PackageFixture &f = *m_fixture;
    const QByteArray info = PackageFixture::plist(PackageFixture::basicInfo());
    const QString good = goodIpa();
    const QString outside = m_home.path() + QStringLiteral("/outside/Real.app");
    QDir().mkpath(outside);
    QFile::copy(m_fixture->writeFile(QStringLiteral("real-info.plist"), info),
                outside + QStringLiteral("/Info.plist"));

    QTest::newRow("good package") << good << Failure::None;
    QTest::newRow("upper-case extension") << goodIpa(QStringLiteral("UPPER.IPA")) << Failure::None;
    QTest::newRow("truncated") << f.truncatedCopy(good, QStringLiteral("truncated.ipa"))
                               << Failure::Unzip;
    QTest::newRow("not a zip") << f.writeFile(QStringLiteral("notzip.ipa"), "not an archive\n")
                               << Failure::Unzip;
    QTest::newRow("empty file") << f.writeFile(QStringLiteral("empty.ipa"), {}) << Failure::Unzip;
    QTest::newRow("no Payload folder")
        << f.zipFiles(QStringLiteral("nopayload.ipa"),
                      {{QStringLiteral("Other/Demo.app/Info.plist"), info}})
        << Failure::Unzip;
    QTest::newRow("Payload is a file")
        << f.zipFiles(QStringLiteral("payloadfile.ipa"), {{QStringLiteral("Payload"), info}})
        << Failure::Unzip;
    // unzip answers exit status 1 for an archive behind junk bytes: a warning is a failure.
    QTest::newRow("read with a warning")
        << f.withLeadingJunk(good, QStringLiteral("junk.ipa")) << Failure::Unzip;
    // Names with parent steps are never extracted; an absolute name made the whole extraction
    // fail with a warning, and still fails the read.
    const QByteArray goodInfo =
        PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("Good")));
    const QList<std::pair<QString, QByteArray>> parentEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {QStringLiteral("Payload/Good.app/AppIcon60x60@2x.png"),
         PackageFixture::iconBytes(QStringLiteral("Good"))},
        {QStringLiteral("../escaped-1.txt"), "x"},
        {QStringLiteral("../../escaped-2.txt"), "x"},
        {QStringLiteral("Payload/../../escaped-3.txt"), "x"}};
    QTest::newRow("entries with parent steps")
        << f.writeFile(QStringLiteral("parent.ipa"), PackageFixture::storedZip(parentEntries))
        << Failure::None;
    const QList<std::pair<QString, QByteArray>> absoluteEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {m_home.path() + QStringLiteral("/escaped-4.txt"), "x"}};
    QTest::newRow("entry with an absolute name")
        << f.writeFile(QStringLiteral("absolute.ipa"), PackageFixture::storedZip(absoluteEntries))
        << Failure::Unzip;
    QTest::newRow("Payload without an app")
        << f.zipFiles(QStringLiteral("noapp.ipa"), {{QStringLiteral("Payload/readme.txt"), "x"}})
        << Failure::NoInfoPlist;
    QTest::newRow("app folder is a link")
        << f.zipFiles(QStringLiteral("linked.ipa"), {},
                      {{QStringLiteral("Payload/Linked.app"), outside}})
        << Failure::NoInfoPlist;
    // unzip reads member names as patterns: these must still name exactly one member.
    // The second app's members are what unescaped patterns of the first's names would match.
    const QString wild = QStringLiteral("Payload/Go[o]d *?\\ ].app/");
    const QString decoy = QStringLiteral("Payload/Good xy ].app/");
    const QByteArray decoyInfo =
        PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("Decoy")));
    const QList<std::pair<QString, QByteArray>> wildEntries{
        {wild + QStringLiteral("Info.plist"), goodInfo},
        {wild + QStringLiteral("AppIcon60x60@2x.png"),
         PackageFixture::iconBytes(QStringLiteral("Good"))},
        {decoy + QStringLiteral("Info.plist"), decoyInfo},
        {decoy + QStringLiteral("AppIcon60x60@2x.png"),
         PackageFixture::iconBytes(QStringLiteral("Decoy"))}};
    QTest::newRow("app name with wildcard characters")
        << f.writeFile(QStringLiteral("wild.ipa"), PackageFixture::storedZip(wildEntries))
        << Failure::None;
}

void TestInspect::iosRoad()
{
    QFETCH(QString, archive);
    QFETCH(Failure, failure);
    QVERIFY(!archive.isEmpty());

    const Read result = read(archive);
    QCOMPARE(result.calls, 1);
    QVERIFY(!result.offMainThread);
    QVERIFY(!result.early);
    const QString folder = readFolderOf(result);
    QVERIFY2(folder.startsWith(m_root + QStringLiteral("/")),
             qPrintable(result.log.join(QLatin1Char('|'))));
    QCOMPARE(result.result.failure, failure);
    const QString message = failure == Failure::Unzip         ? unzipFailed
                            : failure == Failure::NoInfoPlist ? infoPlistError
                                                              : QString();
    QCOMPARE(result.result.message, message);
    QCOMPARE(result.result.identity.has_value(), failure == Failure::None);
    if (failure == Failure::None) {
        QCOMPARE(result.identity().kind, PackageIdentity::Kind::Ios);
        QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.good"));
        QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Good")));
    }

    // Whatever the archive holds, nothing lands outside the read's folder, which is gone now.
    QDirIterator it(m_home.path(), {QStringLiteral("escaped*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString found = it.next();
        QVERIFY2(found.startsWith(folder + QLatin1Char('/')), qPrintable(found));
    }
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::refusesOtherExtensions_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("zip") << QStringLiteral("app.zip");
    QTest::newRow("ipa before the extension") << QStringLiteral("app.ipa.zip");
    QTest::newRow("no extension") << QStringLiteral("ipa");
    QTest::newRow("dot in the folder only") << QStringLiteral("folder.ipa/app");
    QTest::newRow("upper-case APK is no apk") << QStringLiteral("app.APK");
}

void TestInspect::refusesOtherExtensions()
{
    QFETCH(QString, fileName);
    const QString marker = m_root + QStringLiteral("/marker.txt");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QFile(marker).open(QIODevice::WriteOnly));
    const auto removeMarker = qScopeGuard([&] { QFile::remove(marker); });

    QDir().mkpath(QFileInfo(m_fixture->root() + QLatin1Char('/') + fileName).absolutePath());
    const QString source = goodIpa(fileName); // a real archive: only its name is wrong
    const Read result = read(source);
    QCOMPARE(result.calls, 1);
    QVERIFY(!result.early);
    QCOMPARE(result.result.failure, Failure::NotAnIpa);
    QCOMPARE(result.result.message, invalidSource);
    QVERIFY(!result.result.identity);
    QVERIFY(result.log.isEmpty());
    QCOMPARE(leftInRoot(), QStringList{QStringLiteral("marker.txt")}); // nothing touched
}

void TestInspect::successiveReadsDoNotMix()
{
    App first = namedApp(QStringLiteral("First"));
    first.files.insert(QStringLiteral("only-first.txt"), "1");
    const Read one = read(m_fixture->makeIpa(QStringLiteral("first.ipa"), first));
    const Read two =
        read(m_fixture->makeIpa(QStringLiteral("second.ipa"), namedApp(QStringLiteral("Second"))));

    QCOMPARE(one.identity().bundleId, QStringLiteral("com.example.first"));
    QCOMPARE(two.identity().bundleId, QStringLiteral("com.example.second"));
    QCOMPARE(two.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Second")));
    QCOMPARE(two.identity().iconPath, QStringLiteral("Payload/Second.app/AppIcon60x60@2x.png"));
    QVERIFY(readFolderOf(one) != readFolderOf(two));
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::finishedComesAfterTheToolEnded()
{
    const QString archive = largeIpa();
    int childrenLeft = -1;
    int calls = 0;
    std::optional<QString> bundleId;
    connect(m_reader.get(), &PackageReader::finished, this, [&](const PackageReadResult &r) {
        ++calls;
        childrenLeft = childProcesses(QStringLiteral("unzip"));
        bundleId = r.identity ? r.identity->bundleId : std::nullopt;
    });
    m_reader->read(archive);
    QCOMPARE(calls, 0);
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 60000);
    QCOMPARE(childrenLeft, 0);
    QCOMPARE(bundleId, QStringLiteral("com.example.large"));
    QVERIFY(!m_reader->isReading());
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
}

void TestInspect::newReadReplacesRunningOne()
{
    // The first package's listing never ends by itself.
    m_reader->setUnzipProgram(writeTool(
        QStringLiteral("slow"),
        "case \"$*\" in *slow.ipa*) exec sleep 120;; esac\nexec /usr/bin/unzip \"$@\"\n"));
    const QString slow = m_fixture->makeIpa(QStringLiteral("slow.ipa"), namedApp("Slow"));
    int firstCalls = 0;
    {
        QObject context;
        connect(m_reader.get(), &PackageReader::finished, &context, [&] { ++firstCalls; });
        m_reader->read(slow);
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(QStringLiteral("sleep")), 1, 60000);
    }

    const Read second = read(goodIpa());
    QCOMPARE(second.calls, 1);
    QCOMPARE(second.identity().bundleId, QStringLiteral("com.example.good"));
    QCOMPARE(childProcesses(QStringLiteral("sleep")), 0); // the running tool was ended
    QCOMPARE(firstCalls, 0);
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::stopEndsTheReadSilently()
{
    m_reader->setUnzipProgram(
        writeTool(QStringLiteral("stuck"), "exec sleep 120\n")); // never answers
    int calls = 0;
    connect(m_reader.get(), &PackageReader::finished, this, [&] { ++calls; });
    m_reader->read(goodIpa());
    QTRY_COMPARE_WITH_TIMEOUT(childProcesses(QStringLiteral("sleep")), 1, 60000);
    QVERIFY(m_reader->isReading());
    QCOMPARE(leftInRoot().size(), 1); // the read's folder

    m_reader->stop();
    QCOMPARE(childProcesses(QStringLiteral("sleep")), 0);
    QVERIFY(!m_reader->isReading());
    QCOMPARE(leftInRoot(), QStringList());
    QCoreApplication::processEvents(); // a report queued before the stop has had its turn
    QCOMPARE(calls, 0);

    // A receiver of the first progress line may stop the read there.
    m_reader->setUnzipProgram(QStringLiteral("/usr/bin/unzip"));
    {
        QObject context;
        connect(m_reader.get(), &PackageReader::log, &context, [this] { m_reader->stop(); });
        m_reader->read(goodIpa());
    }
    QVERIFY(!m_reader->isReading());
    QCOMPARE(childProcesses(QStringLiteral("unzip")), 0);
    QCOMPARE(leftInRoot(), QStringList());

    // An Android read stopped at once emits nothing either.
    m_reader->read(m_fixture->writeFile(QStringLiteral("stopped.apk"), "not a zip"));
    m_reader->stop();
    QTRY_VERIFY(!m_reader->hasRunningAndroidReads()); // the stopped read's end was handled
    QCOMPARE(calls, 0);
}

void TestInspect::callFromAnotherThreadCompletesOnReaderThread()
{
    const QString archive = goodIpa();
    auto result = std::make_shared<Read>();
    connect(m_reader.get(), &PackageReader::finished, this, [result](const PackageReadResult &r) {
        ++result->calls;
        result->result = r;
        result->offMainThread = result->offMainThread || !onMainThread();
    });
    connect(m_reader.get(), &PackageReader::log, this, [result](const QString &line) {
        result->offMainThread = result->offMainThread || !onMainThread();
        result->log.append(line);
    });
    PackageReader *reader = m_reader.get();
    QThread *worker = QThread::create([reader, archive] { reader->read(archive); });
    worker->start();
    worker->wait();
    delete worker;
    QTRY_VERIFY_WITH_TIMEOUT(result->calls > 0, 60000);
    QCOMPARE(result->result.failure, Failure::None);
    QCOMPARE(result->log.size(), 2);
    QVERIFY(!result->offMainThread);
}

void TestInspect::toolThatCannotStartFails()
{
    m_reader->setUnzipProgram(m_home.path() + QStringLiteral("/no-such-tool"));
    const Read result = read(goodIpa());
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::Unzip);
    QCOMPARE(result.result.message, unzipFailed);
    QVERIFY(!result.offMainThread);
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::refusesWorkingRootItCannotMakePrivate()
{
    // Someone planted a link where the working root goes.
    const QString shared = m_home.path() + QStringLiteral("/shared");
    const QString target = m_home.path() + QStringLiteral("/planted-target");
    QVERIFY(QDir().mkpath(shared) && QDir().mkpath(target));
    QVERIFY(QFile::link(target, shared + QStringLiteral("/resign")));

    PackageReader reader(shared + QStringLiteral("/resign"));
    const Read result = readWith(reader, goodIpa());
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::Unzip);
    QCOMPARE(result.result.message, unzipFailed);
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(QFileInfo(shared + QStringLiteral("/resign")).isSymLink());
}

void TestInspect::removalNeverFollowsLinks()
{
    const QString working = m_home.path() + QStringLiteral("/remove-me");
    QVERIFY(!SafeFiles::removeTree(working, {})); // nothing there

    // Links are removed, never followed: what they lead to stays.
    const QString kept = m_fixture->writeFile(QStringLiteral("kept/file.txt"), "keep");
    QVERIFY(QDir().mkpath(working + QStringLiteral("/Payload/A.app")));
    QVERIFY(QFile::link(QFileInfo(kept).absolutePath(),
                        working + QStringLiteral("/Payload/A.app/dir-link")));
    QVERIFY(QFile::link(kept, working + QStringLiteral("/file-link")));
    QVERIFY(SafeFiles::removeTree(working, {}));
    QVERIFY(!QFileInfo::exists(working));
    QVERIFY(QFile::exists(kept));
}

void TestInspect::removalGoesOnPastItemsItCannotRemove()
{
    const QString probe = m_home.path() + QStringLiteral("/lock-probe");
    QVERIFY(QDir().mkpath(probe));
    if (!lockFolder(probe, true))
        QSKIP("no way to make a folder's entries unremovable here");
    QVERIFY(lockFolder(probe, false));

    // After the icon's extraction, something unremovable appears in the read's folder.
    const QString folderLog = m_home.path() + QStringLiteral("/locked-folder.txt");
    const QByteArray lock = ::geteuid() == 0 ? "chattr +i" : "chmod 500";
    m_reader->setUnzipProgram(writeTool(
        QStringLiteral("locking"),
        "/usr/bin/unzip \"$@\"; rc=$?\n"
        "case \"$*\" in *.png*) d=\"$6\"; mkdir \"$d/locked\" && : > \"$d/locked/inner.txt\" && " +
            lock + " \"$d/locked\" && printf '%s' \"$d\" > '" + QFile::encodeName(folderLog) +
            "';; esac\nexit $rc\n"));
    const QString item = QRegularExpression::escape(m_root) + QStringLiteral("/read-[^/]+");
    for (const QString &path :
         {item + QStringLiteral("/locked/inner\\.txt"), item + QStringLiteral("/locked"), item}) {
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^fileManager:shouldProceedAfterError: "
                                                            ".+ removingItemAtPath: ") +
                                             path + QLatin1Char('$')));
    }
    const Read result = read(goodIpa());
    QFile logged(folderLog);
    QVERIFY(logged.open(QIODevice::ReadOnly));
    const QString folder = QString::fromUtf8(logged.readAll());
    const auto unlock = qScopeGuard([&] {
        lockFolder(folder + QStringLiteral("/locked"), false);
        QDir(m_root).removeRecursively();
    });
    QCOMPARE(result.result.failure, Failure::None); // a removal problem does not fail the read
    QCOMPARE(folder, readFolderOf(result));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/Payload")));
    QVERIFY(QFile::exists(folder + QStringLiteral("/locked/inner.txt")));
}

void TestInspect::identityReads_data()
{
    QTest::addColumn<PlistFormat>("format");
    QTest::newRow("binary") << PlistFormat::Binary;
    QTest::newRow("XML") << PlistFormat::Xml;
}

void TestInspect::identityReads()
{
    QFETCH(PlistFormat, format);
    const Read result =
        readApp(appWith(PackageFixture::basicInfo(QStringLiteral("Sample")), format));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    QVERIFY(result.result.message.isEmpty());
    const PackageIdentity &identity = result.identity();
    QCOMPARE(identity.kind, PackageIdentity::Kind::Ios);
    QCOMPARE(identity.bundleId, QStringLiteral("com.example.sample"));
    QCOMPARE(identity.displayName, QStringLiteral("Sample"));
    QCOMPARE(identity.bundleName, QStringLiteral("Sample"));
    QCOMPARE(identity.shortVersion, QStringLiteral("1.2.3"));
    QCOMPARE(identity.build, QStringLiteral("45"));
    QCOMPARE(identity.minimumOs, QStringLiteral("12.0"));
    QVERIFY(!identity.label);
    QVERIFY(identity.warnings.isEmpty());
}

void TestInspect::summaryText_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<PlistFormat>("format");
    QTest::addColumn<QString>("summary");

    QTest::newRow("all keys") << PackageFixture::basicInfo() << PlistFormat::Binary
                              << QStringLiteral("Bundle display name: Demo\n"
                                                "Bundle name: Demo\n"
                                                "Bundle identifier: com.example.demo\n"
                                                "Bundle version: 1.2.3\n"
                                                "Build version: 45\n"
                                                "Minimum OS version: 12.0\n");
    QTest::newRow("absent keys") << QVariantMap{{QStringLiteral("CFBundleIdentifier"),
                                                 QStringLiteral("com.example.x")}}
                                 << PlistFormat::Xml
                                 << QStringLiteral("Bundle display name: (null)\n"
                                                   "Bundle name: (null)\n"
                                                   "Bundle identifier: com.example.x\n"
                                                   "Bundle version: (null)\n"
                                                   "Build version: (null)\n"
                                                   "Minimum OS version: (null)\n");
    const QDateTime date(QDate(2020, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    QTest::newRow("other value types")
        << QVariantMap{{QStringLiteral("CFBundleDisplayName"), 42},
                       {QStringLiteral("CFBundleName"), true},
                       {QStringLiteral("CFBundleIdentifier"),
                        QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
                       {QStringLiteral("CFBundleShortVersionString"), date},
                       {QStringLiteral("CFBundleVersion"), 1.5},
                       {QStringLiteral("MinimumOSVersion"),
                        QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}}}
        << PlistFormat::Binary
        << QStringLiteral("Bundle display name: 42\n"
                          "Bundle name: 1\n"
                          "Bundle identifier: (a, b)\n"
                          "Bundle version: 2020-01-02 03:04:05 +0000\n"
                          "Build version: 1.5\n"
                          "Minimum OS version: {k = v; }\n");
}

void TestInspect::summaryText()
{
    QFETCH(QVariantMap, info);
    QFETCH(PlistFormat, format);
    QFETCH(QString, summary);
    const Read result = readApp(appWith(info, format));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(result.identity().summary, summary);
}

void TestInspect::displayName_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QVariant>("name"); // invalid: absent

    const auto display = QStringLiteral("CFBundleDisplayName");
    const auto bundle = QStringLiteral("CFBundleName");
    QTest::newRow("display name first")
        << QVariantMap{{display, QStringLiteral("Shown")}, {bundle, QStringLiteral("Inner")}}
        << QVariant(QStringLiteral("Shown"));
    QTest::newRow("bundle name when no display name")
        << QVariantMap{{bundle, QStringLiteral("Inner")}} << QVariant(QStringLiteral("Inner"));
    QTest::newRow("empty display name is kept")
        << QVariantMap{{display, QString()}, {bundle, QStringLiteral("Inner")}}
        << QVariant(QString());
    QTest::newRow("neither") << QVariantMap{{QStringLiteral("CFBundleIdentifier"),
                                             QStringLiteral("x")}}
                             << QVariant();
    QTest::newRow("a number") << QVariantMap{{display, 42}} << QVariant(QStringLiteral("42"));
}

void TestInspect::displayName()
{
    QFETCH(QVariantMap, info);
    QFETCH(QVariant, name);
    const Read result = readApp(appWith(info));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    const std::optional<QString> expected =
        name.isValid() ? std::optional(name.toString()) : std::nullopt;
    QCOMPARE(result.identity().displayName, expected);
}

void TestInspect::missingInfoPlist_data()
{
    QTest::addColumn<QString>("archive");

    const QByteArray other = PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("X")));
    QTest::newRow("app without Info.plist")
        << m_fixture->makeIpa(QStringLiteral("noinfo.ipa"), App{});
    // Only the main app's own Info.plist counts, never one deeper down.
    App nested;
    nested.files.insert(QStringLiteral("PlugIns/Share.appex/Info.plist"), other);
    nested.files.insert(QStringLiteral("Watch/Watch.app/Info.plist"), other);
    nested.files.insert(QStringLiteral("Frameworks/Kit.framework/Info.plist"), other);
    QTest::newRow("Info.plist of nested bundles only")
        << m_fixture->makeIpa(QStringLiteral("nested.ipa"), nested);
    QTest::newRow("Info.plist in a folder named like the app") << m_fixture->zipFiles(
        QStringLiteral("deeper.ipa"), {{QStringLiteral("Payload/Demo.app/Sub/Info.plist"), other},
                                       {QStringLiteral("Payload/Info.plist"), other}});
}

void TestInspect::missingInfoPlist()
{
    QFETCH(QString, archive);
    const Read result = read(archive);
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::NoInfoPlist);
    QCOMPARE(result.result.message, infoPlistError);
    QVERIFY(!result.result.identity);
    QVERIFY(!QFileInfo::exists(readFolderOf(result))); // the read's folder is cleared
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::unreadableInfoPlist_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind"); // "file", "folder" or "link"

    const QByteArray binary = PackageFixture::plist(PackageFixture::basicInfo());
    QByteArray garbage(4096, Qt::Uninitialized);
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(garbage.data()),
                                  garbage.size() / int(sizeof(quint32)));
    const auto file = QStringLiteral("file");
    QTest::newRow("garbage") << garbage << file;
    QTest::newRow("binary header, garbage after") << QByteArray("bplist00") + garbage << file;
    QTest::newRow("binary cut short") << binary.left(binary.size() / 2) << file;
    QTest::newRow("empty") << QByteArray() << file;
    QTest::newRow("top level is a list")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                      "</array></plist>")
        << file;
    QTest::newRow("over the size cap")
        << PackageFixture::oversizedPlist(InfoPlist::maxFileBytes) << file;
    QTest::newRow("nested very deep") << PackageFixture::deeplyNestedPlist(100000) << file;
    QTest::newRow("nested to the size cap") << PackageFixture::deeplyNestedPlist(270000) << file;
    QTest::newRow("binary, nested to the size cap") << deeplyNestedBinaryPlist(400000) << file;
    QTest::newRow("a folder") << QByteArray() << QStringLiteral("folder");
    // A link in the package must not hand on a file of the user's.
    QTest::newRow("a link to a file outside") << binary << QStringLiteral("link");
}

void TestInspect::unreadableInfoPlist()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    App app;
    if (kind == QLatin1String("folder"))
        app.files.insert(QStringLiteral("Info.plist/inside.txt"), "x");
    else if (kind == QLatin1String("link"))
        app.links.insert(QStringLiteral("Info.plist"),
                         m_fixture->writeFile(QStringLiteral("users-info.plist"), bytes));
    else
        app.rawInfo = bytes;
    const quint64 parsesBefore = InfoPlist::dictionaryReads();
    const Read result = readApp(app);

    // Something stands there, so this is no error: every value is absent.
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    const PackageIdentity &identity = result.identity();
    QVERIFY(!identity.bundleId);
    QVERIFY(!identity.displayName);
    QCOMPARE(identity.summary.count(QLatin1String(": (null)\n")), 6);
    QCOMPARE(identity.warnings.size(), 1);
    // Only a regular file of a readable size is extracted and parsed.
    const bool parsed = kind == QLatin1String("file") && bytes.size() <= InfoPlist::maxFileBytes;
    QCOMPARE(InfoPlist::dictionaryReads() - parsesBefore, quint64(parsed ? 1 : 0));
}

void TestInspect::iconFile_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("expected"); // the file whose bytes come back; empty: none

    const auto files = QStringLiteral("CFBundleIconFiles");
    const auto icons = QStringLiteral("CFBundleIcons");
    const QString appIcon = QStringLiteral("AppIcon60x60@2x.png");
    const QStringList top{appIcon, QStringLiteral("Top@2x.png")};

    QTest::newRow("primary icon") << primaryIcon({QStringLiteral("AppIcon60x60")})
                                  << QStringList{appIcon} << appIcon;
    QTest::newRow("last name of the list")
        << primaryIcon({QStringLiteral("Icon-40"), QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-40@2x.png"), QStringLiteral("Icon-60@2x.png")}
        << QStringLiteral("Icon-60@2x.png");
    QTest::newRow("@2x form first")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-60@2x.png"), QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60@2x.png");
    QTest::newRow("plain form second")
        << primaryIcon({QStringLiteral("Icon-60")}) << QStringList{QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60.png");
    QTest::newRow(".png name unchanged")
        << primaryIcon({QStringLiteral("Icon.png")})
        << QStringList{QStringLiteral("Icon.png"), QStringLiteral("Icon.png@2x.png")}
        << QStringLiteral("Icon.png");
    QTest::newRow(".png name without its file")
        << primaryIcon({QStringLiteral("Icon.png")}) << QStringList{QStringLiteral("Icon@2x.png")}
        << QString();
    QTest::newRow("upper-case PNG is no ending")
        << primaryIcon({QStringLiteral("icon.PNG")})
        << QStringList{QStringLiteral("icon.PNG"), QStringLiteral("icon.PNG.png")}
        << QStringLiteral("icon.PNG.png");
    QTest::newRow("every @2x removed")
        << primaryIcon({QStringLiteral("Icon@2x")}) << QStringList{QStringLiteral("Icon.png")}
        << QStringLiteral("Icon.png");
    QTest::newRow("CFBundleIcons a list")
        << QVariantMap{{icons, QVariantList{QStringLiteral("Top")}},
                       {files, QVariantList{QStringLiteral("Top")}}}
        << top << appIcon;
    QTest::newRow("CFBundleIcons without primary icon")
        << QVariantMap{{icons, QVariantMap{}}, {files, QVariantList{QStringLiteral("Top")}}} << top
        << appIcon;
    QTest::newRow("list ends in a number")
        << primaryIcon({QStringLiteral("Top"), 60}) << top << appIcon;
    QTest::newRow("top-level list")
        << QVariantMap{{files, QVariantList{QStringLiteral("A"), QStringLiteral("Top")}}}
        << QStringList{QStringLiteral("A@2x.png"), QStringLiteral("Top@2x.png")}
        << QStringLiteral("Top@2x.png");
    QTest::newRow("top-level text, not a list")
        << QVariantMap{{files, QStringLiteral("Top")}} << top << appIcon;
    QTest::newRow("no icon keys") << PackageFixture::basicInfo() << QStringList{appIcon} << appIcon;
    QTest::newRow("unreadable Info.plist")
        << QVariantMap{{QStringLiteral("raw"), true}} << QStringList{appIcon} << appIcon;
    QTest::newRow("no icon file") << primaryIcon({QStringLiteral("Icon-60")}) << QStringList{}
                                  << QString();
    QTest::newRow("name leading out of the folder")
        << primaryIcon({QStringLiteral("../Outside")})
        << QStringList{QStringLiteral("../Outside@2x.png"), QStringLiteral("../Outside.png")}
        << QString();
    QTest::newRow("name in a subfolder")
        << primaryIcon({QStringLiteral("Sub/Icon")})
        << QStringList{QStringLiteral("Sub/Icon@2x.png"), QStringLiteral("Sub/Icon.png")}
        << QString();
    QTest::newRow("icon file is a folder")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-60@2x.png/inside.png"), QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60.png");
    // A link in the package must not hand on a file of the user's.
    QTest::newRow("icon file is a link out of the folder")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("link:Icon-60@2x.png")} << QString();
    // unzip reads member names as patterns: the name must match itself, and only itself.
    QTest::newRow("name with wildcard characters")
        << primaryIcon({QStringLiteral("Icon[1]*?\\ ]")})
        << QStringList{QStringLiteral("Icon1xy\\ ]@2x.png"), QStringLiteral("Icon[1]*?\\ ]@2x.png")}
        << QStringLiteral("Icon[1]*?\\ ]@2x.png");
}

void TestInspect::iconFile()
{
    QFETCH(QVariantMap, info);
    QFETCH(QStringList, files);
    QFETCH(QString, expected);

    App app;
    if (info.contains(QStringLiteral("raw")))
        app.rawInfo = QByteArray("not a property list");
    else
        app.info = info;
    for (const QString &name : files) {
        if (name.startsWith(QLatin1String("link:")))
            app.links.insert(name.mid(5), m_fixture->writeFile(QStringLiteral("private.txt"),
                                                               "the user's own file"));
        else
            app.files.insert(name, PackageFixture::iconBytes(name));
    }
    const Read result = readApp(app);
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    const PackageIdentity &identity = result.identity();
    if (expected.isEmpty()) {
        QVERIFY2(!identity.iconBytes, identity.iconBytes.value_or(QByteArray()).constData());
        QCOMPARE(identity.iconPath, QString());
    } else {
        QCOMPARE(identity.iconBytes, PackageFixture::iconBytes(expected));
        QCOMPARE(identity.iconPath, QStringLiteral("Payload/Demo.app/") + expected);
    }
}

void TestInspect::mainAppIsReadNotItsExtensions()
{
    // Nested bundles come first in the archive, as some build tools write them.
    const auto plist = [](const QString &name) {
        QVariantMap info = PackageFixture::basicInfo(name);
        info.insert(QStringLiteral("CFBundleIconFiles"),
                    QVariantList{name + QStringLiteral("Icon")});
        return PackageFixture::plist(info);
    };
    const auto icon = [](const QString &name) { return PackageFixture::iconBytes(name); };
    const QList<std::pair<QString, QByteArray>> entries{
        {QStringLiteral("Payload/Main.app/PlugIns/Share.appex/Info.plist"), plist("Share")},
        {QStringLiteral("Payload/Main.app/PlugIns/Share.appex/MainIcon@2x.png"), icon("Share")},
        {QStringLiteral("Payload/Main.app/Watch/Watch.app/Info.plist"), plist("Watch")},
        {QStringLiteral("Payload/Main.app/Watch/Watch.app/MainIcon@2x.png"), icon("Watch")},
        {QStringLiteral("Payload/Main.app/Frameworks/Kit.framework/Info.plist"), plist("Kit")},
        {QStringLiteral("Payload/Main.app/Info.plist"), plist("Main")},
        {QStringLiteral("Payload/Main.app/MainIcon@2x.png"), icon("Main")},
        {QStringLiteral("Payload/Other.app/Info.plist"), plist("Other")},
        {QStringLiteral("Payload/Other.app/MainIcon@2x.png"), icon("Other")},
    };
    const Read result = read(m_fixture->writeFile(QStringLiteral("nested-first.ipa"),
                                                  PackageFixture::storedZip(entries)));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.main"));
    QCOMPARE(result.identity().displayName, QStringLiteral("Main"));
    QCOMPARE(result.identity().iconBytes, icon("Main"));
    QCOMPARE(result.identity().iconPath, QStringLiteral("Payload/Main.app/MainIcon@2x.png"));
}

void TestInspect::readsThePackageOnce_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QString>("iconFile"); // empty: none
    QTest::addColumn<int>("iconExtractions");

    QTest::newRow("icon in its @2x form")
        << PackageFixture::basicInfo() << QStringLiteral("AppIcon60x60@2x.png") << 1;
    QVariantMap plain = PackageFixture::basicInfo();
    plain.insert(primaryIcon({QStringLiteral("Icon-60")}));
    QTest::newRow("icon in its plain form") << plain << QStringLiteral("Icon-60.png") << 1;
    QTest::newRow("no icon") << PackageFixture::basicInfo() << QString() << 0;
}

void TestInspect::readsThePackageOnce()
{
    QFETCH(QVariantMap, info);
    QFETCH(QString, iconFile);
    QFETCH(int, iconExtractions);

    const QString logPath = m_home.path() + QStringLiteral("/once-log.txt");
    m_reader->setUnzipProgram(loggingTool(logPath));
    App app = appWith(info);
    if (!iconFile.isEmpty())
        app.files.insert(iconFile, PackageFixture::iconBytes(iconFile));
    for (int i = 0; i < 50; ++i) // other members are never touched
        app.files.insert(QStringLiteral("Assets/file-%1.png").arg(i), QByteArray::number(i));
    const quint64 parsesBefore = InfoPlist::dictionaryReads();
    const Read result = readApp(app);

    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(InfoPlist::dictionaryReads() - parsesBefore, quint64(1));
    const QList<QStringList> calls = invocations(logPath);
    QCOMPARE(calls.size(), 2 + iconExtractions);
    QVERIFY2(calls.at(0).startsWith(QStringLiteral("-Z")),
             qPrintable(calls.at(0).join(QLatin1Char(' '))));
    const auto member = [&calls](qsizetype i) { return calls.value(i).value(3); };
    QCOMPARE(calls.at(1).value(0), QStringLiteral("-q"));
    QCOMPARE(member(1), QStringLiteral("Payload/Demo.app/Info.plist"));
    if (iconExtractions > 0) {
        QCOMPARE(member(2), QStringLiteral("Payload/Demo.app/") + iconFile);
        QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(iconFile));
    }
}

void TestInspect::largePackageUsesLittleDisk()
{
    if (QStorageInfo(m_home.path()).bytesAvailable() < 2 * gibibyte)
        QSKIP("less than 2 GiB free for the 1 GiB package");
    App app = namedApp(QStringLiteral("Huge"));
    app.sparseFiles.insert(QStringLiteral("Frameworks/Huge.framework/Huge"), gibibyte);
    const QString archive = m_fixture->makeStoredIpa(QStringLiteral("huge.ipa"), {app});
    const auto removeArchive = qScopeGuard([&] { QFile::remove(archive); });
    QVERIFY(!archive.isEmpty());
    QVERIFY(QFileInfo(archive).size() > gibibyte);

    // After every run of the tool, what the working root holds is measured.
    const QString sizes = m_home.path() + QStringLiteral("/root-sizes.txt");
    m_reader->setUnzipProgram(writeTool(
        QStringLiteral("measuring"), "/usr/bin/unzip \"$@\"; rc=$?\ndu -s -B1 --apparent-size '" +
                                         QFile::encodeName(m_root) + "' | cut -f1 >> '" +
                                         QFile::encodeName(sizes) + "'\nexit $rc\n"));
    const Read result = read(archive);
    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.huge"));
    QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Huge")));

    QFile measured(sizes);
    QVERIFY(measured.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = measured.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 3); // listing, Info.plist, icon
    for (const QByteArray &line : lines) {
        bool ok = false;
        const qint64 bytes = line.toLongLong(&ok);
        QVERIFY2(ok && bytes < 10 * mebibyte, line.constData());
    }
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::twoReadersAtOnceDoNotMix()
{
    // Each tool marks its start and waits until two have started, so the two reads overlap.
    QTemporaryDir started;
    QVERIFY(started.isValid());
    const QByteArray folder = QFile::encodeName(started.path());
    const QString tool = writeTool(QStringLiteral("waiting"),
                                   "touch '" + folder + "/'$$\nwhile [ \"$(ls '" + folder +
                                       "' | wc -l)\" -lt 2 ]; do sleep 0.01; done\n"
                                       "exec /usr/bin/unzip \"$@\"\n");
    const QString first =
        m_fixture->makeIpa(QStringLiteral("first.ipa"), namedApp(QStringLiteral("First")));
    const QString second =
        m_fixture->makeIpa(QStringLiteral("second.ipa"), namedApp(QStringLiteral("Second")));
    PackageReader a;
    PackageReader b;
    a.setUnzipProgram(tool);
    b.setUnzipProgram(tool);
    std::optional<PackageReadResult> resultA;
    std::optional<PackageReadResult> resultB;
    QStringList logA;
    QStringList logB;
    connect(&a, &PackageReader::finished, this, [&](const PackageReadResult &r) { resultA = r; });
    connect(&b, &PackageReader::finished, this, [&](const PackageReadResult &r) { resultB = r; });
    connect(&a, &PackageReader::log, this, [&](const QString &line) { logA.append(line); });
    connect(&b, &PackageReader::log, this, [&](const QString &line) { logB.append(line); });
    a.read(first);
    b.read(second);
    QVERIFY(a.isReading() && b.isReading());
    QTRY_VERIFY_WITH_TIMEOUT(resultA && resultB, 60000);

    QCOMPARE(resultA->identity->bundleId, QStringLiteral("com.example.first"));
    QCOMPARE(resultA->identity->iconBytes, PackageFixture::iconBytes(QStringLiteral("First")));
    QCOMPARE(resultB->identity->bundleId, QStringLiteral("com.example.second"));
    QCOMPARE(resultB->identity->iconBytes, PackageFixture::iconBytes(QStringLiteral("Second")));
    QCOMPARE(logA.size(), 2);
    QCOMPARE(logB.size(), 2);
    QVERIFY(logA.constLast() != logB.constLast()); // each read had its own folder
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::androidRoad()
{
    const QString marker = m_root + QStringLiteral("/marker.txt");
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QFile(marker).open(QIODevice::WriteOnly));
    const auto removeMarker = qScopeGuard([&] { QFile::remove(marker); });

    const Read good =
        read(plumexSourceDir() + QStringLiteral("/tests/fixtures/apk/label-zh-cn.apk"));
    QCOMPARE(good.calls, 1);
    QVERIFY(!good.early);
    QVERIFY(good.log.isEmpty());
    QCOMPARE(good.result.failure, Failure::None);
    const PackageIdentity &identity = good.identity();
    QCOMPARE(identity.kind, PackageIdentity::Kind::Android);
    QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.demo"));
    QCOMPARE(identity.shortVersion, QStringLiteral("2.3.1"));
    QCOMPARE(identity.build, QStringLiteral("42"));
    QCOMPARE(identity.minimumOs, QStringLiteral("21"));
    QCOMPARE(identity.label, QStringLiteral("普鲁简体"));
    QCOMPARE(identity.displayName, identity.label);
    QCOMPARE(identity.iconPath, QStringLiteral("res/mipmap-xxxhdpi-v4/ic_launcher.png"));
    QVERIFY(identity.iconBytes && identity.iconBytes->startsWith("\x89PNG"));
    QVERIFY(identity.summary.isEmpty());

    // A package that cannot be read is still a package: warnings say why, nothing fails.
    const Read broken = read(m_fixture->writeFile(QStringLiteral("broken.apk"), "not a zip"));
    QCOMPARE(broken.calls, 1);
    QCOMPARE(broken.result.failure, Failure::None);
    QCOMPARE(broken.identity().kind, PackageIdentity::Kind::Android);
    QVERIFY(!broken.identity().bundleId);
    QVERIFY(!broken.identity().warnings.isEmpty());
    QCOMPARE(leftInRoot(), QStringList{QStringLiteral("marker.txt")}); // no extraction
}

void TestInspect::iosProfile_data()
{
    QTest::addColumn<QString>("archive"); // a fixture's name, else made from app
    QTest::addColumn<App>("app");
    QTest::addColumn<ProfileState>("state");
    QTest::addColumn<QString>("detail"); // the profile's name, or a part of the problem

    const App none;
    for (const auto &[file, name] :
         {std::pair{"ios-development.ipa", "Fixture Development"},
          std::pair{"ios-adhoc.ipa", "Fixture Ad Hoc"},
          std::pair{"ios-enterprise.ipa", "Fixture Enterprise"},
          std::pair{"ios-appstore.ipa", "Fixture App Store"},
          std::pair{"ios-expired.ipa", "Fixture Expired"},
          std::pair{"ios-expiring.ipa", "Fixture Expiring"},
          std::pair{"ios-cert-expired.ipa", "Fixture Certificate Expired"},
          std::pair{"ios-mismatch.ipa", "Fixture Other App"}})
        QTest::newRow(file) << file << none << ProfileState::Read << name;
    QTest::newRow("ios-corrupt.ipa") << "ios-corrupt.ipa" << none << ProfileState::Unreadable
                                     << "no readable profile: not a CMS envelope";
    QTest::newRow("ios-none.ipa") << "ios-none.ipa" << none << ProfileState::Missing << "";

    const auto member = QStringLiteral("embedded.mobileprovision");
    App garbage = namedApp(QStringLiteral("Garbage"));
    garbage.files.insert(member, "not an envelope");
    QTest::newRow("garbage") << "" << garbage << ProfileState::Unreadable
                             << "no readable profile: not a CMS envelope";
    App link = namedApp(QStringLiteral("Link"));
    link.links.insert(member, QStringLiteral("../../../etc/passwd"));
    QTest::newRow("a link") << "" << link << ProfileState::Unreadable
                            << "no readable profile: embedded.mobileprovision is a link";
    App folder = namedApp(QStringLiteral("Folder"));
    folder.files.insert(member + QStringLiteral("/inner"), "x");
    QTest::newRow("a folder") << "" << folder << ProfileState::Unreadable
                              << "no readable profile: embedded.mobileprovision is a folder";
    App large = namedApp(QStringLiteral("Large"));
    large.sparseFiles.insert(member, ProvisioningProfileReader::maxEnvelopeBytes + 1);
    QTest::newRow("too large") << "" << large << ProfileState::Unreadable
                               << "embedded.mobileprovision is larger than 4194304 bytes";
}

void TestInspect::iosProfile()
{
    QFETCH(QString, archive);
    QFETCH(App, app);
    QFETCH(ProfileState, state);
    QFETCH(QString, detail);

    if (PreflightFixtures::folder().isEmpty())
        QFAIL("the pre-flight fixtures could not be made");
    const Read result = archive.isEmpty() ? readApp(app) : read(PreflightFixtures::path(archive));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None); // a profile never fails the read
    const PackageIdentity &identity = result.identity();
    QVERIFY(identity.bundleId);
    QCOMPARE(identity.profileState, state);
    QCOMPARE(identity.profile.has_value(), state == ProfileState::Read);
    if (state == ProfileState::Read) {
        QCOMPARE(identity.profile->name, detail);
        QCOMPARE(identity.profile->teamId, QStringLiteral("TEAMID1234"));
        QVERIFY(identity.profile->signatureVerifies);
        QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.fixture"));
    }
    if (state == ProfileState::Unreadable)
        QVERIFY2(identity.profileProblem.contains(detail), qPrintable(identity.profileProblem));
    else
        QCOMPARE(identity.profileProblem, QString());
    QCOMPARE(leftInRoot(), QStringList());
}

void TestInspect::androidSigning_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<bool>("v2");
    QTest::addColumn<int>("debuggable"); // -1: not given

    QTest::newRow("debuggable") << "android-debuggable.apk" << true << true << 1;
    QTest::newRow("v1 signed") << "android-signed-v1.apk" << true << false << 0;
    QTest::newRow("unsigned") << "android-unsigned.apk" << false << false << -1;
}

void TestInspect::androidSigning()
{
    QFETCH(QString, fixture);
    QFETCH(bool, isSigned);
    QFETCH(bool, v2);
    QFETCH(int, debuggable);

    if (PreflightFixtures::folder().isEmpty())
        QFAIL("the pre-flight fixtures could not be made");
    const Read result = read(PreflightFixtures::path(fixture));
    QCOMPARE(result.calls, 1);
    const PackageIdentity &identity = result.identity();
    QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.fixture"));
    QVERIFY(identity.signing);
    QCOMPARE(identity.signing->isSigned(), isSigned);
    QCOMPARE(identity.signing->v2Block, v2);
    QCOMPARE(identity.debuggable.has_value(), debuggable >= 0);
    QCOMPARE(identity.debuggable.value_or(false), debuggable == 1);
    QCOMPARE(identity.profileState, ProfileState::NotRead);
}

QTEST_GUILESS_MAIN(TestInspect)
#include "tst_inspect.moc"

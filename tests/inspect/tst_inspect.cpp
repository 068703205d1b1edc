/*
 * Tests for PackageReader, which reads an .ipa or .apk package and reports the app it holds
 * through its finished and log signals. Most tests build archives through PackageFixture, or take
 * them from fixture scripts. They then call read() and check the PackageReadResult: the failure
 * kind, the message, and the PackageIdentity fields such as bundle id, names, summary text, icon,
 * profile and signing facts. initTestCase points HOME at a temporary folder. Each test then gets a
 * fresh reader and a snapshot of that folder from init(), so leftBehind() can show whatever a read
 * wrote to disk. Other tests count parses, archive openings, member reads and bytes read, to bound
 * how much of an archive one read touches.
 */
#include "inspect/InfoPlist.h"
#include "inspect/PackageReader.h"
#include "inspect/ZipMembers.h"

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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using App = PackageFixture::App;
using PlistFormat = PackageFixture::PlistFormat;
using Failure = PackageReadResult::Failure;
using ProfileState = PackageIdentity::ProfileState;

// These declarations let the enums and the App struct travel through QTest data columns, via
// addColumn and QFETCH.
Q_DECLARE_METATYPE(PackageReadResult::Failure)
Q_DECLARE_METATYPE(PackageFixture::PlistFormat)
Q_DECLARE_METATYPE(PackageFixture::App)
Q_DECLARE_METATYPE(PackageIdentity::ProfileState)

namespace {

// A binary property list of depth arrays, each holding the next: small enough for the size cap,
// deep enough to overflow the stack of a recursive parser.
QByteArray deeplyNestedBinaryPlist(quint32 depth)
{
    // Appends the low size bytes of value, most significant first. For example, value 13 with size
    // 4 appends 00 00 00 0D.
    const auto bigEndian = [](QByteArray &out, quint64 value, int size) {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out.append(char((value >> shift) & 0xFF));
    };
    // Each object is 5 bytes (marker plus a 4-byte reference), except the last, which is 1 byte.
    // For depth 3 this gives objects at offsets 8, 13 and 18, an offset table at 19 of 12 bytes,
    // then the 32-byte trailer: 63 bytes in all.
    QByteArray out("bplist00");
    QList<quint32> offsets;
    // Object i holds a reference to object i + 1, so parsing object 0 means descending through
    // every level. For depth 400000 the objects take 2,000,004 bytes and the table 1,600,000.
    for (quint32 object = 0; object < depth; ++object) {
        // Records where this object starts, for the offset table written after all objects.
        offsets.append(quint32(out.size()));
        if (object + 1 == depth) {
            out.append(char(0xA0)); // the innermost array is empty
        } else {
            // An array of one element, followed by the 4-byte reference to the next object.
            out.append(char(0xA1));
            bigEndian(out, object + 1, 4);
        }
    }
    // The offset table begins right after the last object; the trailer records this position so a
    // parser can find it.
    const quint64 table = quint64(out.size());
    for (quint32 offset : offsets)
        bigEndian(out, offset, 4);
    // Trailer: six unused bytes, the two sizes, then three 8-byte fields: the object count, the
    // top object (0, the outermost array) and the offset table's position.
    out.append(QByteArray(6, '\0'));
    out.append(char(4)); // offset size
    out.append(char(4)); // object reference size
    bigEndian(out, depth, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

// The exact texts a failed read carries in result.message, one per failure kind; the tests compare
// them with QCOMPARE, so any change of wording must be made here too.
const QString unzipFailed = QStringLiteral("Unzip failed. Please try again");
const QString invalidSource = QStringLiteral("You must choose a valid *.ipa file");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");
// Sizes used by the large-package test: 1 GiB for the sparse member, 10 MiB as the read budget, 2
// GiB as the free space needed.
constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 gibibyte = 1024 * mebibyte;

// What one read reported.
struct Read
{
    // How many times finished reached this record; the tests expect exactly 1, and 0 means the
    // wait timed out.
    int calls = 0;
    // The last result delivered; when calls exceeds 1 it holds the latest one.
    PackageReadResult result;
    QStringList log;
    // Sticky: set once any delivery ran outside the application's main thread.
    bool offMainThread = false;
    bool early = false; // finished came before read() returned

    // Dereferences the optional identity, so it must only be called when the read produced one, as
    // on Failure::None.
    const PackageIdentity &identity() const { return *result.identity; }
};

bool onMainThread()
{
    // Compares the running thread with the thread of the QCoreApplication instance; slots can use
    // it to see where a queued signal was delivered.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

App appWith(const QVariantMap &info, PlistFormat format = PlistFormat::Binary)
{
    // An app with the given Info.plist contents and nothing else; the fixture's defaults fill in
    // the rest of App.
    App app;
    app.info = info;
    app.format = format;
    return app;
}

App namedApp(const QString &name)
{
    // With basicInfo(name), the bundle id follows the name: "Good" gives com.example.good, as the
    // tests check.
    App app = appWith(PackageFixture::basicInfo(name));
    app.name = name;
    // The icon's bytes are derived from the app's name, so tests can tell one app's icon from
    // another's.
    app.files.insert(QStringLiteral("AppIcon60x60@2x.png"), PackageFixture::iconBytes(name));
    return app;
}

QVariantMap primaryIcon(const QVariantList &names)
{
    // Builds CFBundleIcons → CFBundlePrimaryIcon → CFBundleIconFiles = names, the nested path the
    // icon tests expect a reader to follow.
    const QVariantMap files{{QStringLiteral("CFBundleIconFiles"), names}};
    return {{QStringLiteral("CFBundleIcons"),
             QVariantMap{{QStringLiteral("CFBundlePrimaryIcon"), files}}}};
}

// The iOS road's one progress line for the archive at path.
QString progressLine(const QString &path)
{
    // absoluteFilePath makes the expected line match however the test spelled the path, as long as
    // the reader reports an absolute path.
    return QStringLiteral("Unzipping ipa file ") + QFileInfo(path).absoluteFilePath();
}

// What a read process has taken in through read calls so far (/proc/self/io "rchar").
qint64 bytesReadByThisProcess()
{
    // The file exists only on Linux; the caller treats -1 as "cannot measure" and fails its check
    // on it.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // Each line has the form "name: number"; "rchar: " is 7 characters long, so mid(7) leaves just
    // the number.
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

// Opens the named pipe at path for writing once a reader waits on it, which lets that reader's
// open go on; false when no reader came within ten seconds.
bool releasePipe(const QString &path)
{
    // qWaitFor retries the lambda and processes events between tries, until it returns true or
    // 10000 ms pass.
    return QTest::qWaitFor(
        [&path] {
            // POSIX rule: opening a FIFO write-only with O_NONBLOCK fails while nobody has it open
            // for reading. Success therefore means the reader is already inside its open, and that
            // open now returns.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return false;
            ::close(fd);
            // Closing at once gives the reader end-of-file, so the released read sees an empty
            // archive rather than hanging on a read.
            return true;
        },
        10000);
}

// Every path below folder, links not followed, except those below skipped.
QStringList entriesBelow(const QString &folder, const QString &skipped)
{
    QStringList entries;
    // Hidden and System entries are included so dot-files and dangling links count too.
    // Subdirectories walks the whole tree without following links into folders.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The "/" suffix excludes skipped and everything inside it, while a sibling such as
        // "fixtures2" still counts.
        if (path != skipped && !path.startsWith(skipped + QLatin1Char('/')))
            entries.append(path);
    }
    // Sorted so two snapshots compare equal whatever order the iterator yields.
    entries.sort();
    return entries;
}

} // namespace

// Private slots are run by QtTest in declaration order. Each _data slot fills the rows for the
// test of the same name, and init()/cleanup() wrap each test function.
class TestInspect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // The archive read in place, on a worker thread.
    void writesNothingToDisk();
    void iosRoad_data();
    void iosRoad();
    void zipRules_data();
    void zipRules();
    void zip64IsAnOptionOfOpening();
    void refusesOtherExtensions_data();
    void refusesOtherExtensions();
    void successiveReadsDoNotMix();
    void finishedComesAfterTheReadEnded();
    void newReadReplacesRunningOne();
    void stopEndsTheReadSilently();
    void callFromAnotherThreadCompletesOnReaderThread();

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
    // Static so the reader can be any PackageReader, not only m_reader; read() is the shorthand
    // for the per-test reader.
    static Read readWith(PackageReader &reader, const QString &archive);
    Read read(const QString &archive) { return readWith(*m_reader, archive); }
    // Reads a package holding only app.
    Read readApp(const App &app);
    QString goodIpa(const QString &fileName = QStringLiteral("good.ipa"));
    // A package with a large incompressible file zz-large.bin.
    QString largeIpa();
    // A named pipe in the fixtures' folder, ending in ".ipa": a read of it waits in its open
    // until releasePipe.
    QString pipeIpa(const QString &fileName);
    // The archives made by tests/fixtures/make-ipa-fixtures (made on the first call); empty when
    // the script failed.
    QString zipFixture(const QString &name);
    // What appeared in the home folder, outside the fixtures' folder, since the test began.
    QStringList leftBehind() const;
    QStringList homeEntries() const;

    // Stands in for the user's home folder for the whole run. It is removed when the test object
    // is destroyed.
    QTemporaryDir m_home;
    // Created once in initTestCase under <home>/fixtures. That folder is excluded from
    // homeEntries, so archives made there never count as left behind.
    std::unique_ptr<PackageFixture> m_fixture;
    // Null until zipFixture's first call. It is kept even when the script fails, with its folder
    // removed, which is how later calls know not to retry.
    std::unique_ptr<QTemporaryDir> m_zipFixtures;
    // Snapshot taken by init() before each test; leftBehind() reports entries not in it.
    QStringList m_homeAtStart;
    // Recreated for every test. Lambdas connected to it that capture a test's locals by reference
    // stop firing once cleanup() destroys it.
    std::unique_ptr<PackageReader> m_reader;
};

void TestInspect::initTestCase()
{
    // Everything below relies on the temporary home; without it the tests would touch the real
    // user's folders.
    QVERIFY(m_home.isValid());
    // Keep the user's real folders out of reach: home, cache and Documents all move here.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // With these unset, QStandardPaths falls back to locations derived from HOME, which now points
    // at the temporary folder.
    for (const char *name :
         {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
        qunsetenv(name);
    // Qt's test mode sends writable standard locations to test-specific folders, which are also
    // below HOME here.
    QStandardPaths::setTestModeEnabled(true);
    // Created after HOME is set, so the fixtures' folder lies inside the temporary home.
    m_fixture = std::make_unique<PackageFixture>(m_home.path() + QStringLiteral("/fixtures"));
}

void TestInspect::init()
{
    // Taken before the reader exists, so anything it creates, even at construction, shows up in
    // leftBehind().
    m_homeAtStart = homeEntries();
    m_reader = std::make_unique<PackageReader>();
}

void TestInspect::cleanup()
{
    // Destroying the reader also drops the connections a test made to it, including lambdas that
    // capture that test's locals.
    m_reader.reset();
}

Read TestInspect::readWith(PackageReader &reader, const QString &archive)
{
    // Shared pointers keep the record and flag alive for the lambdas, whatever happens to this
    // stack frame.
    auto result = std::make_shared<Read>();
    // Stays false while read() runs; a finished delivery seen with it still false happened inside
    // read() itself.
    auto returned = std::make_shared<bool>(false);
    // Signals connected with this context are delivered on this thread (the main thread), queued
    // when emitted elsewhere. Its destruction at return disconnects both lambdas, so a later read
    // cannot reach this record.
    QObject context;
    connect(&reader, &PackageReader::finished, &context,
            [result, returned](const PackageReadResult &outcome) {
                ++result->calls;
                result->result = outcome;
                // Kept sticky so one off-thread delivery among several is not hidden by a later
                // one.
                result->offMainThread = result->offMainThread || !onMainThread();
                result->early = result->early || !*returned;
            });
    connect(&reader, &PackageReader::log, &context,
            [result](const QString &line) { result->log.append(line); });
    // Must come after both connects so neither the progress line nor an early finished is missed.
    reader.read(archive);
    *returned = true;
    // A timeout leaves calls at 0, which the caller checks.
    (void)QTest::qWaitFor([result] { return result->calls > 0; }, 120000);
    // Gives a duplicated or late queued finished a chance to arrive, so calls would read 2 rather
    // than 1.
    QCoreApplication::processEvents(); // a second delivery would show up here
    // Copied out by value; the shared record dies with the lambdas when context goes.
    return *result;
}

Read TestInspect::readApp(const App &app)
{
    // Every character outside A–Z, a–z and 0–9 becomes "-". The data tag "XML" of identityReads
    // thus gives the archive "identityReads-XML.ipa", one file per row.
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
    // 24 MiB of seeded random bytes: it does not compress, so the archive stays large and its read
    // takes measurable time, while seed 7 keeps it the same on every run.
    QByteArray large(24 * 1024 * 1024, Qt::Uninitialized);
    // fillRange counts 32-bit words: 24 MiB / 4 = 6,291,456 words fill the buffer exactly.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()),
                                  large.size() / int(sizeof(quint32)));
    App app = namedApp(QStringLiteral("Large"));
    app.files.insert(QStringLiteral("zz-large.bin"), large);
    return m_fixture->makeIpa(QStringLiteral("large.ipa"), app);
}

QString TestInspect::pipeIpa(const QString &fileName)
{
    // The pipe lives in the fixtures' folder, which leftBehind() skips, so it is never reported as
    // a leftover.
    const QString path = m_fixture->root() + QLatin1Char('/') + fileName;
    // mkfifo fails on an existing path, so a pipe or file from an earlier test is removed first.
    QFile::remove(path);
    // Returns an empty string on failure; callers verify it before use.
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
}

QString TestInspect::zipFixture(const QString &name)
{
    // The script runs once per test run; each later call reuses its output folder.
    if (!m_zipFixtures) {
        m_zipFixtures = std::make_unique<QTemporaryDir>();
        const QString script =
            plumexSourceDir() + QStringLiteral("/tests/fixtures/make-ipa-fixtures");
        // runScript's result is treated as an error text, empty meaning success. An unusable
        // temporary folder reports its own error instead.
        const QString failure = m_zipFixtures->isValid()
                                    ? PreflightFixtures::runScript(script, {m_zipFixtures->path()})
                                    : m_zipFixtures->errorString();
        if (!failure.isEmpty()) {
            qWarning().noquote() << failure;
            // Removing the folder marks the failure for every later call, which then returns an
            // empty name without running the script again.
            m_zipFixtures->remove();
        }
    }
    // Empty when the fixtures are missing; zipRules and zip64IsAnOptionOfOpening then fail with a
    // clear message instead of reading a missing file.
    return QFileInfo::exists(m_zipFixtures->path()) ? m_zipFixtures->filePath(name) : QString();
}

QStringList TestInspect::homeEntries() const
{
    // The whole temporary home except the fixtures' folder, which the tests fill on purpose.
    return entriesBelow(m_home.path(), m_fixture->root());
}

QStringList TestInspect::leftBehind() const
{
    // Only additions are reported: an entry removed during the test does not show up here.
    QStringList added;
    for (const QString &entry : homeEntries()) {
        if (!m_homeAtStart.contains(entry))
            added.append(entry);
    }
    return added;
}

void TestInspect::writesNothingToDisk()
{
    // Someone planted a link in the user's cache folder, where working folders used to go: a
    // read writes nothing there, nor anywhere else in the home folder.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // The planted link points here; if anything were written through the link, it would land in
    // this folder.
    const QString target = m_home.path() + QStringLiteral("/planted-target");
    QVERIFY(QDir().mkpath(cache) && QDir().mkpath(target));
    // The link sits in the cache folder under the name "resign", a path a reader might build to
    // write into.
    QVERIFY(QFile::link(target, cache + QStringLiteral("/resign")));
    // Snapshot taken after planting, so the link and its target are part of "before".
    const QStringList before = homeEntries();

    const QByteArray info =
        PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("Good")));
    // Stored members: a normal Info.plist, one name climbing out with "..", and one absolute name
    // aimed through the planted link.
    const QString hostile = m_fixture->writeFile(
        QStringLiteral("hostile.ipa"),
        PackageFixture::storedZip({{QStringLiteral("Payload/Good.app/Info.plist"), info},
                                   {QStringLiteral("../escaped.txt"), "x"},
                                   {cache + QStringLiteral("/resign/escaped.txt"), "x"}}));
    // The good and large reads succeed, so the later comparison covers complete reads, not just
    // refusals.
    QCOMPARE(read(goodIpa()).result.failure, Failure::None);
    QCOMPARE(read(largeIpa()).result.failure, Failure::None);
    // The absolute member name makes the read fail as Unzip, matching the "entry with an absolute
    // name" row of iosRoad.
    QCOMPARE(read(hostile).result.failure, Failure::Unzip);
    // No entry was added or removed anywhere in the home folder outside the fixtures.
    QCOMPARE(homeEntries(), before);
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(QFileInfo(cache + QStringLiteral("/resign")).isSymLink());
    // The planted link is taken away again, so it does not show up in the snapshots of later
    // tests.
    QVERIFY(QFile::remove(cache + QStringLiteral("/resign")));
}

void TestInspect::iosRoad_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<Failure>("failure");

    // Fixtures are made while the rows are built, so each row carries the path of a real file.
    const PackageFixture &f = *m_fixture;
    const QByteArray info = PackageFixture::plist(PackageFixture::basicInfo());
    // Built once and reused by the rows that derive a damaged copy from it.
    const QString good = goodIpa();
    // A real app folder with a valid Info.plist outside the fixtures. The "app folder is a link"
    // row points its link here, so following the link would find a readable Info.plist.
    const QString outside = m_home.path() + QStringLiteral("/outside/Real.app");
    QDir().mkpath(outside);
    QFile::copy(m_fixture->writeFile(QStringLiteral("real-info.plist"), info),
                outside + QStringLiteral("/Info.plist"));

    QTest::newRow("good package") << good << Failure::None;
    // The .ipa extension is matched without regard to case; refusesOtherExtensions shows the
    // opposite for .APK.
    QTest::newRow("upper-case extension") << goodIpa(QStringLiteral("UPPER.IPA")) << Failure::None;
    QTest::newRow("truncated") << f.truncatedCopy(good, QStringLiteral("truncated.ipa"))
                               << Failure::Unzip;
    QTest::newRow("not a zip") << f.writeFile(QStringLiteral("notzip.ipa"), "not an archive\n")
                               << Failure::Unzip;
    // Empty bytes: a zero-length file is not a zip either.
    QTest::newRow("empty file") << f.writeFile(QStringLiteral("empty.ipa"), {}) << Failure::Unzip;
    QTest::newRow("no Payload folder")
        << f.zipFiles(QStringLiteral("nopayload.ipa"),
                      {{QStringLiteral("Other/Demo.app/Info.plist"), info}})
        << Failure::Unzip;
    QTest::newRow("Payload is a file")
        << f.zipFiles(QStringLiteral("payloadfile.ipa"), {{QStringLiteral("Payload"), info}})
        << Failure::Unzip;
    // Junk bytes before the archive move its members away from where its directory says they
    // are (unzip reads it with a warning only, which it counts as a failure too).
    QTest::newRow("read with a warning")
        << f.withLeadingJunk(good, QStringLiteral("junk.ipa")) << Failure::Unzip;
    // A path that names nothing fails as Unzip, not as NotAnIpa, because its name ends in .ipa.
    QTest::newRow("no such file") << f.root() + QStringLiteral("/missing.ipa") << Failure::Unzip;
    // A folder with an .ipa name also passes the name check and then fails when opened.
    QDir().mkpath(f.root() + QStringLiteral("/folder.ipa"));
    QTest::newRow("a folder") << f.root() + QStringLiteral("/folder.ipa") << Failure::Unzip;
    // Names with parent steps are never read; an absolute name fails the read, as unzip refuses
    // such an archive.
    const QByteArray goodInfo =
        PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("Good")));
    // The stored zip keeps these names as written; the good app's members let the read succeed
    // while the escaping names are ignored.
    const QList<std::pair<QString, QByteArray>> parentEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {QStringLiteral("Payload/Good.app/AppIcon60x60@2x.png"),
         PackageFixture::iconBytes(QStringLiteral("Good"))},
        {QStringLiteral("../escaped-1.txt"), "x"},
        {QStringLiteral("../../escaped-2.txt"), "x"},
        {QStringLiteral("Payload/../../escaped-3.txt"), "x"}};
    // Succeeds with the Good identity. iosRoad then searches the whole home for any escaped* file.
    QTest::newRow("entries with parent steps")
        << f.writeFile(QStringLiteral("parent.ipa"), PackageFixture::storedZip(parentEntries))
        << Failure::None;
    const QList<std::pair<QString, QByteArray>> absoluteEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {m_home.path() + QStringLiteral("/escaped-4.txt"), "x"}};
    QTest::newRow("entry with an absolute name")
        << f.writeFile(QStringLiteral("absolute.ipa"), PackageFixture::storedZip(absoluteEntries))
        << Failure::Unzip;
    // A Payload folder without any .app folder passes the archive checks but has no Info.plist,
    // hence NoInfoPlist rather than Unzip.
    QTest::newRow("Payload without an app")
        << f.zipFiles(QStringLiteral("noapp.ipa"), {{QStringLiteral("Payload/readme.txt"), "x"}})
        << Failure::NoInfoPlist;
    // Only a link stands at Payload/Linked.app; since it is not followed, no Info.plist is found
    // even though its target holds one.
    QTest::newRow("app folder is a link")
        << f.zipFiles(QStringLiteral("linked.ipa"), {},
                      {{QStringLiteral("Payload/Linked.app"), outside}})
        << Failure::NoInfoPlist;
    // Members are found by their exact names: wildcard characters match only themselves. The
    // second app's members are what the first's names, read as patterns, would match.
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
    // iosRoad expects com.example.good and Good's icon, so picking the decoy's members by pattern
    // would fail the row.
    QTest::newRow("app name with wildcard characters")
        << f.writeFile(QStringLiteral("wild.ipa"), PackageFixture::storedZip(wildEntries))
        << Failure::None;
}

void TestInspect::iosRoad()
{
    QFETCH(QString, archive);
    QFETCH(Failure, failure);
    // An empty path means building the row's fixture failed.
    QVERIFY(!archive.isEmpty());

    const Read result = read(archive);
    // Exactly one finished per read, for failures as well as successes.
    QCOMPARE(result.calls, 1);
    // The finished slot, connected with a main-thread context, ran on the main thread.
    QVERIFY(!result.offMainThread);
    QVERIFY(!result.early);
    // The iOS road logs its single progress line even when the archive then fails.
    QCOMPARE(result.log, QStringList{progressLine(archive)});
    QCOMPARE(result.result.failure, failure);
    // Each failure kind maps to one fixed message; success has an empty one.
    const QString message = failure == Failure::Unzip         ? unzipFailed
                            : failure == Failure::NoInfoPlist ? infoPlistError
                                                              : QString();
    QCOMPARE(result.result.message, message);
    // An identity comes back exactly when the read succeeded.
    QCOMPARE(result.result.identity.has_value(), failure == Failure::None);
    if (failure == Failure::None) {
        QCOMPARE(result.identity().kind, PackageIdentity::Kind::Ios);
        QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.good"));
        QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Good")));
    }

    // Whatever the archive holds, nothing of it lands on disk.
    QDirIterator it(m_home.path(), {QStringLiteral("escaped*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    // The message argument names the first escaped file, should one exist.
    QVERIFY2(!it.hasNext(), qPrintable(it.next()));
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::zipRules_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<Failure>("failure");
    // False also covers the fixtures whose icon is refused while the rest of the read succeeds.
    QTest::addColumn<bool>("icon");         // the icon is read
    QTest::addColumn<bool>("unzipAccepts"); // the system's unzip tests the archive as sound

    // Each row's archive path comes from zipFixture, which runs the fixture script on its first
    // call; the path is empty if that failed.
    const auto row = [this](const char *tag, const char *file, Failure failure, bool icon,
                            bool unzipAccepts) {
        QTest::newRow(tag) << zipFixture(QString::fromLatin1(file)) << failure << icon
                           << unzipAccepts;
    };
    // zip64: large games pass 65,535 entries or 4 GiB.
    row("zip64 records and extra fields", "zip64.ipa", Failure::None, true, true);
    row("zip64, 70,000 entries", "zip64-many.ipa", Failure::None, true, true);
    // The zip64 structures point beyond the end of the file, which fails the whole read.
    row("zip64 record outside the file", "zip64-record-outside.ipa", Failure::Unzip, false, false);
    row("zip64 offset outside the file", "zip64-offset-outside.ipa", Failure::Unzip, false, false);
    // Caps: what the directory announces decides, before anything is inflated.
    row("zip64 icon of 1 TiB", "zip64-huge-icon.ipa", Failure::None, false, true);
    row("icon over its cap", "icon-over-cap.ipa", Failure::None, false, true);
    // Bombs: inflating stops at the size the directory gives.
    row("Info.plist bomb", "bomb-info.ipa", Failure::Unzip, false, false);
    row("icon bomb", "bomb-icon.ipa", Failure::None, false, false);
    row("encrypted Info.plist", "encrypted-info.ipa", Failure::Unzip, false, false);
    row("encrypted icon", "encrypted-icon.ipa", Failure::None, false, false);
    row("Info.plist with a wrong CRC-32", "crc-info.ipa", Failure::Unzip, false, false);
    row("directory shorter than counted", "damaged-directory.ipa", Failure::Unzip, false, false);
    row("local header outside the file", "local-offset-outside.ipa", Failure::Unzip, false, false);
}

void TestInspect::zipRules()
{
    QFETCH(QString, archive);
    QFETCH(Failure, failure);
    QFETCH(bool, icon);
    QFETCH(bool, unzipAccepts);
    // QFAIL instead of a skip: missing fixtures must not make the test pass silently.
    if (archive.isEmpty())
        QFAIL("the zip fixtures could not be made");

    // The system's unzip, an independent reader, tells what the archive is.
    QProcess unzip;
    // -t tests every member's data and -qq silences the output; exit code 0 means unzip found the
    // archive sound.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), archive});
    QVERIFY(unzip.waitForFinished(60000));
    // Confirms each fixture really is what its row claims, independently of the reader under test.
    QCOMPARE(unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0, unzipAccepts);

    const Read result = read(archive);
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, failure);
    QCOMPARE(result.result.message, failure == Failure::Unzip ? unzipFailed : QString());
    if (failure == Failure::None) {
        const PackageIdentity &identity = result.identity();
        // Every successful zip fixture has the same app, so only the icon decision differs between
        // rows.
        QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.zip"));
        QCOMPARE(identity.displayName, QStringLiteral("Zip"));
        // The script writes the expected icon beside the archives, for comparison.
        QFile iconFile(zipFixture(QStringLiteral("icon.png")));
        QVERIFY(iconFile.open(QIODevice::ReadOnly));
        // With icon false, both the bytes and the path must be absent, not just one of them.
        QCOMPARE(identity.iconBytes,
                 icon ? std::optional(iconFile.readAll()) : std::optional<QByteArray>());
        QCOMPARE(identity.iconPath,
                 icon ? QStringLiteral("Payload/Zip.app/AppIcon60x60@2x.png") : QString());
    }
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::zip64IsAnOptionOfOpening()
{
    const QString archive = zipFixture(QStringLiteral("zip64.ipa"));
    if (archive.isEmpty())
        QFAIL("the zip fixtures could not be made");
    const auto info = QStringLiteral("Payload/Zip.app/Info.plist");

    // The Android road opens archives without the option: zip64 is refused, as ever.
    const ZipMembers refused = ZipMembers::openFile(archive);
    QVERIFY(!refused.isOpen());
    QCOMPARE(refused.error(), QStringLiteral("zip64 archives are not supported"));

    // Zip64::Accepted is the only difference from the call above.
    const ZipMembers accepted = ZipMembers::openFile(archive, ZipMembers::Zip64::Accepted);
    QVERIFY2(accepted.isOpen(), qPrintable(accepted.error()));
    // The whole central directory was read. The fixture holds five entries in all.
    QVERIFY(accepted.isComplete());
    QCOMPARE(accepted.count(), 5);
    const std::optional<ZipMembers::Entry> entry = accepted.entry(info);
    // The entry exists and is not a link, so it may be read.
    QVERIFY(entry && !entry->link);
    // maxFileBytes caps the inflated size, the same cap the iOS road applies to Info.plist.
    const ZipMembers::Read bytes = accepted.read(info, InfoPlist::maxFileBytes);
    QVERIFY2(bytes.bytes, qPrintable(bytes.error));
    // The bytes read must be exactly as many as the directory's size field announces.
    QCOMPARE(quint64(bytes.bytes->size()), entry->size);
    // The bytes parse as a property list holding the fixture's bundle id.
    QCOMPARE(InfoPlist::readDictionary(*bytes.bytes).value(QStringLiteral("CFBundleIdentifier")),
             QVariant(QStringLiteral("com.plumex.zip")));
}

void TestInspect::refusesOtherExtensions_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("zip") << QStringLiteral("app.zip");
    QTest::newRow("ipa before the extension") << QStringLiteral("app.ipa.zip");
    // A bare name "ipa" has no extension at all.
    QTest::newRow("no extension") << QStringLiteral("ipa");
    // Only the last path component's extension counts: "folder.ipa/app" is a file named "app".
    QTest::newRow("dot in the folder only") << QStringLiteral("folder.ipa/app");
    QTest::newRow("upper-case APK is no apk") << QStringLiteral("app.APK");
}

void TestInspect::refusesOtherExtensions()
{
    QFETCH(QString, fileName);
    // Creates the parent folders, needed by the "folder.ipa/app" row, before the archive is
    // written.
    QDir().mkpath(QFileInfo(m_fixture->root() + QLatin1Char('/') + fileName).absolutePath());
    const QString source = goodIpa(fileName); // a real archive: only its name is wrong
    const Read result = read(source);
    QCOMPARE(result.calls, 1);
    QVERIFY(!result.early);
    // Refused by name alone, even though the file is a readable archive.
    QCOMPARE(result.result.failure, Failure::NotAnIpa);
    QCOMPARE(result.result.message, invalidSource);
    QVERIFY(!result.result.identity);
    // No progress line: the refusal comes before the iOS road begins.
    QVERIFY(result.log.isEmpty());
    // No worker was started for the refused read.
    QVERIFY(!m_reader->hasRunningReads()); // nothing was read
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::successiveReadsDoNotMix()
{
    // The extra member makes the two archives differ beyond their names.
    App first = namedApp(QStringLiteral("First"));
    first.files.insert(QStringLiteral("only-first.txt"), "1");
    const QString firstIpa = m_fixture->makeIpa(QStringLiteral("first.ipa"), first);
    const QString secondIpa =
        m_fixture->makeIpa(QStringLiteral("second.ipa"), namedApp(QStringLiteral("Second")));
    // The same reader reads both, one after the other.
    const Read one = read(firstIpa);
    const Read two = read(secondIpa);

    QCOMPARE(one.identity().bundleId, QStringLiteral("com.example.first"));
    QCOMPARE(two.identity().bundleId, QStringLiteral("com.example.second"));
    QCOMPARE(two.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Second")));
    // The icon path names Second.app, so nothing from the first read lingered.
    QCOMPARE(two.identity().iconPath, QStringLiteral("Payload/Second.app/AppIcon60x60@2x.png"));
    QCOMPARE(one.log, QStringList{progressLine(firstIpa)});
    QCOMPARE(two.log, QStringList{progressLine(secondIpa)});
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::finishedComesAfterTheReadEnded()
{
    // The 24 MiB archive keeps the read going long enough to observe it in progress.
    const QString archive = largeIpa();
    // -1 stays if the slot never runs; otherwise it records whether a read still ran when finished
    // arrived.
    int readsLeft = -1;
    int calls = 0;
    std::optional<QString> bundleId;
    // The lambdas capture locals by reference; cleanup()'s reset of the reader disconnects them
    // before the locals go out of scope.
    connect(m_reader.get(), &PackageReader::finished, this, [&](const PackageReadResult &r) {
        ++calls;
        // A read still counted as running while its own finished is delivered would set this to 1.
        readsLeft = m_reader->hasRunningReads() ? 1 : 0;
        // Copies the bundle id, if any, so the identity is not needed after the slot returns.
        bundleId = r.identity ? r.identity->bundleId : std::nullopt;
    });
    m_reader->read(archive);
    // read() returned without delivering finished; the result comes later, through the event loop.
    QCOMPARE(calls, 0);
    QVERIFY(m_reader->hasRunningReads()); // on its worker thread
    // QTRY_VERIFY_WITH_TIMEOUT processes events while it waits, which lets the queued finished
    // arrive.
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 60000);
    // By the time finished arrives the worker is no longer counted as running.
    QCOMPARE(readsLeft, 0);
    QCOMPARE(bundleId, QStringLiteral("com.example.large"));
    QVERIFY(!m_reader->isReading());
    QCoreApplication::processEvents();
    // One more round of events brings no second delivery.
    QCOMPARE(calls, 1);
}

void TestInspect::newReadReplacesRunningOne()
{
    // The first package's read waits in its open until the pipe is released.
    const QString stuck = pipeIpa(QStringLiteral("stuck.ipa"));
    // mkfifo failed; the rest depends on the pipe.
    QVERIFY(!stuck.isEmpty());
    // If a check fails early, the guard still releases the pipe, so the blocked worker can end
    // before the reader is destroyed.
    auto release = qScopeGuard([&] { releasePipe(stuck); });
    int firstCalls = 0;
    {
        // The counting connection lives only while read(stuck) runs; this block checks that the
        // stuck read reports nothing synchronously.
        QObject context;
        connect(m_reader.get(), &PackageReader::finished, &context, [&] { ++firstCalls; });
        m_reader->read(stuck);
    }
    // The stuck read is blocked in its open on the worker thread.
    QVERIFY(m_reader->hasRunningReads());

    // A new read on the same reader, started while the first is still blocked.
    const Read second = read(goodIpa());
    QCOMPARE(second.calls, 1);
    QCOMPARE(second.identity().bundleId, QStringLiteral("com.example.good"));
    // Replaced but not yet ended: hasRunningReads still counts the first read while its worker
    // waits.
    QVERIFY(m_reader->hasRunningReads()); // the first read still waits
    // Releases the pipe; the first read's open returns and it runs to its end.
    QVERIFY(releasePipe(stuck));
    // Released already, so the guard must not release again.
    release.dismiss();
    // The replaced read's end is observed through hasRunningReads alone.
    QTRY_VERIFY_WITH_TIMEOUT(!m_reader->hasRunningReads(), 60000);
    QCoreApplication::processEvents();
    QCOMPARE(firstCalls, 0);
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::stopEndsTheReadSilently()
{
    const QString stuck = pipeIpa(QStringLiteral("stuck.ipa"));
    QVERIFY(!stuck.isEmpty());
    auto release = qScopeGuard([&] { releasePipe(stuck); });
    int calls = 0;
    connect(m_reader.get(), &PackageReader::finished, this, [&] { ++calls; });
    // The worker blocks in its open of the pipe until releasePipe runs.
    m_reader->read(stuck); // returns at once: the read waits on its worker thread
    QVERIFY(m_reader->isReading());
    // Stopped but not ended: isReading turns false at once, while hasRunningReads keeps counting
    // the worker until it actually finishes.
    QVERIFY(m_reader->hasRunningReads());

    // stop() returns without waiting for the blocked worker.
    m_reader->stop();
    QVERIFY(!m_reader->isReading());
    // Released, the stopped read runs to its end, which nobody hears of.
    QVERIFY(releasePipe(stuck));
    release.dismiss();
    // Waits until the worker has ended after its release.
    QTRY_VERIFY_WITH_TIMEOUT(!m_reader->hasRunningReads(), 60000);
    QCoreApplication::processEvents(); // a report queued before the stop has had its turn
    QCOMPARE(calls, 0);
    QCOMPARE(leftBehind(), QStringList());

    // A receiver of the progress line may stop the read there: it never starts.
    {
        QObject context;
        // The lambda calls stop() from inside the log emission, that is, while read() is still
        // running.
        connect(m_reader.get(), &PackageReader::log, &context, [this] { m_reader->stop(); });
        m_reader->read(goodIpa());
    }
    // As both checks show, read() emits the progress line before it starts the worker, and a stop
    // in that slot keeps the worker from ever starting.
    QVERIFY(!m_reader->isReading());
    QVERIFY(!m_reader->hasRunningReads());
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);

    // An Android read stopped at once emits nothing either.
    m_reader->read(m_fixture->writeFile(QStringLiteral("stopped.apk"), "not a zip"));
    m_reader->stop();
    // QTRY_VERIFY waits with the default timeout until the stopped read's end has been handled.
    QTRY_VERIFY(!m_reader->hasRunningReads()); // the stopped read's end was handled
    // Its end came and went without a finished signal.
    QCOMPARE(calls, 0);
}

void TestInspect::callFromAnotherThreadCompletesOnReaderThread()
{
    const QString archive = goodIpa();
    // A shared record, like readWith's, but filled by connections made to this test object instead
    // of a temporary context.
    auto result = std::make_shared<Read>();
    connect(m_reader.get(), &PackageReader::finished, this, [result](const PackageReadResult &r) {
        ++result->calls;
        result->result = r;
        result->offMainThread = result->offMainThread || !onMainThread();
    });
    // The progress line is checked for the main thread too, since the caller here is another
    // thread.
    connect(m_reader.get(), &PackageReader::log, this, [result](const QString &line) {
        result->offMainThread = result->offMainThread || !onMainThread();
        result->log.append(line);
    });
    PackageReader *reader = m_reader.get();
    // read() is called from a thread other than the one the reader belongs to.
    QThread *worker = QThread::create([reader, archive] { reader->read(archive); });
    worker->start();
    // The calling thread has ended before any result is awaited, so the delivery cannot depend on
    // that thread staying alive.
    worker->wait();
    delete worker;
    // Events are processed while waiting; the queued signals arrive on the main thread.
    QTRY_VERIFY_WITH_TIMEOUT(result->calls > 0, 60000);
    QCOMPARE(result->result.failure, Failure::None);
    QCOMPARE(result->log, QStringList{progressLine(archive)});
    // Neither the log line nor finished ran on the calling thread or a worker thread.
    QVERIFY(!result->offMainThread);
}

void TestInspect::identityReads_data()
{
    QTest::addColumn<PlistFormat>("format");
    // Binary and XML property lists of the same contents must give the same identity.
    QTest::newRow("binary") << PlistFormat::Binary;
    QTest::newRow("XML") << PlistFormat::Xml;
}

void TestInspect::identityReads()
{
    QFETCH(PlistFormat, format);
    // Sample's basic info gives the bundle id, names, versions and minimum OS checked below.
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
    // label stays empty on the iOS road; androidRoad shows it filled for Android.
    QVERIFY(!identity.label);
    // A good Info.plist produces no warnings.
    QVERIFY(identity.warnings.isEmpty());
}

void TestInspect::summaryText_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<PlistFormat>("format");
    QTest::addColumn<QString>("summary");

    // One line per key, always in this order, each ending in a newline.
    QTest::newRow("all keys") << PackageFixture::basicInfo() << PlistFormat::Binary
                              << QStringLiteral("Bundle display name: Demo\n"
                                                "Bundle name: Demo\n"
                                                "Bundle identifier: com.example.demo\n"
                                                "Bundle version: 1.2.3\n"
                                                "Build version: 45\n"
                                                "Minimum OS version: 12.0\n");
    // An absent key prints "(null)"; the key line itself is never dropped.
    QTest::newRow("absent keys") << QVariantMap{{QStringLiteral("CFBundleIdentifier"),
                                                 QStringLiteral("com.example.x")}}
                                 << PlistFormat::Xml
                                 << QStringLiteral("Bundle display name: (null)\n"
                                                   "Bundle name: (null)\n"
                                                   "Bundle identifier: com.example.x\n"
                                                   "Bundle version: (null)\n"
                                                   "Build version: (null)\n"
                                                   "Minimum OS version: (null)\n");
    // The date is built in UTC, so the expected "+0000" does not depend on the machine's time
    // zone.
    const QDateTime date(QDate(2020, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    // Non-text values are printed by kind: a number as written, true as 1, a list as "(a, b)", a
    // date with its offset, a dictionary as "{k = v; }".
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
    // The full text is compared, including each line's trailing newline.
    QCOMPARE(result.identity().summary, summary);
}

void TestInspect::displayName_data()
{
    QTest::addColumn<QVariantMap>("info");
    // An invalid QVariant in this column stands for "no display name at all".
    QTest::addColumn<QVariant>("name"); // invalid: absent

    const auto display = QStringLiteral("CFBundleDisplayName");
    const auto bundle = QStringLiteral("CFBundleName");
    // CFBundleDisplayName wins over CFBundleName when both are present.
    QTest::newRow("display name first")
        << QVariantMap{{display, QStringLiteral("Shown")}, {bundle, QStringLiteral("Inner")}}
        << QVariant(QStringLiteral("Shown"));
    QTest::newRow("bundle name when no display name")
        << QVariantMap{{bundle, QStringLiteral("Inner")}} << QVariant(QStringLiteral("Inner"));
    // A present but empty display name is kept; it does not fall back to CFBundleName.
    QTest::newRow("empty display name is kept")
        << QVariantMap{{display, QString()}, {bundle, QStringLiteral("Inner")}}
        << QVariant(QString());
    QTest::newRow("neither") << QVariantMap{{QStringLiteral("CFBundleIdentifier"),
                                             QStringLiteral("x")}}
                             << QVariant();
    // A number stored as the display name comes back as its text.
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
    // An App with nothing set has no Info.plist for its app folder.
    QTest::newRow("app without Info.plist")
        << m_fixture->makeIpa(QStringLiteral("noinfo.ipa"), App{});
    // Only the main app's own Info.plist counts, never one deeper down.
    App nested;
    nested.files.insert(QStringLiteral("PlugIns/Share.appex/Info.plist"), other);
    nested.files.insert(QStringLiteral("Watch/Watch.app/Info.plist"), other);
    nested.files.insert(QStringLiteral("Frameworks/Kit.framework/Info.plist"), other);
    QTest::newRow("Info.plist of nested bundles only")
        << m_fixture->makeIpa(QStringLiteral("nested.ipa"), nested);
    // Neither file is at Payload/<name>.app/Info.plist: one is a folder deeper, one a folder
    // higher.
    QTest::newRow("Info.plist in a folder named like the app") << m_fixture->zipFiles(
        QStringLiteral("deeper.ipa"), {{QStringLiteral("Payload/Demo.app/Sub/Info.plist"), other},
                                       {QStringLiteral("Payload/Info.plist"), other}});
}

void TestInspect::missingInfoPlist()
{
    QFETCH(QString, archive);
    const Read result = read(archive);
    QCOMPARE(result.calls, 1);
    // An empty or misplaced Info.plist gives NoInfoPlist, unlike the unreadable ones below, which
    // still succeed.
    QCOMPARE(result.result.failure, Failure::NoInfoPlist);
    QCOMPARE(result.result.message, infoPlistError);
    QVERIFY(!result.result.identity);
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::unreadableInfoPlist_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind"); // "file", "folder" or "link"

    const QByteArray binary = PackageFixture::plist(PackageFixture::basicInfo());
    // 4 KiB of seeded random bytes, so the row is the same on every run.
    QByteArray garbage(4096, Qt::Uninitialized);
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(garbage.data()),
                                  garbage.size() / int(sizeof(quint32)));
    const auto file = QStringLiteral("file");
    QTest::newRow("garbage") << garbage << file;
    // A valid binary magic followed by random bytes.
    QTest::newRow("binary header, garbage after") << QByteArray("bplist00") + garbage << file;
    // The first half of a valid binary plist.
    QTest::newRow("binary cut short") << binary.left(binary.size() / 2) << file;
    QTest::newRow("empty") << QByteArray() << file;
    // Well-formed XML whose top level is an array, not the dictionary an Info.plist needs.
    QTest::newRow("top level is a list")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                      "</array></plist>")
        << file;
    // Built from the cap; unreadableInfoPlist expects it to be skipped unparsed, which requires
    // its size to exceed maxFileBytes.
    QTest::newRow("over the size cap")
        << PackageFixture::oversizedPlist(InfoPlist::maxFileBytes) << file;
    QTest::newRow("nested very deep") << PackageFixture::deeplyNestedPlist(100000) << file;
    QTest::newRow("nested to the size cap") << PackageFixture::deeplyNestedPlist(270000) << file;
    QTest::newRow("binary, nested to the size cap") << deeplyNestedBinaryPlist(400000) << file;
    // A folder stands where Info.plist should be; its bytes column is unused.
    QTest::newRow("a folder") << QByteArray() << QStringLiteral("folder");
    // A link in the package must not hand on a file of the user's.
    QTest::newRow("a link to a file outside") << binary << QStringLiteral("link");
}

void TestInspect::unreadableInfoPlist()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    App app;
    // The folder case is made by placing a file inside a folder named Info.plist.
    if (kind == QLatin1String("folder"))
        app.files.insert(QStringLiteral("Info.plist/inside.txt"), "x");
    else if (kind == QLatin1String("link"))
        app.links.insert(QStringLiteral("Info.plist"),
                         m_fixture->writeFile(QStringLiteral("users-info.plist"), bytes));
    else
        app.rawInfo = bytes;
    // dictionaryReads is a process-wide counter, so only the difference across this one read is
    // checked.
    const quint64 parsesBefore = InfoPlist::dictionaryReads();
    const Read result = readApp(app);

    // Something stands there, so this is no error: every value is absent.
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None);
    const PackageIdentity &identity = result.identity();
    QVERIFY(!identity.bundleId);
    QVERIFY(!identity.displayName);
    // The summary has six keys, so every one of them must read "(null)".
    QCOMPARE(identity.summary.count(QLatin1String(": (null)\n")), 6);
    // Exactly one warning explains why Info.plist gave nothing.
    QCOMPARE(identity.warnings.size(), 1);
    // Only a regular file of a readable size is read and parsed.
    const bool parsed = kind == QLatin1String("file") && bytes.size() <= InfoPlist::maxFileBytes;
    // Links, folders and oversized files are refused before parsing, so the count stays at zero
    // for them.
    QCOMPARE(InfoPlist::dictionaryReads() - parsesBefore, quint64(parsed ? 1 : 0));
}

void TestInspect::iconFile_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QStringList>("files");
    // Names are relative to the app folder; expected is the one whose bytes and path must come
    // back.
    QTest::addColumn<QString>("expected"); // the file whose bytes come back; empty: none

    const auto files = QStringLiteral("CFBundleIconFiles");
    const auto icons = QStringLiteral("CFBundleIcons");
    const QString appIcon = QStringLiteral("AppIcon60x60@2x.png");
    const QStringList top{appIcon, QStringLiteral("Top@2x.png")};

    QTest::newRow("primary icon") << primaryIcon({QStringLiteral("AppIcon60x60")})
                                  << QStringList{appIcon} << appIcon;
    // Of several names, only the last in the list is tried.
    QTest::newRow("last name of the list")
        << primaryIcon({QStringLiteral("Icon-40"), QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-40@2x.png"), QStringLiteral("Icon-60@2x.png")}
        << QStringLiteral("Icon-60@2x.png");
    // For a name without .png, "<name>@2x.png" is tried before "<name>.png".
    QTest::newRow("@2x form first")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-60@2x.png"), QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60@2x.png");
    QTest::newRow("plain form second")
        << primaryIcon({QStringLiteral("Icon-60")}) << QStringList{QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60.png");
    // A name already ending in ".png" is taken as the file name unchanged, even if an @2x file
    // exists beside it.
    QTest::newRow(".png name unchanged")
        << primaryIcon({QStringLiteral("Icon.png")})
        << QStringList{QStringLiteral("Icon.png"), QStringLiteral("Icon.png@2x.png")}
        << QStringLiteral("Icon.png");
    // Such a name is not retried in another form, so no icon is found.
    QTest::newRow(".png name without its file")
        << primaryIcon({QStringLiteral("Icon.png")}) << QStringList{QStringLiteral("Icon@2x.png")}
        << QString();
    QTest::newRow("upper-case PNG is no ending")
        << primaryIcon({QStringLiteral("icon.PNG")})
        << QStringList{QStringLiteral("icon.PNG"), QStringLiteral("icon.PNG.png")}
        << QStringLiteral("icon.PNG.png");
    // "@2x" is removed from the name first: "Icon@2x" becomes "Icon", and then "Icon.png" is
    // found.
    QTest::newRow("every @2x removed")
        << primaryIcon({QStringLiteral("Icon@2x")}) << QStringList{QStringLiteral("Icon.png")}
        << QStringLiteral("Icon.png");
    // CFBundleIcons of the wrong type is not passed over for the top-level list: the result is the
    // fallback icon.
    QTest::newRow("CFBundleIcons a list")
        << QVariantMap{{icons, QVariantList{QStringLiteral("Top")}},
                       {files, QVariantList{QStringLiteral("Top")}}}
        << top << appIcon;
    QTest::newRow("CFBundleIcons without primary icon")
        << QVariantMap{{icons, QVariantMap{}}, {files, QVariantList{QStringLiteral("Top")}}} << top
        << appIcon;
    // The last element is a number, not a name, so the fallback icon is used.
    QTest::newRow("list ends in a number")
        << primaryIcon({QStringLiteral("Top"), 60}) << top << appIcon;
    // Without CFBundleIcons, the top-level CFBundleIconFiles list is used, and again its last
    // name.
    QTest::newRow("top-level list")
        << QVariantMap{{files, QVariantList{QStringLiteral("A"), QStringLiteral("Top")}}}
        << QStringList{QStringLiteral("A@2x.png"), QStringLiteral("Top@2x.png")}
        << QStringLiteral("Top@2x.png");
    // A top-level text value is not treated as a one-name list.
    QTest::newRow("top-level text, not a list")
        << QVariantMap{{files, QStringLiteral("Top")}} << top << appIcon;
    QTest::newRow("no icon keys") << PackageFixture::basicInfo() << QStringList{appIcon} << appIcon;
    // "raw" is a marker for iconFile, which writes an unparsable Info.plist instead of this map.
    QTest::newRow("unreadable Info.plist")
        << QVariantMap{{QStringLiteral("raw"), true}} << QStringList{appIcon} << appIcon;
    // Names from Info.plist that match no file give no icon; no other file is taken in their
    // place.
    QTest::newRow("no icon file") << primaryIcon({QStringLiteral("Icon-60")}) << QStringList{}
                                  << QString();
    // Names that climb out of the app folder are never read, even though matching members exist.
    QTest::newRow("name leading out of the folder")
        << primaryIcon({QStringLiteral("../Outside")})
        << QStringList{QStringLiteral("../Outside@2x.png"), QStringLiteral("../Outside.png")}
        << QString();
    // Names with a folder part are not read either.
    QTest::newRow("name in a subfolder")
        << primaryIcon({QStringLiteral("Sub/Icon")})
        << QStringList{QStringLiteral("Sub/Icon@2x.png"), QStringLiteral("Sub/Icon.png")}
        << QString();
    // The @2x name is a folder, so the plain form is used.
    QTest::newRow("icon file is a folder")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("Icon-60@2x.png/inside.png"), QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60.png");
    // A link in the package must not hand on a file of the user's.
    QTest::newRow("icon file is a link out of the folder")
        << primaryIcon({QStringLiteral("Icon-60")})
        << QStringList{QStringLiteral("link:Icon-60@2x.png")} << QString();
    // Members are found by their exact names: wildcard characters match only themselves.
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
    // The sentinel key from the "unreadable Info.plist" row.
    if (info.contains(QStringLiteral("raw")))
        app.rawInfo = QByteArray("not a property list");
    else
        app.info = info;
    for (const QString &name : files) {
        // A "link:" prefix makes the rest of the name a link to a file the user owns; mid(5) drops
        // the five-character prefix.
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
        // On failure, the message shows the bytes that came back when none were expected.
        QVERIFY2(!identity.iconBytes, identity.iconBytes.value_or(QByteArray()).constData());
        QCOMPARE(identity.iconPath, QString());
    } else {
        QCOMPARE(identity.iconBytes, PackageFixture::iconBytes(expected));
        // The path is relative to the archive root; the default app folder is Payload/Demo.app.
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
    // The identity is Main's, not that of the first Info.plist in the archive.
    QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.main"));
    QCOMPARE(result.identity().displayName, QStringLiteral("Main"));
    QCOMPARE(result.identity().iconBytes, icon("Main"));
    // The icon comes from Main.app's own folder, not from a nested bundle's.
    QCOMPARE(result.identity().iconPath, QStringLiteral("Payload/Main.app/MainIcon@2x.png"));
}

void TestInspect::readsThePackageOnce_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QString>("iconFile"); // empty: none
    // How many member reads the icon should cost: 1 when its file exists, 0 when none.
    QTest::addColumn<int>("iconReads");

    QTest::newRow("icon in its @2x form")
        << PackageFixture::basicInfo() << QStringLiteral("AppIcon60x60@2x.png") << 1;
    QVariantMap plain = PackageFixture::basicInfo();
    plain.insert(primaryIcon({QStringLiteral("Icon-60")}));
    QTest::newRow("icon in its plain form") << plain << QStringLiteral("Icon-60.png") << 1;
    // basicInfo names no icon and the fallback file is absent, so looking for it costs no member
    // read.
    QTest::newRow("no icon") << PackageFixture::basicInfo() << QString() << 0;
}

void TestInspect::readsThePackageOnce()
{
    QFETCH(QVariantMap, info);
    QFETCH(QString, iconFile);
    QFETCH(int, iconReads);

    App app = appWith(info);
    if (!iconFile.isEmpty())
        app.files.insert(iconFile, PackageFixture::iconBytes(iconFile));
    // 50 filler members that must never be read; the member read count would show it.
    for (int i = 0; i < 50; ++i) // other members are never touched
        app.files.insert(QStringLiteral("Assets/file-%1.png").arg(i), QByteArray::number(i));
    const quint64 parsesBefore = InfoPlist::dictionaryReads();
    // Process-wide counters, compared before and after this read only.
    const quint64 openingsBefore = ZipMembers::openings();
    const quint64 memberReadsBefore = ZipMembers::memberReads();
    const Read result = readApp(app);

    QCOMPARE(result.result.failure, Failure::None);
    // Info.plist is parsed once, not once per lookup.
    QCOMPARE(InfoPlist::dictionaryReads() - parsesBefore, quint64(1));
    // The archive was opened once; only the Info.plist and the icon were read from it.
    QCOMPARE(ZipMembers::openings() - openingsBefore, quint64(1));
    // One read for Info.plist plus one for the icon, whichever of its forms was found.
    QCOMPARE(ZipMembers::memberReads() - memberReadsBefore, quint64(1 + iconReads));
    QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.demo"));
    if (iconReads > 0) {
        QCOMPARE(result.identity().iconPath, QStringLiteral("Payload/Demo.app/") + iconFile);
        QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(iconFile));
    }
}

void TestInspect::largePackageUsesLittleDisk()
{
    // The sparse member uses little disk, but the stored archive holds its full gibibyte.
    if (QStorageInfo(m_home.path()).bytesAvailable() < 2 * gibibyte)
        QSKIP("less than 2 GiB free for the 1 GiB package");
    App app = namedApp(QStringLiteral("Huge"));
    // A sparse 1 GiB member makes the archive large without writing that much data at build time.
    app.sparseFiles.insert(QStringLiteral("Frameworks/Huge.framework/Huge"), gibibyte);
    // Stored, not compressed, so the archive really exceeds 1 GiB on disk.
    const QString archive = m_fixture->makeStoredIpa(QStringLiteral("huge.ipa"), {app});
    // The guard deletes the 1 GiB archive even when a check below fails.
    const auto removeArchive = qScopeGuard([&] { QFile::remove(archive); });
    QVERIFY(!archive.isEmpty());
    QVERIFY(QFileInfo(archive).size() > gibibyte);

    // What the whole process reads while the package is read: its directory and two members.
    const qint64 readBefore = bytesReadByThisProcess();
    QVERIFY(readBefore >= 0);
    const Read result = read(archive);
    const qint64 bytesRead = bytesReadByThisProcess() - readBefore;
    QCOMPARE(result.result.failure, Failure::None);
    QCOMPARE(result.identity().bundleId, QStringLiteral("com.example.huge"));
    QCOMPARE(result.identity().iconBytes, PackageFixture::iconBytes(QStringLiteral("Huge")));
    // Under 10 MiB against an archive of more than 1 GiB: the read seeks to what it needs instead
    // of scanning the file.
    QVERIFY2(bytesRead < 10 * mebibyte, QByteArray::number(bytesRead).constData());
    QCOMPARE(leftBehind(), QStringList()); // and it writes nothing
}

void TestInspect::twoReadersAtOnceDoNotMix()
{
    const QString first =
        m_fixture->makeIpa(QStringLiteral("first.ipa"), namedApp(QStringLiteral("First")));
    const QString second =
        m_fixture->makeIpa(QStringLiteral("second.ipa"), namedApp(QStringLiteral("Second")));
    // Two independent readers, each with its own worker, read at the same time.
    PackageReader a;
    PackageReader b;
    std::optional<PackageReadResult> resultA;
    std::optional<PackageReadResult> resultB;
    QStringList logA;
    QStringList logB;
    // Lambdas capture locals by reference; the readers are locals declared earlier, so they are
    // destroyed, and disconnected, before these locals.
    connect(&a, &PackageReader::finished, this, [&](const PackageReadResult &r) { resultA = r; });
    connect(&b, &PackageReader::finished, this, [&](const PackageReadResult &r) { resultB = r; });
    connect(&a, &PackageReader::log, this, [&](const QString &line) { logA.append(line); });
    connect(&b, &PackageReader::log, this, [&](const QString &line) { logB.append(line); });
    a.read(first);
    b.read(second);
    // Both reads are in progress at once, so they really overlap.
    QVERIFY(a.isReading() && b.isReading());
    QVERIFY(a.hasRunningReads() && b.hasRunningReads()); // each on a worker thread of its own
    // Waits until both have reported.
    QTRY_VERIFY_WITH_TIMEOUT(resultA && resultB, 60000);

    QCOMPARE(resultA->identity->bundleId, QStringLiteral("com.example.first"));
    QCOMPARE(resultA->identity->iconBytes, PackageFixture::iconBytes(QStringLiteral("First")));
    QCOMPARE(resultB->identity->bundleId, QStringLiteral("com.example.second"));
    QCOMPARE(resultB->identity->iconBytes, PackageFixture::iconBytes(QStringLiteral("Second")));
    // Each reader logs only its own archive's progress line.
    QCOMPARE(logA, QStringList{progressLine(first)});
    QCOMPARE(logB, QStringList{progressLine(second)});
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::androidRoad()
{
    // A real APK kept in the source tree, not one built by the fixture.
    const Read good =
        read(plumexSourceDir() + QStringLiteral("/tests/fixtures/apk/label-zh-cn.apk"));
    QCOMPARE(good.calls, 1);
    QVERIFY(!good.early);
    // The Android road emits no progress line.
    QVERIFY(good.log.isEmpty());
    QCOMPARE(good.result.failure, Failure::None);
    const PackageIdentity &identity = good.identity();
    QCOMPARE(identity.kind, PackageIdentity::Kind::Android);
    QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.demo"));
    QCOMPARE(identity.shortVersion, QStringLiteral("2.3.1"));
    QCOMPARE(identity.build, QStringLiteral("42"));
    QCOMPARE(identity.minimumOs, QStringLiteral("21"));
    // The label comes from the package's Chinese string resource.
    QCOMPARE(identity.label, QStringLiteral("普鲁简体"));
    // On Android the display name is the label.
    QCOMPARE(identity.displayName, identity.label);
    QCOMPARE(identity.iconPath, QStringLiteral("res/mipmap-xxxhdpi-v4/ic_launcher.png"));
    // The bytes begin with the PNG signature.
    QVERIFY(identity.iconBytes && identity.iconBytes->startsWith("\x89PNG"));
    // The summary text is made only on the iOS road.
    QVERIFY(identity.summary.isEmpty());

    // A package that cannot be read is still a package: warnings say why, nothing fails.
    const Read broken = read(m_fixture->writeFile(QStringLiteral("broken.apk"), "not a zip"));
    QCOMPARE(broken.calls, 1);
    QCOMPARE(broken.result.failure, Failure::None);
    QCOMPARE(broken.identity().kind, PackageIdentity::Kind::Android);
    QVERIFY(!broken.identity().bundleId);
    QVERIFY(!broken.identity().warnings.isEmpty());
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::iosProfile_data()
{
    // Rows with a fixture name read PreflightFixtures' archive; an empty name means the row's App
    // is packaged by readApp.
    QTest::addColumn<QString>("archive"); // a fixture's name, else made from app
    QTest::addColumn<App>("app");
    QTest::addColumn<ProfileState>("state");
    // For Read rows the exact profile name; for Unreadable rows a part of profileProblem.
    QTest::addColumn<QString>("detail"); // the profile's name, or a part of the problem

    const App none;
    // Every fixture here has a profile that reads; they differ only in profile name.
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
    // An empty detail: Missing carries no problem text.
    QTest::newRow("ios-none.ipa") << "ios-none.ipa" << none << ProfileState::Missing << "";

    const auto member = QStringLiteral("embedded.mobileprovision");
    App garbage = namedApp(QStringLiteral("Garbage"));
    garbage.files.insert(member, "not an envelope");
    QTest::newRow("garbage") << "" << garbage << ProfileState::Unreadable
                             << "no readable profile: not a CMS envelope";
    App link = namedApp(QStringLiteral("Link"));
    // A relative link leading out of the archive; the link itself is refused, never followed.
    link.links.insert(member, QStringLiteral("../../../etc/passwd"));
    QTest::newRow("a link") << "" << link << ProfileState::Unreadable
                            << "no readable profile: embedded.mobileprovision is a link";
    App folder = namedApp(QStringLiteral("Folder"));
    folder.files.insert(member + QStringLiteral("/inner"), "x");
    QTest::newRow("a folder") << "" << folder << ProfileState::Unreadable
                              << "no readable profile: embedded.mobileprovision is a folder";
    App large = namedApp(QStringLiteral("Large"));
    // A sparse member one byte over the envelope cap, refused by its announced size.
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

    // QFAIL, so missing fixtures never pass as a skip.
    if (PreflightFixtures::folder().isEmpty())
        QFAIL("the pre-flight fixtures could not be made");
    // An empty archive name means the row's App is packaged and read through readApp.
    const Read result = archive.isEmpty() ? readApp(app) : read(PreflightFixtures::path(archive));
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.result.failure, Failure::None); // a profile never fails the read
    const PackageIdentity &identity = result.identity();
    // The bundle id is read for every state, whatever the profile's state.
    QVERIFY(identity.bundleId);
    QCOMPARE(identity.profileState, state);
    // The profile object exists only in the Read state.
    QCOMPARE(identity.profile.has_value(), state == ProfileState::Read);
    if (state == ProfileState::Read) {
        QCOMPARE(identity.profile->name, detail);
        QCOMPARE(identity.profile->teamId, QStringLiteral("TEAMID1234"));
        // Every Read fixture carries a signature that verifies.
        QVERIFY(identity.profile->signatureVerifies);
        QCOMPARE(identity.bundleId, QStringLiteral("com.plumex.fixture"));
    }
    // An Unreadable profile explains itself; every other state leaves the problem text empty.
    if (state == ProfileState::Unreadable)
        QVERIFY2(identity.profileProblem.contains(detail), qPrintable(identity.profileProblem));
    else
        QCOMPARE(identity.profileProblem, QString());
    QCOMPARE(leftBehind(), QStringList());
}

void TestInspect::androidSigning_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<bool>("v2");
    // -1 means the package does not say whether it is debuggable.
    QTest::addColumn<int>("debuggable"); // -1: not given

    // This fixture has a v2 signing block and declares itself debuggable.
    QTest::newRow("debuggable") << "android-debuggable.apk" << true << true << 1;
    QTest::newRow("v1 signed") << "android-signed-v1.apk" << true << false << 0;
    // An unsigned package has no v2 block and no debuggable flag.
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
    // Signing facts are present for every Android fixture, signed or not.
    QVERIFY(identity.signing);
    QCOMPARE(identity.signing->isSigned(), isSigned);
    QCOMPARE(identity.signing->v2Block, v2);
    // Both the presence of the flag and its value must match the row.
    QCOMPARE(identity.debuggable.has_value(), debuggable >= 0);
    QCOMPARE(identity.debuggable.value_or(false), debuggable == 1);
    // The Android road never reads a provisioning profile.
    QCOMPARE(identity.profileState, ProfileState::NotRead);
}

// Runs the tests with a QCoreApplication, no GUI. The .moc include is needed because TestInspect,
// a Q_OBJECT class, is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestInspect)
#include "tst_inspect.moc"

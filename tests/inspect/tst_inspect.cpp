#include "inspect/FileHandler.h"
#include "inspect/InfoPlist.h"

#include "PackageFixture.h"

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
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using App = PackageFixture::App;
using PlistFormat = PackageFixture::PlistFormat;
using Operation = void (FileHandler::*)(const FileHandler::ValueCallback &,
                                        const FileHandler::TextCallback &);

namespace {

const QString unzipFailed = QStringLiteral("Unzip failed. Please try again");
const QString invalidSource = QStringLiteral("You must choose a valid *.ipa file");
const QString infoPlistError =
    QStringLiteral("You didn't select any IPA file, or the IPA file you selected is corrupted, or "
                   "the Info.plist of the IPA file is corrupted.");

// What the callbacks of one extraction reported.
struct Extraction
{
    int calls = 0;
    bool succeeded = false;
    QString error;
    QStringList log;
    bool offMainThread = false;
};

// What one Info.plist operation reported, before it returned.
struct Reply
{
    int calls = 0;
    QVariant value;
    std::optional<QString> error;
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

// Child processes of this program that run unzip (zombies included).
int unzipChildren()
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
        if (line.contains(QLatin1String("(unzip)")) && rest.size() > 1 && rest.at(1) == self)
            ++count;
    }
    return count;
}

} // namespace

class TestInspect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void sharedInstanceIsOneObject();
    void foldersArePrivateToTheUser();
    void extraction_data();
    void extraction();
    void refusesOtherExtensions_data();
    void refusesOtherExtensions();
    void successiveExtractionsDoNotMix();
    void successComesAfterTheToolEnded();
    void newExtractionReplacesRunningOne();
    void callFromAnotherThreadCompletesOnMainThread();
    void toolThatCannotStartFails();
    void refusesWorkingFolderItCannotMakePrivate();
    void removeWorkingDirectory();
    void removalGoesOnPastItemsItCannotRemove();

    void identityReads_data();
    void identityReads();
    void summaryText_data();
    void summaryText();
    void displayName_data();
    void displayName();
    void missingInfoPlist();
    void unreadableInfoPlist_data();
    void unreadableInfoPlist();
    void iconFile_data();
    void iconFile();

private:
    static FileHandler *handler() { return FileHandler::sharedInstance(); }
    Extraction extract(const QString &archive);
    static Reply ask(Operation operation);
    // Writes app into a folder of its own and makes it the handler's app folder.
    QString useApp(const App &app, const QString &folderName);
    QString goodIpa(const QString &fileName = QStringLiteral("good.ipa"));
    // A package with a large incompressible file zz-large.bin, whose bytes go to content.
    QString largeIpa(QByteArray *content);

    QTemporaryDir m_home;
    std::unique_ptr<PackageFixture> m_fixture;
    QString m_workingPath;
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
}

void TestInspect::init()
{
    if (m_workingPath.isEmpty())
        m_workingPath = handler()->workingPath();
    handler()->setWorkingPath(m_workingPath);
    handler()->setAppPath(QString());
    handler()->setUnzipProgram(QStringLiteral("/usr/bin/unzip"));
}

Extraction TestInspect::extract(const QString &archive)
{
    auto result = std::make_shared<Extraction>();
    const auto note = [result] {
        ++result->calls;
        result->offMainThread = result->offMainThread || !onMainThread();
    };
    handler()->unzipIpaFromSource(
        archive, [result](const QString &line) { result->log.append(line); },
        [result, note](const QString &error) {
            note();
            result->error = error;
        },
        [result, note](const QVariant &) {
            note();
            result->succeeded = true;
        });
    // A timeout leaves calls at 0, which the caller checks.
    (void)QTest::qWaitFor([result] { return result->calls > 0; }, 60000);
    QCoreApplication::processEvents(); // a second delivery would show up here
    return *result;
}

Reply TestInspect::ask(Operation operation)
{
    auto reply = std::make_shared<Reply>();
    (handler()->*operation)(
        [reply](const QVariant &value) {
            ++reply->calls;
            reply->value = value;
        },
        [reply](const QString &error) {
            ++reply->calls;
            reply->error = error;
        });
    return *reply;
}

QString TestInspect::useApp(const App &app, const QString &folderName)
{
    const QString folder = m_home.path() + QStringLiteral("/apps/") + folderName;
    QDir(folder).removeRecursively();
    const QString appFolder = m_fixture->writeApp(app, folder);
    handler()->setAppPath(appFolder);
    return appFolder;
}

QString TestInspect::goodIpa(const QString &fileName)
{
    App app = appWith(PackageFixture::basicInfo(QStringLiteral("Good")));
    app.name = QStringLiteral("Good");
    return m_fixture->makeIpa(fileName, app);
}

QString TestInspect::largeIpa(QByteArray *content)
{
    QByteArray large(24 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()),
                                  large.size() / int(sizeof(quint32)));
    App app = appWith(PackageFixture::basicInfo(QStringLiteral("Large")));
    app.name = QStringLiteral("Large");
    app.files.insert(QStringLiteral("zz-large.bin"), large);
    *content = large;
    return m_fixture->makeIpa(QStringLiteral("large.ipa"), app);
}

void TestInspect::sharedInstanceIsOneObject()
{
    QList<FileHandler *> seen(8, nullptr);
    QList<QThread *> threads;
    for (qsizetype i = 0; i < seen.size(); ++i)
        threads.append(QThread::create([&seen, i] { seen[i] = FileHandler::sharedInstance(); }));
    for (QThread *thread : threads)
        thread->start();
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    for (FileHandler *instance : seen)
        QCOMPARE(instance, handler());
    QCOMPARE(handler()->thread(), QCoreApplication::instance()->thread());
}

void TestInspect::foldersArePrivateToTheUser()
{
    const QString working = handler()->workingPath();
    QVERIFY2(working.startsWith(m_home.path() + QLatin1Char('/')), qPrintable(working));
    QVERIFY(working.endsWith(QLatin1String("/resign")));
    QCOMPARE(FileHandler::getDocumentFolderPath(),
             QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    QVERIFY(FileHandler::getDocumentFolderPath().startsWith(m_home.path() + QLatin1Char('/')));

    // A folder left open to everybody is replaced by a private one.
    QVERIFY(QDir().mkpath(working));
    QVERIFY(QFile::setPermissions(working, QFile::Permissions(0x7777)));
    QVERIFY(QFile(working + QStringLiteral("/stale.txt")).open(QIODevice::WriteOnly));
    const Extraction result = extract(goodIpa());
    QVERIFY(result.succeeded);
    QCOMPARE(permissionBits(working), 0700);
    QVERIFY(!QFile::exists(working + QStringLiteral("/stale.txt")));
}

void TestInspect::extraction_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("findsApp");

    const PackageFixture &f = *m_fixture;
    const QByteArray info = PackageFixture::plist(PackageFixture::basicInfo());
    const QString good = goodIpa();
    const QString outside = m_home.path() + QStringLiteral("/outside/Real.app");
    QDir().mkpath(outside);
    QFile::copy(m_fixture->writeFile(QStringLiteral("real-info.plist"), info),
                outside + QStringLiteral("/Info.plist"));

    QTest::newRow("good package") << good << true << true;
    QTest::newRow("upper-case extension") << goodIpa(QStringLiteral("UPPER.IPA")) << true << true;
    QTest::newRow("truncated") << f.truncatedCopy(good, QStringLiteral("truncated.ipa")) << false
                               << false;
    QTest::newRow("not a zip") << f.writeFile(QStringLiteral("notzip.ipa"), "not an archive\n")
                               << false << false;
    QTest::newRow("no Payload folder")
        << f.zipFiles(QStringLiteral("nopayload.ipa"),
                      {{QStringLiteral("Other/Demo.app/Info.plist"), info}})
        << false << false;
    QTest::newRow("extracts with a warning")
        << f.withLeadingJunk(good, QStringLiteral("junk.ipa")) << false << false;
    // unzip strips "../" quietly under -q (exit status 0) and refuses absolute names with a
    // warning (exit status 1); either way the entries stay inside the working folder.
    const QByteArray goodInfo =
        PackageFixture::plist(PackageFixture::basicInfo(QStringLiteral("Good")));
    const QList<std::pair<QString, QByteArray>> parentEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {QStringLiteral("../escaped-1.txt"), "x"},
        {QStringLiteral("../../escaped-2.txt"), "x"},
        {QStringLiteral("Payload/../../escaped-3.txt"), "x"}};
    QTest::newRow("entries with parent steps")
        << f.writeFile(QStringLiteral("parent.ipa"), PackageFixture::storedZip(parentEntries))
        << true << true;
    const QList<std::pair<QString, QByteArray>> absoluteEntries{
        {QStringLiteral("Payload/Good.app/Info.plist"), goodInfo},
        {m_home.path() + QStringLiteral("/escaped-4.txt"), "x"}};
    QTest::newRow("entry with an absolute name")
        << f.writeFile(QStringLiteral("absolute.ipa"), PackageFixture::storedZip(absoluteEntries))
        << false << false;
    QTest::newRow("Payload without an app")
        << f.zipFiles(QStringLiteral("noapp.ipa"), {{QStringLiteral("Payload/readme.txt"), "x"}})
        << true << false;
    QTest::newRow("app folder is a link")
        << f.zipFiles(QStringLiteral("linked.ipa"), {},
                      {{QStringLiteral("Payload/Linked.app"), outside}})
        << true << false;
}

void TestInspect::extraction()
{
    QFETCH(QString, archive);
    QFETCH(bool, succeeds);
    QFETCH(bool, findsApp);
    QVERIFY(!archive.isEmpty());
    const QString working = handler()->workingPath();

    const Extraction result = extract(archive);
    QCOMPARE(result.calls, 1);
    QVERIFY(!result.offMainThread);
    QCOMPARE(result.log, QStringList({QStringLiteral("Setting up working directory in ") + working,
                                      QStringLiteral("Unzipping ipa file in ") + working}));
    QCOMPARE(result.succeeded, succeeds);
    QCOMPARE(result.error, succeeds ? QString() : unzipFailed);
    QCOMPARE(handler()->sourcePath(), archive);

    // Whatever the archive holds, nothing lands outside the working folder.
    QDirIterator it(m_home.path(), {QStringLiteral("escaped*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString found = it.next();
        QVERIFY2(found.startsWith(working + QLatin1Char('/')), qPrintable(found));
    }

    if (findsApp) {
        QVERIFY2(handler()->appPath().startsWith(working + QStringLiteral("/Payload/")),
                 qPrintable(handler()->appPath()));
        QCOMPARE(ask(&FileHandler::getDefaultBundleIDWithSuccess).value,
                 QVariant(QStringLiteral("com.example.good")));
    } else {
        QCOMPARE(handler()->appPath(), QString());
    }
    if (succeeds && !findsApp) { // the next step finds no Info.plist and clears the folder
        QVERIFY(QFileInfo::exists(working));
        QCOMPARE(ask(&FileHandler::showIpaInfoWithSuccess).error, infoPlistError);
        QVERIFY(!QFileInfo::exists(working));
    }
}

void TestInspect::refusesOtherExtensions_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("apk") << QStringLiteral("app.apk");
    QTest::newRow("zip") << QStringLiteral("app.zip");
    QTest::newRow("ipa before the extension") << QStringLiteral("app.ipa.zip");
    QTest::newRow("no extension") << QStringLiteral("ipa");
}

void TestInspect::refusesOtherExtensions()
{
    QFETCH(QString, fileName);
    QVERIFY(extract(goodIpa()).succeeded);
    const QString appFolder = handler()->appPath();
    const QString marker = handler()->workingPath() + QStringLiteral("/marker.txt");
    QVERIFY(QFile(marker).open(QIODevice::WriteOnly));

    const QString source = goodIpa(fileName); // a real archive: only its name is wrong
    const Extraction result = extract(source);
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.error, invalidSource);
    QVERIFY(result.log.isEmpty());
    QCOMPARE(handler()->sourcePath(), source);
    QVERIFY(QFile::exists(marker));
    QCOMPARE(handler()->appPath(), appFolder);
    QVERIFY(QFile::exists(appFolder + QStringLiteral("/Info.plist")));
}

void TestInspect::successiveExtractionsDoNotMix()
{
    App first = appWith(PackageFixture::basicInfo(QStringLiteral("First")));
    first.name = QStringLiteral("First");
    first.files.insert(QStringLiteral("only-first.txt"), "1");
    App second = appWith(PackageFixture::basicInfo(QStringLiteral("Second")));
    second.name = QStringLiteral("Second");

    QVERIFY(extract(m_fixture->makeIpa(QStringLiteral("first.ipa"), first)).succeeded);
    const QString firstApp = handler()->appPath();
    QVERIFY(firstApp.endsWith(QLatin1String("/Payload/First.app")));
    QVERIFY(extract(m_fixture->makeIpa(QStringLiteral("second.ipa"), second)).succeeded);

    QVERIFY(handler()->appPath().endsWith(QLatin1String("/Payload/Second.app")));
    QVERIFY(!QFileInfo::exists(firstApp));
    QCOMPARE(QDir(handler()->workingPath() + QStringLiteral("/Payload"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Second.app")});
    QCOMPARE(ask(&FileHandler::getDefaultBundleIDWithSuccess).value,
             QVariant(QStringLiteral("com.example.second")));
}

void TestInspect::successComesAfterTheToolEnded()
{
    // A large file: an early success would find it cut short, or unzip still there.
    QByteArray large;
    const QString archive = largeIpa(&large);
    bool complete = false;
    int childrenLeft = -1;
    int calls = 0;
    handler()->unzipIpaFromSource(
        archive, {}, [&](const QString &) { ++calls; },
        [&](const QVariant &) {
            ++calls;
            childrenLeft = unzipChildren();
            QFile file(handler()->appPath() + QStringLiteral("/zz-large.bin"));
            complete = file.open(QIODevice::ReadOnly) && file.readAll() == large;
        });
    QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 60000);
    QCOMPARE(childrenLeft, 0);
    QVERIFY(complete);
    QCOMPARE(calls, 1);
}

void TestInspect::newExtractionReplacesRunningOne()
{
    App many = appWith(PackageFixture::basicInfo(QStringLiteral("Many")));
    many.name = QStringLiteral("Many");
    for (int i = 0; i < 5000; ++i)
        many.files.insert(QStringLiteral("file-%1.txt").arg(i), QByteArray::number(i));
    const QString slow = m_fixture->makeIpa(QStringLiteral("many.ipa"), many);
    int firstCalls = 0;
    handler()->unzipIpaFromSource(
        slow, {}, [&](const QString &) { ++firstCalls; }, [&](const QVariant &) { ++firstCalls; });
    const QString working = handler()->workingPath();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(working + QStringLiteral("/Payload/Many.app")),
                             60000);
    if (firstCalls > 0 || unzipChildren() == 0)
        QSKIP("the first extraction ended before it could be overtaken");

    // The running tool must not go on writing into the next package's folder.
    const Extraction second = extract(goodIpa());
    QCOMPARE(second.calls, 1);
    QVERIFY(second.succeeded);
    QTRY_COMPARE_WITH_TIMEOUT(unzipChildren(), 0, 60000); // an unstopped tool would end here
    QCOMPARE(firstCalls, 0);                              // its callbacks were replaced
    QCOMPARE(QDir(working + QStringLiteral("/Payload"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Good.app")});
}

void TestInspect::callFromAnotherThreadCompletesOnMainThread()
{
    const QString archive = goodIpa();
    auto result = std::make_shared<Extraction>();
    QThread *worker = QThread::create([result, archive] {
        const auto note = [result] {
            ++result->calls;
            result->offMainThread = result->offMainThread || !onMainThread();
        };
        handler()->unzipIpaFromSource(
            archive,
            [result](const QString &line) {
                result->offMainThread = result->offMainThread || !onMainThread();
                result->log.append(line);
            },
            [note](const QString &) { note(); },
            [result, note](const QVariant &) {
                note();
                result->succeeded = true;
            });
    });
    worker->start();
    worker->wait();
    delete worker;
    QTRY_VERIFY_WITH_TIMEOUT(result->calls > 0, 60000);
    QVERIFY(result->succeeded);
    QCOMPARE(result->log.size(), 2);
    QVERIFY(!result->offMainThread);
}

void TestInspect::toolThatCannotStartFails()
{
    handler()->setUnzipProgram(m_home.path() + QStringLiteral("/no-such-tool"));
    const Extraction result = extract(goodIpa());
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.error, unzipFailed);
    QVERIFY(!result.offMainThread);
}

void TestInspect::refusesWorkingFolderItCannotMakePrivate()
{
    // Someone planted a link where the working folder goes, and we cannot remove it.
    const QString shared = m_home.path() + QStringLiteral("/shared");
    const QString target = m_home.path() + QStringLiteral("/planted-target");
    QVERIFY(QDir().mkpath(shared) && QDir().mkpath(target));
    QVERIFY(QFile::link(target, shared + QStringLiteral("/resign")));
    if (!lockFolder(shared, true))
        QSKIP("no way to make a folder's entries unremovable here");
    const auto unlock = qScopeGuard([&] { lockFolder(shared, false); });

    handler()->setWorkingPath(shared + QStringLiteral("/resign"));
    const Extraction result = extract(goodIpa());
    QCOMPARE(result.calls, 1);
    QCOMPARE(result.error, unzipFailed);
    QVERIFY(QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(QFileInfo(shared + QStringLiteral("/resign")).isSymLink());
}

void TestInspect::removeWorkingDirectory()
{
    handler()->setWorkingPath(QString());
    QVERIFY(!handler()->removeWorkingDirectory());
    const QString working = m_home.path() + QStringLiteral("/remove-me");
    handler()->setWorkingPath(working);
    QVERIFY(!handler()->removeWorkingDirectory());

    // Links are removed, never followed: what they lead to stays.
    const QString kept = m_fixture->writeFile(QStringLiteral("kept/file.txt"), "keep");
    QVERIFY(QDir().mkpath(working + QStringLiteral("/Payload/A.app")));
    QVERIFY(QFile::link(QFileInfo(kept).absolutePath(),
                        working + QStringLiteral("/Payload/A.app/dir-link")));
    QVERIFY(QFile::link(kept, working + QStringLiteral("/file-link")));
    QVERIFY(handler()->removeWorkingDirectory());
    QVERIFY(!QFileInfo::exists(working));
    QVERIFY(QFile::exists(kept));
}

void TestInspect::removalGoesOnPastItemsItCannotRemove()
{
    const QString working = m_home.path() + QStringLiteral("/partly-removable");
    const QString locked = working + QStringLiteral("/locked");
    QVERIFY(QDir().mkpath(locked));
    for (const QString &name : {QStringLiteral("/a.txt"), QStringLiteral("/locked/inner.txt"),
                                QStringLiteral("/z.txt")}) {
        QFile file(working + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (!lockFolder(locked, true))
        QSKIP("no way to make a folder's entries unremovable here");
    const auto unlock = qScopeGuard([&] { lockFolder(locked, false); });

    for (const QString &item : {locked + QStringLiteral("/inner.txt"), locked, working}) {
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^fileManager:shouldProceedAfterError: "
                                                            ".+ removingItemAtPath: ") +
                                             QRegularExpression::escape(item) + QLatin1Char('$')));
    }
    handler()->setWorkingPath(working);
    QVERIFY(!handler()->removeWorkingDirectory());
    QVERIFY(!QFile::exists(working + QStringLiteral("/a.txt")));
    QVERIFY(!QFile::exists(working + QStringLiteral("/z.txt")));
    QVERIFY(QFile::exists(locked + QStringLiteral("/inner.txt")));
}

void TestInspect::identityReads_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("binary") << int(PlistFormat::Binary);
    QTest::newRow("XML") << int(PlistFormat::Xml);
}

void TestInspect::identityReads()
{
    QFETCH(int, format);
    useApp(appWith(PackageFixture::basicInfo(QStringLiteral("Sample")), PlistFormat(format)),
           QString::fromLatin1(QTest::currentDataTag()));

    const Reply id = ask(&FileHandler::getDefaultBundleIDWithSuccess);
    const Reply name = ask(&FileHandler::getDefaultProductNameWithSuccess);
    const Reply version = ask(&FileHandler::getDefaultShortVersionWithSuccess);
    for (const Reply &reply : {id, name, version}) {
        QCOMPARE(reply.calls, 1);
        QVERIFY(!reply.error);
    }
    QCOMPARE(id.value, QVariant(QStringLiteral("com.example.sample")));
    QCOMPARE(name.value, QVariant(QStringLiteral("Sample")));
    QCOMPARE(version.value, QVariant(QStringLiteral("1.2.3")));
}

void TestInspect::summaryText_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("summary");

    QTest::newRow("all keys") << PackageFixture::basicInfo() << int(PlistFormat::Binary)
                              << QStringLiteral("Bundle display name: Demo\n"
                                                "Bundle name: Demo\n"
                                                "Bundle identifier: com.example.demo\n"
                                                "Bundle version: 1.2.3\n"
                                                "Build version: 45\n"
                                                "Minimum OS version: 12.0\n");
    QTest::newRow("absent keys") << QVariantMap{{QStringLiteral("CFBundleIdentifier"),
                                                 QStringLiteral("com.example.x")}}
                                 << int(PlistFormat::Xml)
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
        << int(PlistFormat::Binary)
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
    QFETCH(int, format);
    QFETCH(QString, summary);
    useApp(appWith(info, PlistFormat(format)), QString::fromLatin1(QTest::currentDataTag()));
    const Reply reply = ask(&FileHandler::showIpaInfoWithSuccess);
    QCOMPARE(reply.calls, 1);
    QVERIFY(!reply.error);
    QCOMPARE(reply.value.toString(), summary);
}

void TestInspect::displayName_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<QVariant>("name");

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
    QTest::newRow("a number") << QVariantMap{{display, 42}} << QVariant(qint64(42));
}

void TestInspect::displayName()
{
    QFETCH(QVariantMap, info);
    QFETCH(QVariant, name);
    useApp(appWith(info), QString::fromLatin1(QTest::currentDataTag()));
    const Reply reply = ask(&FileHandler::getDefaultProductNameWithSuccess);
    QCOMPARE(reply.calls, 1);
    QVERIFY(!reply.error);
    QCOMPARE(reply.value, name);
    QCOMPARE(reply.value.toString(), name.toString()); // what the caller takes
}

void TestInspect::missingInfoPlist()
{
    const QString working = m_home.path() + QStringLiteral("/work-missing");
    handler()->setWorkingPath(working);
    QVERIFY(m_fixture->writeApp(App{}, working).size() > 0);

    for (const QString &appFolder : {QString(), working + QStringLiteral("/Demo.app")}) {
        handler()->setAppPath(appFolder);
        for (Operation operation : {&FileHandler::getDefaultBundleIDWithSuccess,
                                    &FileHandler::getDefaultProductNameWithSuccess,
                                    &FileHandler::getDefaultShortVersionWithSuccess}) {
            const Reply reply = ask(operation);
            QCOMPARE(reply.calls, 1);
            QCOMPARE(reply.error, infoPlistError);
        }
    }
    QVERIFY(QFileInfo::exists(working)); // only the summary clears the working folder
    const Reply summary = ask(&FileHandler::showIpaInfoWithSuccess);
    QCOMPARE(summary.calls, 1);
    QCOMPARE(summary.error, infoPlistError);
    QVERIFY(!QFileInfo::exists(working));
}

void TestInspect::unreadableInfoPlist_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("folder");

    const QByteArray binary = PackageFixture::plist(PackageFixture::basicInfo());
    QByteArray garbage(4096, Qt::Uninitialized);
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(garbage.data()),
                                  garbage.size() / int(sizeof(quint32)));
    QTest::newRow("garbage") << garbage << false;
    QTest::newRow("binary header, garbage after") << QByteArray("bplist00") + garbage << false;
    QTest::newRow("binary cut short") << binary.left(binary.size() / 2) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("top level is a list")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                      "</array></plist>")
        << false;
    QTest::newRow("over the size cap")
        << PackageFixture::oversizedPlist(InfoPlist::maxFileBytes) << false;
    QTest::newRow("nested very deep") << PackageFixture::deeplyNestedPlist(100000) << false;
    QTest::newRow("a folder") << QByteArray() << true;
}

void TestInspect::unreadableInfoPlist()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, folder);
    App app;
    if (folder)
        app.files.insert(QStringLiteral("Info.plist/inside.txt"), "x");
    else
        app.rawInfo = bytes;
    useApp(app, QString::fromLatin1(QTest::currentDataTag()));

    // The file is there, so this is no error: every value is absent.
    const Reply id = ask(&FileHandler::getDefaultBundleIDWithSuccess);
    QCOMPARE(id.calls, 1);
    QVERIFY(!id.error);
    QVERIFY(!id.value.isValid());
    const Reply summary = ask(&FileHandler::showIpaInfoWithSuccess);
    QVERIFY(!summary.error);
    QCOMPARE(summary.value.toString().count(QLatin1String(": (null)\n")), 6);
}

void TestInspect::iconFile_data()
{
    QTest::addColumn<QVariantMap>("info");
    QTest::addColumn<bool>("hasInfo");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("expected"); // the file whose bytes come back; empty: none

    const auto files = QStringLiteral("CFBundleIconFiles");
    const auto icons = QStringLiteral("CFBundleIcons");
    const QString appIcon = QStringLiteral("AppIcon60x60@2x.png");
    const QStringList top{appIcon, QStringLiteral("Top@2x.png")};

    QTest::newRow("primary icon") << primaryIcon({QStringLiteral("AppIcon60x60")}) << true
                                  << QStringList{appIcon} << appIcon;
    QTest::newRow("last name of the list")
        << primaryIcon({QStringLiteral("Icon-40"), QStringLiteral("Icon-60")}) << true
        << QStringList{QStringLiteral("Icon-40@2x.png"), QStringLiteral("Icon-60@2x.png")}
        << QStringLiteral("Icon-60@2x.png");
    QTest::newRow("@2x form first")
        << primaryIcon({QStringLiteral("Icon-60")}) << true
        << QStringList{QStringLiteral("Icon-60@2x.png"), QStringLiteral("Icon-60.png")}
        << QStringLiteral("Icon-60@2x.png");
    QTest::newRow("plain form second")
        << primaryIcon({QStringLiteral("Icon-60")}) << true
        << QStringList{QStringLiteral("Icon-60.png")} << QStringLiteral("Icon-60.png");
    QTest::newRow(".png name unchanged")
        << primaryIcon({QStringLiteral("Icon.png")}) << true
        << QStringList{QStringLiteral("Icon.png"), QStringLiteral("Icon.png@2x.png")}
        << QStringLiteral("Icon.png");
    QTest::newRow(".png name without its file")
        << primaryIcon({QStringLiteral("Icon.png")}) << true
        << QStringList{QStringLiteral("Icon@2x.png")} << QString();
    QTest::newRow("upper-case PNG is no ending")
        << primaryIcon({QStringLiteral("icon.PNG")}) << true
        << QStringList{QStringLiteral("icon.PNG"), QStringLiteral("icon.PNG.png")}
        << QStringLiteral("icon.PNG.png");
    QTest::newRow("every @2x removed")
        << primaryIcon({QStringLiteral("Icon@2x")}) << true
        << QStringList{QStringLiteral("Icon.png")} << QStringLiteral("Icon.png");
    QTest::newRow("CFBundleIcons a list")
        << QVariantMap{{icons, QVariantList{QStringLiteral("Top")}},
                       {files, QVariantList{QStringLiteral("Top")}}}
        << true << top << appIcon;
    QTest::newRow("CFBundleIcons without primary icon")
        << QVariantMap{{icons, QVariantMap{}}, {files, QVariantList{QStringLiteral("Top")}}} << true
        << top << appIcon;
    QTest::newRow("list ends in a number")
        << primaryIcon({QStringLiteral("Top"), 60}) << true << top << appIcon;
    QTest::newRow("top-level list")
        << QVariantMap{{files, QVariantList{QStringLiteral("A"), QStringLiteral("Top")}}} << true
        << QStringList{QStringLiteral("A@2x.png"), QStringLiteral("Top@2x.png")}
        << QStringLiteral("Top@2x.png");
    QTest::newRow("top-level text, not a list")
        << QVariantMap{{files, QStringLiteral("Top")}} << true << top << appIcon;
    QTest::newRow("no Info.plist") << QVariantMap{} << false << QStringList{appIcon} << appIcon;
    QTest::newRow("no icon file") << primaryIcon({QStringLiteral("Icon-60")}) << true
                                  << QStringList{} << QString();
    QTest::newRow("name leading out of the folder")
        << primaryIcon({QStringLiteral("../Outside")}) << true
        << QStringList{QStringLiteral("../Outside@2x.png"), QStringLiteral("../Outside.png")}
        << QString();
    QTest::newRow("name in a subfolder")
        << primaryIcon({QStringLiteral("Sub/Icon")}) << true
        << QStringList{QStringLiteral("Sub/Icon@2x.png"), QStringLiteral("Sub/Icon.png")}
        << QString();
    // A link in the package must not hand on a file of the user's.
    QTest::newRow("icon file is a link out of the folder")
        << primaryIcon({QStringLiteral("Icon-60")}) << true
        << QStringList{QStringLiteral("link:Icon-60@2x.png")} << QString();
}

void TestInspect::iconFile()
{
    QFETCH(QVariantMap, info);
    QFETCH(bool, hasInfo);
    QFETCH(QStringList, files);
    QFETCH(QString, expected);

    App app;
    if (hasInfo)
        app.info = info;
    for (const QString &name : files) {
        if (name.startsWith(QLatin1String("link:")))
            app.links.insert(name.mid(5), m_fixture->writeFile(QStringLiteral("private.txt"),
                                                               "the user's own file"));
        else
            app.files.insert(name, PackageFixture::iconBytes(name));
    }
    useApp(app, QString::fromLatin1(QTest::currentDataTag()));

    const Reply reply = ask(&FileHandler::getDefaultIconWithSuccess);
    QCOMPARE(reply.calls, 1);
    QVERIFY(!reply.error);
    if (expected.isEmpty())
        QVERIFY2(!reply.value.isValid(), reply.value.toByteArray().constData());
    else
        QCOMPARE(reply.value, QVariant(PackageFixture::iconBytes(expected)));
}

QTEST_GUILESS_MAIN(TestInspect)
#include "tst_inspect.moc"

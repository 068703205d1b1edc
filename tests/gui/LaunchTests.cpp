// The app's start: the command line, one running Plumex per user, the first-start window.

#include "LaunchTests.h"

#include "app/AppShell.h"
#include "app/FirstStartWindow.h"
#include "app/HudAlert.h"
#include "app/LaunchOptions.h"
#include "app/MainWindow.h"
#include "app/RunPresenter.h"
#include "app/SingleInstance.h"
#include "app/WelcomeWindow.h"
#include "workflow/PublishRun.h"
#include "workflow/RunChoices.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sanitizer builds on a busy machine start and answer slowly; no test relies on these being short.
constexpr int kServiceWaitMs = 60000;
// Used for whole runs of the separate plumex process, which starts from nothing, so it is twice
// the service wait.
constexpr int kProgramWaitMs = 120000;

// The alert text the app is expected to show when a file other than ipa or apk is refused; tests
// compare the texts ShownAlerts collects against it.
const QString kWrongKind = QStringLiteral("仅支持ipa或apk文件");

// The plumex program of this build.
QString plumexProgram()
{
    // PLUMEX_APP_BINARY takes precedence. Otherwise the program is found beside the test binary's
    // build folder: from /build/tests/gui the path /build/tests/gui/../../src/app/plumex cleans to
    // /build/src/app/plumex.
    const QString named = qEnvironmentVariable("PLUMEX_APP_BINARY");
    if (!named.isEmpty())
        return named;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../../src/app/plumex"));
}

// A launch of the real program with the given socket folder, on the offscreen platform. HOME
// is this run's own (main.cpp), so no user settings are read.
void prepareLaunch(QProcess &process, const QString &instanceFolder, const QString &workingFolder)
{
    // The child starts from this process's environment, so it inherits the HOME that main.cpp set
    // for the run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child looks for its socket in the test's folder, where the test's own SingleInstance may
    // already be listening as the first launch.
    environment.insert(QString::fromLatin1(SingleInstance::kFolderVariable), instanceFolder);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A value that a settings test put into PLUMEX_SETTINGS must not change where the child looks
    // for its settings.
    environment.remove(QStringLiteral("PLUMEX_SETTINGS"));
    process.setProcessEnvironment(environment);
    // Relative names on the child's command line are resolved against this folder; the
    // second-launch test expects x.apk under it.
    process.setWorkingDirectory(workingFolder);
    process.setProgram(plumexProgram());
}

bool waitForEnd(QProcess &process)
{
    // Events are processed while polling, so the process's signals and output are handled. After
    // the timeout this returns false and leaves the process running.
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kProgramWaitMs);
}

// A socket file nothing listens on, as a Plumex that crashed leaves it.
bool makeLeftoverSocket(const QString &path)
{
    // Binding creates the socket file. Closing without unlinking leaves the file with nothing
    // listening, so connections to it are refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // sun_path needs room for the terminating NUL. The zeroed address supplies it, so a name that
    // would fill the whole array is refused.
    if (size_t(name.size()) >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    // Success needs both the bind and the file actually being on disk.
    return bound && QFileInfo::exists(path);
}

// Sends bytes to the socket as another launch would and returns what came back before the
// other end closed (empty when it dropped the connection unanswered).
QByteArray tell(const QString &socketPath, const QByteArray &bytes, bool *dropped = nullptr)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // A refused or failed connection ends the connecting state too; it returns a marker that can
    // equal neither "ok\n" nor an empty answer.
    const bool settled = QTest::qWaitFor(
        [&] { return socket.state() != QLocalSocket::ConnectingState; }, kServiceWaitMs);
    if (!settled || socket.state() != QLocalSocket::ConnectedState)
        return QByteArrayLiteral("(not connected)");
    socket.write(bytes);
    QByteArray answer;
    const bool closed = QTest::qWaitFor(
        [&] {
            // Bytes are collected on every poll, and once more after the close, so nothing the
            // peer sent just before disconnecting is lost.
            answer += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        kServiceWaitMs);
    answer += socket.readAll();
    // A peer counts as having dropped the connection only if it closed and sent nothing at all.
    if (dropped)
        *dropped = closed && answer.isEmpty();
    // A peer still connected after the wait yields "(still open)", so a comparison against "ok\n"
    // fails with a readable value.
    return closed ? answer : QByteArrayLiteral("(still open)");
}

QByteArray message(const QStringList &paths)
{
    // One compact JSON array per line. For example {"/b.apk"} gives ["/b.apk"] followed by a
    // newline, and an empty list gives [] followed by a newline.
    return QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact) + '\n';
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // True only when the file opened and every byte was written. Truncate replaces whatever the
    // path held before.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// Restores PLUMEX_SETTINGS (unset) when a test ends, however it ends.
struct SettingsVariableGuard
{
    // The test sets the variable with qputenv. Unsetting it here keeps later tests, and the
    // children they launch, from seeing it.
    ~SettingsVariableGuard() { qunsetenv("PLUMEX_SETTINGS"); }
};

} // namespace

ShownAlerts::ShownAlerts()
{
    // A filter on the application object sees every object's events, so every message box shown
    // anywhere is recorded, including modal ones.
    QCoreApplication::instance()->installEventFilter(this);
}

ShownAlerts::~ShownAlerts()
{
    QCoreApplication::instance()->removeEventFilter(this);
}

bool ShownAlerts::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        if (const auto *box = qobject_cast<QMessageBox *>(watched))
            informativeTexts.append(box->informativeText());
    }
    // Returning false passes the event on, so the box still shows normally.
    return false;
}

LaunchTests::LaunchTests() = default;
LaunchTests::~LaunchTests() = default;

void LaunchTests::initTestCase()
{
    // The process tests launch this program, so the run stops at once when it is missing.
    QVERIFY2(QFileInfo(plumexProgram()).isExecutable(),
             qPrintable(plumexProgram() + QStringLiteral(" is not built")));
    m_stack = std::make_unique<GuiStack>();
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    QVERIFY(m_stack->storeMachineConfig());
    m_watcher = std::make_unique<ModalWatcher>();
    m_alerts = std::make_unique<ShownAlerts>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    // openUrl for these schemes now calls m_urls' "open" slot. No browser is started, and tests
    // can read which addresses were opened.
    for (const char *scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_urls, "open");
}

void LaunchTests::cleanupTestCase()
{
    // The shell is destroyed before the URL handlers are removed and before the stack it was built
    // from.
    m_delegate.reset();
    for (const char *scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    m_stack.reset();
}

void LaunchTests::init()
{
    // Each test starts with no collected alerts, no opened addresses and no HUD alert, so its
    // comparisons see only what it caused itself.
    m_watcher->clear();
    m_watcher->resetAnswer();
    m_alerts->informativeTexts.clear();
    m_urls.opened.clear();
    HudAlert::shared()->dismiss();
}

void LaunchTests::cleanup()
{
    m_stack->keepLogsIfFailed();
    m_delegate.reset();
    // Objects the shell released with deleteLater are destroyed now rather than during the next
    // test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

AppShell *LaunchTests::startApp()
{
    m_delegate = std::make_unique<AppShell>(m_stack->deployment());
    m_delegate->start();
    // The service announces a newer version to every welcome window: answered, then forgotten.
    const auto answered = [&] {
        // The update notice must have been shown at least once, and no message box may still be
        // visible, which means it has been answered.
        if (m_alerts->informativeTexts.isEmpty())
            return false;
        for (const QWidget *window : QApplication::topLevelWidgets()) {
            if (qobject_cast<const QMessageBox *>(window) && window->isVisible())
                return false;
        }
        return true;
    };
    // Returns nullptr on timeout; every caller verifies the pointer.
    if (!QTest::qWaitFor(answered, kServiceWaitMs))
        return nullptr;
    // The update notice's text is cleared so that it does not count as one of the test's own
    // alerts.
    m_alerts->informativeTexts.clear();
    return m_delegate.get();
}

MainWindow *LaunchTests::openMainWindow()
{
    AppShell *delegate = startApp();
    if (!delegate)
        return nullptr;
    delegate->welcomeWindow()->startButton()->click();
    MainWindow *main = delegate->mainWindow();
    // Clicking start does not make the main window visible at once, so this waits for it; on
    // timeout it returns nullptr.
    if (!QTest::qWaitFor([&] { return main->isVisible(); }, kServiceWaitMs))
        return nullptr;
    return main;
}

QStringList LaunchTests::queueNames() const
{
    QStringList addresses;
    const MainWindow *main = m_delegate->mainWindow();
    for (const QueueEntry &entry : main->run()->queue())
        addresses.append(entry.fileAddress);
    // What the window shows is the queue, row for row.
    if (main->localTableView()->rowCount() != addresses.size())
        addresses.append(
            QStringLiteral("(table has %1 rows)").arg(main->localTableView()->rowCount()));
    return addresses;
}

void LaunchTests::launchOptionsMakeFilesAbsolute_data()
{
    // The arguments exclude the program name. The expected settings path, verbose flag and files
    // are checked only when no error is expected.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("bad");

    const QString here = QStringLiteral("/launch/here");
    // Relative names are resolved against /launch/here and cleaned, so sub/../c.txt becomes
    // /launch/here/c.txt. Parsing does not filter by file kind, so the txt file is kept.
    QTest::newRow("relative and absolute")
        << QStringList{QStringLiteral("a.ipa"), QStringLiteral("/builds/b.apk"),
                       QStringLiteral("sub/../c.txt")}
        << QString() << false
        << QStringList{here + QStringLiteral("/a.ipa"), QStringLiteral("/builds/b.apk"),
                       here + QStringLiteral("/c.txt")}
        << false;
    // A file address is decoded into a plain path: %20 becomes a space.
    QTest::newRow("file address") << QStringList{QStringLiteral("file:///builds/my%20app.ipa")}
                                  << QString() << false
                                  << QStringList{QStringLiteral("/builds/my app.ipa")} << false;
    // "--" ends the options, so -x.apk is a file name. The --settings value is made absolute in
    // the same way as files.
    QTest::newRow("options, then a name like an option")
        << QStringList{QStringLiteral("--verbose"), QStringLiteral("--settings"),
                       QStringLiteral("conf/deployment.json"), QStringLiteral("--"),
                       QStringLiteral("-x.apk")}
        << here + QStringLiteral("/conf/deployment.json") << true
        << QStringList{here + QStringLiteral("/-x.apk")} << false;
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--bogus"), QStringLiteral("a.ipa")} << QString() << false
        << QStringList() << true;
    QTest::newRow("settings without a file")
        << QStringList{QStringLiteral("--settings")} << QString() << false << QStringList() << true;
}

void LaunchTests::launchOptionsMakeFilesAbsolute()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settings);
    QFETCH(bool, verbose);
    QFETCH(QStringList, files);
    QFETCH(bool, bad);
    // parse expects the program name first, as in argv.
    arguments.prepend(QStringLiteral("plumex"));
    const LaunchOptions options = LaunchOptions::parse(arguments, QStringLiteral("/launch/here"));
    // An error is reported exactly when the row expects one; a bad row checks nothing more.
    QCOMPARE(!options.error.isEmpty(), bad);
    if (bad)
        return;
    QCOMPARE(options.settingsFile, settings);
    QCOMPARE(options.verbose, verbose);
    QCOMPARE(options.files, files);
}

void LaunchTests::commandLineFilesWaitForMainWindow()
{
    // As main() does: the command line read against the working folder, then handed to the
    // shell, while the welcome window shows. The files need not exist: the intake looks at
    // the names only.
    const QString folder = m_files->path();
    const LaunchOptions options =
        LaunchOptions::parse({QStringLiteral("plumex"), QStringLiteral("a.ipa"),
                              QStringLiteral("b.txt"), QStringLiteral("c.apk")},
                             folder);
    QVERIFY(options.error.isEmpty());
    AppShell *delegate = startApp();
    QVERIFY(delegate);
    // While the welcome window shows, openFiles keeps the files instead of queueing them.
    delegate->openFiles(options.files);
    QCOMPARE(delegate->heldFiles(), options.files);
    QVERIFY(delegate->mainWindow()->run()->queue().isEmpty());
    // Processing events confirms the files are not delivered later: the queue stays empty and no
    // alert appears.
    QCoreApplication::processEvents(); // the files are held, not handed on later
    QVERIFY(m_alerts->informativeTexts.isEmpty());

    // The main window takes over: the held files go through the drop's intake, in order.
    delegate->welcomeWindow()->startButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(delegate->mainWindow()->isVisible(), kServiceWaitMs);
    const QStringList expected{folder + QStringLiteral("/a.ipa"),
                               folder + QStringLiteral("/c.apk")};
    // b.txt is refused, so a.ipa and c.apk are queued in their command-line order, with one
    // wrong-kind alert.
    QTRY_COMPARE(queueNames(), expected);
    QTRY_COMPARE(m_alerts->informativeTexts, QStringList{kWrongKind});
    QVERIFY(delegate->heldFiles().isEmpty());

    // Once it is in use, files go straight in.
    delegate->openFiles({folder + QStringLiteral("/d.ipa")});
    // With the main window in use the files are queued synchronously, so a plain comparison with
    // no retry is enough.
    QCOMPARE(queueNames(), expected + QStringList{folder + QStringLiteral("/d.ipa")});
}

void LaunchTests::secondLaunchHandsFilesToFirst()
{
    QTemporaryDir sockets;
    QVERIFY(sockets.isValid());
    // The test process itself claims the socket folder and becomes the primary, so the launched
    // program finds it and acts as a second launch.
    SingleInstance first(sockets.path());
    const SingleInstance::Claim claim = first.claim({});
    QCOMPARE(claim.role, SingleInstance::Role::Primary);
    MainWindow *main = openMainWindow();
    QVERIFY(main);
    connect(&first, &SingleInstance::filesReceived, m_delegate.get(), &AppShell::anotherLaunch);
    const QString queued = m_files->filePath(QStringLiteral("queued.ipa"));
    // Something is queued first, so the check below shows that the new files go after it.
    main->addPackages({queued});

    // The real program, started from the files' folder with relative and absolute names.
    QProcess second;
    prepareLaunch(second, sockets.path(), m_files->path());
    const QString elsewhere = QStringLiteral("/elsewhere/z.ipa");
    // x.apk and y.txt are relative to the child's working folder, and y.txt is the refused kind.
    second.setArguments({QStringLiteral("x.apk"), QStringLiteral("y.txt"), elsewhere});
    second.start();
    QVERIFY2(waitForEnd(second), "the second launch did not end");
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // A second launch that hands its files over ends with code 0 and writes nothing to either
    // stream.
    QCOMPARE(QString::fromUtf8(second.readAllStandardError()), QString());
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()), QString());

    // The first took them as a drop: in order after what was queued, the refused kind alerted.
    QTRY_COMPARE(queueNames(),
                 (QStringList{queued, m_files->filePath(QStringLiteral("x.apk")), elsewhere}));
    QTRY_COMPARE(m_alerts->informativeTexts, QStringList{kWrongKind});
    QCOMPARE(m_delegate->currentWindow(), main);
}

void LaunchTests::secondLaunchWithoutFilesBringsWindowForward()
{
    QTemporaryDir sockets;
    QVERIFY(sockets.isValid());
    SingleInstance first(sockets.path());
    QCOMPARE(first.claim({}).role, SingleInstance::Role::Primary);
    AppShell *delegate = startApp();
    QVERIFY(delegate);
    connect(&first, &SingleInstance::filesReceived, delegate, &AppShell::anotherLaunch);
    WelcomeWindow *welcome = delegate->welcomeWindow();
    // The window is hidden so that its reappearance shows the second launch brought it forward.
    welcome->hide();

    QProcess second;
    prepareLaunch(second, sockets.path(), m_files->path());
    second.start();
    QVERIFY2(waitForEnd(second), "the second launch did not end");
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(second.readAllStandardError()), QString());
    QTRY_VERIFY(welcome->isVisible());
    QVERIFY(delegate->heldFiles().isEmpty());
}

void LaunchTests::leftoverSocketIsTakenOver_data()
{
    QTest::addColumn<bool>("socketFile");
    // Either a socket file with nothing listening or a plain file may occupy the socket path; the
    // claim must succeed in both cases.
    QTest::newRow("socket of a crashed launch") << true;
    QTest::newRow("plain file") << false;
}

void LaunchTests::leftoverSocketIsTakenOver()
{
    QFETCH(bool, socketFile);
    QTemporaryDir sockets;
    QVERIFY(sockets.isValid());
    SingleInstance instance(sockets.path());
    if (socketFile)
        QVERIFY(makeLeftoverSocket(instance.socketPath()));
    else
        QVERIFY(writeFile(instance.socketPath(), "left over"));

    QCOMPARE(instance.claim({}).role, SingleInstance::Role::Primary);
    QVERIFY(instance.isListening());
    QSignalSpy received(&instance, &SingleInstance::filesReceived);
    const QStringList files{QStringLiteral("/builds/a.ipa"), QStringLiteral("/builds/b.apk")};
    // The listener answers "ok\n" and emits filesReceived once, with the paths as the signal's
    // first argument.
    QCOMPARE(tell(instance.socketPath(), message(files)), QByteArray("ok\n"));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.constFirst().constFirst().toStringList(), files);
}

void LaunchTests::unsafeSocketFolderIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("a link") << QStringLiteral("link") << QStringLiteral("is a link");
    QTest::newRow("open to others") << QStringLiteral("open") << QStringLiteral("open to other");
    QTest::newRow("another user's")
        << QStringLiteral("foreign") << QStringLiteral("belongs to another user");
    QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("is not a folder");
}

void LaunchTests::unsafeSocketFolderIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(QStringLiteral("sockets"));
    const QString target = base.filePath(QStringLiteral("target"));
    if (kind == QLatin1String("link")) {
        // The link's target is owner-only, so the link is the only thing wrong with the folder.
        QVERIFY(QDir().mkdir(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::link(target, folder));
    } else if (kind == QLatin1String("open")) {
        QVERIFY(QDir().mkdir(folder));
        // Mode 0755 gives other users read and search access to the folder.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    } else if (kind == QLatin1String("foreign")) {
        if (::getuid() != 0)
            QSKIP("only the superuser can give a folder to another user");
        QVERIFY(QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Only root can change the owner, so other users skip this row.
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    } else {
        QVERIFY(writeFile(folder, "not a folder"));
    }

    SingleInstance instance(folder);
    const SingleInstance::Claim claim = instance.claim({QStringLiteral("/a.ipa")});
    // A refused folder leaves the instance alone. Its error names the folder and the reason,
    // nothing listens, and no socket file is created.
    QCOMPARE(claim.role, SingleInstance::Role::Alone);
    QVERIFY2(claim.error.contains(folder) && claim.error.contains(why), qPrintable(claim.error));
    QVERIFY(!instance.isListening());
    QVERIFY(!QFileInfo::exists(instance.socketPath()));
}

void LaunchTests::badPeerIsDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const qsizetype limit = SingleInstance::kMaxMessageBytes;
    QTest::newRow("not JSON") << QByteArray("hello\n");
    QTest::newRow("an object") << QByteArray("{\"files\":[\"/a.ipa\"]}\n");
    QTest::newRow("a number among the paths") << QByteArray("[\"/a.ipa\",3]\n");
    QTest::newRow("a relative path") << QByteArray("[\"a.ipa\"]\n");
    // The length is given explicitly; without it the QByteArray would stop at the embedded zero
    // byte.
    QTest::newRow("binary") << QByteArray("\x00\xff\x01[\n", 5);
    // These two rows exceed kMaxMessageBytes: one without any line end, and one that is a
    // well-formed array whose single line is too long.
    QTest::newRow("too much, no line end") << QByteArray(limit + 16, '[');
    QTest::newRow("a line longer than allowed")
        << QByteArray("[\"/") + QByteArray(limit, 'a') + QByteArray("\"]\n");
}

void LaunchTests::badPeerIsDropped()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir sockets;
    QVERIFY(sockets.isValid());
    SingleInstance instance(sockets.path());
    QCOMPARE(instance.claim({}).role, SingleInstance::Role::Primary);
    QSignalSpy received(&instance, &SingleInstance::filesReceived);

    bool dropped = false;
    // Every bad message is dropped unanswered: the answer is empty and the connection was closed.
    QCOMPARE(tell(instance.socketPath(), bytes, &dropped), QByteArray());
    QVERIFY(dropped);
    // A message is passed on from a zero timer: that has run. (And the next launch's message
    // below comes first in the list.)
    QCoreApplication::processEvents();
    QCOMPARE(received.size(), 0);

    // The next launch is still answered.
    QCOMPARE(tell(instance.socketPath(), message({QStringLiteral("/b.apk")})), QByteArray("ok\n"));
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.constFirst().constFirst().toStringList(),
             QStringList{QStringLiteral("/b.apk")});
}

void LaunchTests::firstStartWindowTellsWhatIsWrong_data()
{
    QTest::addColumn<QString>("named");       // the --settings file, a name in the folder
    QTest::addColumn<QString>("environment"); // PLUMEX_SETTINGS, a name in the folder
    // A null QByteArray means no file is written, which differs from empty content.
    QTest::addColumn<QByteArray>("content");  // what the named file holds; null: no file
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("problem");    // part of the problem text, beyond the file's purpose
    QTest::addColumn<QStringList>("states"); // of the four places, in search order

    const QString missing = QStringLiteral("找不到部署设置文件");
    const QString broken = QStringLiteral("部署设置文件有误");
    const QString notFound = QStringLiteral("未找到");
    const QString notLooked = QStringLiteral("未查找");
    const QString faulty = QStringLiteral("有误");
    const QString none = QStringLiteral("未指定");
    const QString unset = QStringLiteral("未设置");
    // The four places are searched in order: the --settings file, PLUMEX_SETTINGS, the user file,
    // then /etc/plumex/deployment.json. Once a named place fails, the later ones are not looked
    // at.
    QTest::newRow("named file missing")
        << QStringLiteral("absent.json") << QString() << QByteArray() << missing << QString()
        << QStringList{notFound, unset, notLooked, notLooked};
    QTest::newRow("long path missing")
        << QStringLiteral("a-folder-whose-name-is-long-enough-to-widen-the-window/and-another-"
                          "one-inside-it/deployment-settings-for-this-team.json")
        << QString() << QByteArray() << missing << QString()
        << QStringList{notFound, unset, notLooked, notLooked};
    QTest::newRow("no file in the default places")
        << QString() << QString() << QByteArray() << missing << QString()
        << QStringList{none, unset, notFound, notFound};
    QTest::newRow("environment names a missing file")
        << QString() << QStringLiteral("absent.json") << QByteArray() << missing << QString()
        << QStringList{none, notFound, notLooked, notLooked};
    QTest::newRow("not JSON") << QStringLiteral("broken.json") << QString()
                              << QByteArray("{\"serviceBaseUrl\": ") << broken
                              << QStringLiteral("内容不是有效的 JSON")
                              << QStringList{faulty, unset, notLooked, notLooked};
    // "ftp" is a marker; the test replaces it with the stack's own client settings whose
    // serviceBaseUrl is an ftp address.
    QTest::newRow("bad member") << QStringLiteral("broken.json") << QString() << QByteArray("ftp")
                                << broken
                                << QStringLiteral("成员 “serviceBaseUrl” 不是 http 或 https 地址")
                                << QStringList{faulty, unset, notLooked, notLooked};
}

void LaunchTests::firstStartWindowTellsWhatIsWrong()
{
    QFETCH(QString, named);
    QFETCH(QString, environment);
    QFETCH(QByteArray, content);
    QFETCH(QString, heading);
    QFETCH(QString, problem);
    QFETCH(QStringList, states);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    SettingsVariableGuard guard;
    // The variable is unset at the start too, in case something set it before this test.
    qunsetenv("PLUMEX_SETTINGS");
    const QString explicitPath = named.isEmpty() ? QString() : folder.filePath(named);
    if (!environment.isEmpty())
        qputenv("PLUMEX_SETTINGS", QFile::encodeName(folder.filePath(environment)));
    // With no place named, a system-wide file on this machine could make loading succeed, so the
    // row cannot run here.
    if (named.isEmpty() && environment.isEmpty() &&
        QFileInfo::exists(DeploymentSettings::systemFile()))
        QSKIP("this machine has a system-wide deployment settings file");
    if (content == "ftp") {
        // The local stack's own file with one member spoilt.
        QFile good(m_stack->clientSettingsPath());
        QVERIFY(good.open(QIODevice::ReadOnly));
        QJsonObject members = QJsonDocument::fromJson(good.readAll()).object();
        members.insert(QStringLiteral("serviceBaseUrl"), QStringLiteral("ftp://127.0.0.1/api"));
        content = QJsonDocument(members).toJson();
    }
    if (!content.isNull())
        QVERIFY(writeFile(explicitPath, content));

    const DeploymentLoad load = DeploymentSettings::load(explicitPath);
    // Each row describes a failing load; the window is built from that failure.
    QVERIFY(!load);
    FirstStartWindow window(load, explicitPath);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.headingLabel()->text(), heading);
    // No text is cut: each label has the room its text needs at its width.
    for (const QLabel *label : window.findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        // A word-wrapped label needs heightForWidth at its current width; any other label needs
        // its size hint's height.
        const int needed =
            label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        QVERIFY2(label->height() >= needed && label->width() >= label->minimumSizeHint().width(),
                 qPrintable(QStringLiteral("%1: %2x%3, needs height %4")
                                .arg(label->text())
                                .arg(label->width())
                                .arg(label->height())
                                .arg(needed)));
    }
    if (!problem.isEmpty()) {
        // The problem text names the file it read and includes the row's specific problem.
        QVERIFY2(window.problemLabel()->text().contains(explicitPath),
                 qPrintable(window.problemLabel()->text()));
        QVERIFY2(window.problemLabel()->text().contains(problem),
                 qPrintable(window.problemLabel()->text()));
    }

    // Every place in order, with its real path and what was found there.
    const QList<QWidget *> places = window.placeRows();
    QCOMPARE(places.size(), 4);
    const QStringList paths{
        explicitPath, environment.isEmpty() ? QString() : folder.filePath(environment),
        DeploymentSettings::userFile(), QStringLiteral("/etc/plumex/deployment.json")};
    // The user file must lie under the home folder, which for this run is the test's own HOME.
    QVERIFY(paths.at(2).startsWith(QDir::homePath() + u'/'));
    for (int i = 0; i < 4; ++i) {
        const QString said = places.at(i)->accessibleName();
        // The accessible names are numbered from "1." in search order and include each place's
        // state and real path.
        QVERIFY2(said.startsWith(QString::number(i + 1) + u'.'), qPrintable(said));
        QVERIFY2(said.contains(states.at(i)), qPrintable(said));
        if (!paths.at(i).isEmpty()) {
            QVERIFY2(said.contains(paths.at(i)), qPrintable(said));
            // The path is on the screen too, not only in the accessible name.
            bool shown = false;
            for (const QLabel *label : places.at(i)->findChildren<QLabel *>())
                shown = shown || label->text() == paths.at(i);
            QVERIFY2(shown, qPrintable(paths.at(i)));
        }
    }
    QStringList remedy;
    for (const QLabel *label : window.remedy()->findChildren<QLabel *>())
        remedy.append(label->text());
    // The remedy shows ./run on a line of its own and the local-stack env command.
    QVERIFY(remedy.join(u'\n').contains(QStringLiteral("\n./run\n")));
    QVERIFY(remedy.join(u'\n').contains(QStringLiteral("eval \"$(scripts/local-stack env)\"")));

    // Enter opens the README's settings section (this build's source tree); the window stays.
    const QString source = qEnvironmentVariable("PLUMEX_SOURCE_DIR");
    QVERIFY(!source.isEmpty());
    QUrl readme = QUrl::fromLocalFile(source + QStringLiteral("/README.md"));
    readme.setFragment(QStringLiteral("settings-files"));
    QFile readmeFile(readme.toLocalFile());
    QVERIFY(readmeFile.open(QIODevice::ReadOnly));
    // The README must contain the heading that the "settings-files" fragment refers to.
    QVERIFY(readmeFile.readAll().contains("\n## Settings files\n"));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The README button has focus, so Return activates it. The URL handler records the address
    // instead of opening it.
    QCOMPARE(QApplication::focusWidget(), window.readmeButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(m_urls.opened, QList<QUrl>{readme});
    QVERIFY(window.isVisible());

    // Escape closes it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!window.isVisible());
    // Escape rejects the dialog.
    QCOMPARE(window.result(), int(QDialog::Rejected));
}

void LaunchTests::firstStartProgramStaysUntilClosed()
{
    // The socket folder holds a leftover socket: the program takes it over.
    QTemporaryDir sockets;
    QVERIFY(sockets.isValid());
    const QString socketPath = SingleInstance(sockets.path()).socketPath();
    QVERIFY(makeLeftoverSocket(socketPath));
    QProcess program;
    prepareLaunch(program, sockets.path(), m_files->path());
    // absent.json is resolved against the child's working folder, where no such file exists, so
    // the program shows its first-start window.
    program.setArguments({QStringLiteral("--settings"), QStringLiteral("absent.json")});
    program.start();
    QVERIFY(program.waitForStarted(kServiceWaitMs));
    // If a check fails early, the child is killed so it does not outlive the test.
    const auto stop = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(kServiceWaitMs);
        }
    });

    // It listens (the leftover socket answers now), shows its window and waits for the user.
    QTRY_COMPARE_WITH_TIMEOUT(tell(socketPath, message({})), QByteArray("ok\n"), kProgramWaitMs);
    // With its window up it goes on answering: it waits for the user, it does not end.
    QTRY_COMPARE_WITH_TIMEOUT(tell(socketPath, message({})), QByteArray("ok\n"), kProgramWaitMs);
    QCOMPARE(program.state(), QProcess::Running);

    // terminate sends SIGTERM. The program must end normally with exit code 2 and write nothing to
    // its error stream.
    program.terminate();
    QVERIFY2(waitForEnd(program), "SIGTERM did not end the program");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(program.readAllStandardError()), QString());
}

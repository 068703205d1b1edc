/*
 * Sets up and tears down the GUI test class and supplies the helpers its topic files share. Once
 * per run it starts the local service stack, creates the modal-dialog watcher and a temporary
 * folder for made files, and sends every http/https open to the URL recorder. Before each test it
 * clears the watcher, its answer and the recorded URLs, and dismisses the shared message panel.
 * After each test it keeps logs of a failed test, drops the app shell and flushes pending
 * deletions. openMainWindow chains storeConfig, startApp and a click on the welcome window's start
 * button.
 */
#include "TestGui.h"

#include "PackageFixture.h"
#include "app/AppShell.h"
#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/WelcomeWindow.h"
#include "workflow/PageSetFolders.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Sanitizer builds on a busy machine answer slowly; no test relies on these being short.
constexpr int kServiceWaitMs = 60000;

} // namespace

TestGui::TestGui() = default;
TestGui::~TestGui() = default;

void TestGui::initTestCase()
{
    m_stack = std::make_unique<GuiStack>();
    // QVERIFY2 in initTestCase aborts the whole class when the stack cannot start, and prints the
    // stack's own error text.
    QVERIFY2(m_stack->start(), qPrintable(m_stack->errorString()));
    m_watcher = std::make_unique<ModalWatcher>();
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    // Routes QDesktopServices::openUrl for these schemes to m_urls' open slot, so tests can read
    // the addresses that were opened.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_urls, "open");
    QVERIFY(QDir().mkpath(defaultPageSetDestination()));
}

void TestGui::cleanupTestCase()
{
    // The app shell goes before the URL handlers and the stack it was deployed against.
    m_delegate.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    m_stack.reset();
}

void TestGui::init()
{
    m_watcher->clear();
    m_watcher->resetAnswer();
    m_urls.opened.clear();
    // The panel is a process-wide singleton, so a message left over from one test would otherwise
    // still show in the next.
    HudAlert::shared()->dismiss();
}

void TestGui::cleanup()
{
    m_stack->keepLogsIfFailed();
    m_delegate.reset();
    // Pending deletions (closed windows, removed spinners) go now, not in the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool TestGui::storeConfig(const QVariantMap &overrides)
{
    return m_stack->storeMachineConfig(overrides);
}

QVariantMap TestGui::storedConfig()
{
    return m_stack->machineConfig();
}

AppShell *TestGui::startApp()
{
    m_delegate = std::make_unique<AppShell>(m_stack->deployment());
    m_delegate->start();
    return m_delegate.get();
}

MainWindow *TestGui::openMainWindow()
{
    // Returns nullptr on any failure, so callers must check the result before using it.
    if (!storeConfig())
        return nullptr;
    AppShell *delegate = startApp();
    delegate->welcomeWindow()->startButton()->click();
    MainWindow *main = delegate->mainWindow();
    if (!QTest::qWaitFor([&] { return main->isVisible(); }, kServiceWaitMs))
        return nullptr;
    return main;
}

QString TestGui::makeFile(const QString &name, qsizetype bytes)
{
    // Random content, filled byte by byte; an open or short-write failure returns an empty path.
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    const QString path = m_files->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != bytes)
        return {};
    return path;
}

QString TestGui::makeIpa(const QString &name)
{
    PackageFixture fixture(m_files->path());
    PackageFixture::App app;
    app.info = PackageFixture::basicInfo(QStringLiteral("Demo"));
    return fixture.makeIpa(name, app);
}

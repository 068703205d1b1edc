#include "app/AppShell.h"

#include "app/BusyOverlay.h"
#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/RunPresenter.h"
#include "app/WelcomeWindow.h"
#include "service/MachineId.h"
#include "workflow/PageSetFolders.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <utility>

AppShell::AppShell(DeploymentSettings deployment, QObject *parent)
    : QObject(parent)
    , m_service(std::make_unique<ServiceClient>(std::move(deployment)))
{
}

AppShell::~AppShell() = default;

QWidget *AppShell::currentWindow() const
{
    return m_currentWindow;
}

void AppShell::start()
{
    m_welcomeWindow = std::make_unique<WelcomeWindow>(*m_service);
    // The main window and its logic are made now; the window shows after a confirm.
    m_mainWindow = std::make_unique<MainWindow>(*m_service);
    installMenus(m_welcomeWindow.get());
    installMenus(m_mainWindow.get());

    WelcomeWindow *welcome = m_welcomeWindow.get();
    welcome->machineText()->setReadOnly(true);
    welcome->machineText()->setText(machineIdentifier());
    m_currentWindow = welcome;
    QPointer<AppShell> self(this);
    welcome->setConformAction([self] {
        if (self)
            self->conformAction();
    });

    installTrayIcon();
    connect(
        qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && m_currentWindow && !m_currentWindow->isVisible())
                showCurrentWindow();
        });

    showCurrentWindow();
}

void AppShell::conformAction()
{
    QWidget *view = m_welcomeWindow->centralWidget();
    BusyOverlay::show(view);
    QPointer<AppShell> self(this);
    m_service->getConfig(machineIdentifier(), [self](const ServiceOutcome<StatusModel> &outcome) {
        if (self)
            self->configFetched(outcome);
    });
}

void AppShell::configFetched(const ServiceOutcome<StatusModel> &outcome)
{
    WelcomeWindow *welcome = m_welcomeWindow.get();
    BusyOverlay::hide(welcome->centralWidget());
    if (!outcome.success) {
        HudAlert::alertWithWindow(m_currentWindow, HudAlert::Error, outcome.message);
        return;
    }
    MainWindow *main = m_mainWindow.get();
    // A second press answered after the swap must leave the main window alone.
    if (m_currentWindow == main)
        return;
    // An absent record reads as a record with every field empty.
    const StorageSettings settings =
        StorageSettings::fromConfig(outcome.record ? outcome.record->config : ConfigModel{});
    if (!settings.isConfigured()) {
        HudAlert::alertWithWindow(welcome, HudAlert::Error, QStringLiteral("请先点击“配置”"));
        return;
    }

    m_currentWindow = main;
    main->setStorageSettings(settings.withoutUploadToken());
    main->setWindowTitle(RunPresenter::windowTitleText());
    // Shown before the welcome window closes, so the program never has no window for a moment.
    showCurrentWindow();
    welcome->close();
    HudAlert::alertWithWindow(main, HudAlert::Success, QStringLiteral("欢迎使用"));
    // From the event loop: an alert of the intake must not run inside the service's answer.
    QTimer::singleShot(0, this, &AppShell::handHeldFiles);
}

void AppShell::openFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    m_heldFiles.append(paths);
    handHeldFiles();
}

void AppShell::anotherLaunch(const QStringList &paths)
{
    showCurrentWindow();
    openFiles(paths);
}

// The held files go to the main window once it is the window in use; until then they wait.
void AppShell::handHeldFiles()
{
    if (m_heldFiles.isEmpty() || !m_mainWindow || m_currentWindow != m_mainWindow.get())
        return;
    const QStringList paths = std::exchange(m_heldFiles, {});
    m_mainWindow->addPackages(paths);
}

bool AppShell::showCurrentWindow()
{
    QWidget *window = m_currentWindow;
    if (!window)
        return true;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

void AppShell::sweepAtExit()
{
    if (m_terminated)
        return;
    m_terminated = true;
    // Only folders named as page sets are removed: the destination is the user's Documents
    // folder, where other folders may carry the program's name.
    sweepPageSetFolders(defaultPageSetDestination());
}

void AppShell::openProductSite()
{
    QDesktopServices::openUrl(QUrl(m_service->deployment().productSiteUrl));
}

void AppShell::installMenus(QMainWindow *window)
{
    QMenu *program = window->menuBar()->addMenu(QStringLiteral("Plumex"));
    QAction *quit = program->addAction(QStringLiteral("退出"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);

    QMenu *help = window->menuBar()->addMenu(QStringLiteral("帮助"));
    help->addAction(QStringLiteral("使用教程"), this, &AppShell::openProductSite);
    help->addAction(QStringLiteral("联系我们"), this, &AppShell::openProductSite);
}

void AppShell::installTrayIcon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QApplication::setQuitOnLastWindowClosed(true);
        return;
    }
    // With a tray, closing a window keeps the program; the tray brings the window back.
    QApplication::setQuitOnLastWindowClosed(false);
    m_trayIcon = new QSystemTrayIcon(QApplication::windowIcon(), this);
    m_trayIcon->setToolTip(QStringLiteral("Plumex"));
    auto *menu = new QMenu;
    menu->addAction(QStringLiteral("显示窗口"), this, &AppShell::showCurrentWindow);
    menu->addAction(QStringLiteral("访问官网"), this, &AppShell::openProductSite);
    menu->addSeparator();
    menu->addAction(QStringLiteral("退出"), qApp, &QCoreApplication::quit);
    connect(m_trayIcon, &QObject::destroyed, menu, &QObject::deleteLater);
    m_trayIcon->setContextMenu(menu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    showCurrentWindow();
            });
    m_trayIcon->show();
}

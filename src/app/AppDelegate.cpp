#include "app/AppDelegate.h"

#include "app/HudAlert.h"
#include "app/MainWindow.h"
#include "app/TSVHud.h"
#include "app/WelcomeWindow.h"
#include "service/MachineId.h"
#include "workflow/PageSetFolders.h"
#include "workflow/PublishController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <utility>

AppDelegate::AppDelegate(DeploymentSettings deployment, QObject *parent)
    : QObject(parent)
    , m_service(std::make_unique<ServiceClient>(std::move(deployment)))
{
}

AppDelegate::~AppDelegate() = default;

QWidget *AppDelegate::windowController() const
{
    return m_windowController;
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_welcomeWindow = std::make_unique<WelcomeWindow>(*m_service);
    // The main window and its logic are made now; the window shows after a confirm.
    m_mainWindow = std::make_unique<MainWindow>(*m_service);
    installMenus(m_welcomeWindow.get());
    installMenus(m_mainWindow.get());

    WelcomeWindow *welcome = m_welcomeWindow.get();
    welcome->machineText()->setReadOnly(true);
    welcome->machineText()->setText(machineIdentifier());
    m_windowController = welcome;
    QPointer<AppDelegate> self(this);
    welcome->setConformAction([self] {
        if (self)
            self->conformAction();
    });

    installTrayIcon();
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive && m_windowController &&
                    !m_windowController->isVisible())
                    applicationShouldHandleReopen();
            });

    applicationShouldHandleReopen();
}

void AppDelegate::conformAction()
{
    QWidget *view = m_welcomeWindow->centralWidget();
    TSVHud::showHUDFrom(view);
    QPointer<AppDelegate> self(this);
    m_service->getConfig(machineIdentifier(), [self](const ServiceOutcome<StatusModel> &outcome) {
        if (self)
            self->configFetched(outcome);
    });
}

void AppDelegate::configFetched(const ServiceOutcome<StatusModel> &outcome)
{
    WelcomeWindow *welcome = m_welcomeWindow.get();
    TSVHud::hideHUDFrom(welcome->centralWidget());
    if (!outcome.success) {
        HudAlert::alertWithWindow(m_windowController, HudAlert::Error, outcome.message);
        return;
    }
    MainWindow *main = m_mainWindow.get();
    // A second press answered after the swap must leave the main window alone.
    if (m_windowController == main)
        return;
    // An absent record reads as a record with every field empty.
    const StorageSettings settings =
        StorageSettings::fromConfig(outcome.record ? outcome.record->config : ConfigModel{});
    if (!settings.isConfigured()) {
        HudAlert::alertWithWindow(welcome, HudAlert::Error, QStringLiteral("请先点击“配置”"));
        return;
    }

    m_windowController = main;
    main->setStorageSettings(settings.withoutUploadToken());
    main->setWindowTitle(PublishController::windowTitleText());
    // Shown before the welcome window closes, so the program never has no window for a moment.
    applicationShouldHandleReopen();
    welcome->close();
    HudAlert::alertWithWindow(main, HudAlert::Success, QStringLiteral("欢迎使用"));
    // From the event loop: an alert of the intake must not run inside the service's answer.
    QTimer::singleShot(0, this, &AppDelegate::handHeldFiles);
}

void AppDelegate::openFiles(const QStringList &paths)
{
    if (paths.isEmpty())
        return;
    m_heldFiles.append(paths);
    handHeldFiles();
}

void AppDelegate::anotherLaunch(const QStringList &paths)
{
    applicationShouldHandleReopen();
    openFiles(paths);
}

// The held files go to the main window once it is the window in use; until then they wait.
void AppDelegate::handHeldFiles()
{
    if (m_heldFiles.isEmpty() || !m_mainWindow || m_windowController != m_mainWindow.get())
        return;
    const QStringList paths = std::exchange(m_heldFiles, {});
    m_mainWindow->addPackages(paths);
}

bool AppDelegate::applicationShouldHandleReopen()
{
    QWidget *window = m_windowController;
    if (!window)
        return true;
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

void AppDelegate::applicationWillTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    // Only folders named as page sets are removed: the destination is the user's Documents
    // folder, where other folders may carry the program's name.
    sweepPageSetFolders(defaultPageSetDestination());
}

void AppDelegate::contactMe()
{
    openProductSite();
}

void AppDelegate::softStudy()
{
    openProductSite();
}

void AppDelegate::openProductSite()
{
    QDesktopServices::openUrl(QUrl(m_service->deployment().productSiteUrl));
}

void AppDelegate::installMenus(QMainWindow *window)
{
    QMenu *program = window->menuBar()->addMenu(QStringLiteral("Plumex"));
    QAction *quit = program->addAction(QStringLiteral("退出"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);

    QMenu *help = window->menuBar()->addMenu(QStringLiteral("帮助"));
    help->addAction(QStringLiteral("使用教程"), this, &AppDelegate::softStudy);
    help->addAction(QStringLiteral("联系我们"), this, &AppDelegate::contactMe);
}

void AppDelegate::installTrayIcon()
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
    menu->addAction(QStringLiteral("显示窗口"), this, &AppDelegate::applicationShouldHandleReopen);
    menu->addAction(QStringLiteral("访问官网"), this, &AppDelegate::contactMe);
    menu->addSeparator();
    menu->addAction(QStringLiteral("退出"), qApp, &QCoreApplication::quit);
    connect(m_trayIcon, &QObject::destroyed, menu, &QObject::deleteLater);
    m_trayIcon->setContextMenu(menu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    applicationShouldHandleReopen();
            });
    m_trayIcon->show();
}

#include "app/AppDelegate.h"

#include "app/EnterViewController.h"
#include "app/HudAlert.h"
#include "app/TSVHud.h"
#include "app/ViewController.h"
#include "inspect/FileHandler.h"
#include "service/DeploymentSettings.h"
#include "service/TSVQiniuManager.h"
#include "workflow/PageSetFolders.h"
#include "workflow/PublishController.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QUrl>

Q_LOGGING_CATEGORY(lcShell, "plumex.app")

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate() = default;

QWidget *AppDelegate::windowController() const
{
    return m_windowController;
}

void AppDelegate::applicationDidFinishLaunching()
{
    m_registerWindowController = std::make_unique<EnterViewController>();
    // The main window and its logic are made now; the window shows after a confirm.
    m_mainWindowController = std::make_unique<ViewController>();
    installMenus(m_registerWindowController.get());
    installMenus(m_mainWindowController.get());

    EnterViewController *welcome = m_registerWindowController.get();
    welcome->machineText()->setReadOnly(true);
    welcome->machineText()->setText(TSVQiniuManager::getHardwareUUID());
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
    QWidget *view = m_registerWindowController->centralWidget();
    TSVHud::showHUDFrom(view);
    QPointer<AppDelegate> self(this);
    TSVQiniuManager::shareManager().getConfigData(
        TSVQiniuManager::getHardwareUUID(),
        [self](bool success, const std::optional<StatusModel> &record, const QString &message) {
            if (self)
                self->configFetched(success, record, message);
        });
}

void AppDelegate::configFetched(bool success, const std::optional<StatusModel> &record,
                                const QString &message)
{
    EnterViewController *welcome = m_registerWindowController.get();
    TSVHud::hideHUDFrom(welcome->centralWidget());
    if (!success) {
        HudAlert::alertWithWindow(m_windowController, HudAlert::Error, message);
        return;
    }
    ViewController *main = m_mainWindowController.get();
    // A second press answered after the swap must leave the main window alone.
    if (m_windowController == main)
        return;
    const ConfigModel config = record ? record->config : ConfigModel{};
    if (config.qiniu_access_key.size() <= 4) {
        HudAlert::alertWithWindow(welcome, HudAlert::Error, QStringLiteral("请先点击“配置”"));
        return;
    }

    TSVQiniuManager::shareManager().applyConfig(config, TSVQiniuManager::TokenCopy::Skip);
    m_windowController = main;
    main->configCloseCheckButtonStatus();
    main->setWindowTitle(PublishController::windowTitleText());
    // Shown before the welcome window closes, so the program never has no window for a moment.
    applicationShouldHandleReopen();
    welcome->close();
    HudAlert::alertWithWindow(main, HudAlert::Success, QStringLiteral("欢迎使用"));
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
    sweepPageSetFolders(FileHandler::sharedInstance()->destinationPath());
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
    const DeploymentLoad deployment = DeploymentSettings::current();
    if (!deployment) {
        qCWarning(lcShell).noquote() << deployment.error;
        return;
    }
    QDesktopServices::openUrl(QUrl(deployment.settings->productSiteUrl));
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

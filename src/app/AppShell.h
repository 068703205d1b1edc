#pragma once

#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class WelcomeWindow;
class QMainWindow;
class QSystemTrayIcon;
class QWidget;
class MainWindow;

// The application shell: starts at the welcome window, swaps to the main window once the
// stored settings are confirmed, brings the current window back on request, opens the product
// site, and sweeps the page-set folders at exit.
//
// Reopening on Linux: with a system tray, closing a window leaves the program running and the
// tray icon (or its menu) shows the current window again; without a tray, closing the last
// window ends the program (the exit sweep runs), since nothing could bring it back. Becoming
// the active application with no window shown (the macOS Dock) also shows it again. Another
// launch of the program brings the current window forward as well.
class AppShell : public QObject
{
    Q_OBJECT

public:
    explicit AppShell(DeploymentSettings deployment, QObject *parent = nullptr);
    ~AppShell() override;

    // Builds both windows and shows the welcome window alone.
    void start();
    // Shows the current window, makes it active and raises it.
    bool showCurrentWindow();
    // Removes the page-set folders that runs left in the destination folder.
    void sweepAtExit();
    // Packages to add to the queue (files on the command line, a later launch's files): handed
    // to the main window's intake, with a drop's alerts, kinds and order, when it is in use;
    // held until it takes over while the welcome window shows.
    void openFiles(const QStringList &paths);
    // Another launch of Plumex: takes its files (if any) and brings the current window forward.
    void anotherLaunch(const QStringList &paths);
    // The files held for the main window.
    QStringList heldFiles() const { return m_heldFiles; }
    // Opens the product web site (the help menu's two entries and the tray's).
    void openProductSite();

    // The window now in use: the welcome window, then the main window.
    QWidget *currentWindow() const;
    WelcomeWindow *welcomeWindow() const { return m_welcomeWindow.get(); }
    MainWindow *mainWindow() const { return m_mainWindow.get(); }
    // The client every window of this shell talks to the service through.
    ServiceClient &service() const { return *m_service; }

private:
    // The welcome window's start button.
    void conformAction();
    void configFetched(const ServiceOutcome<StatusModel> &outcome);
    void installMenus(QMainWindow *window);
    void handHeldFiles();
    void installTrayIcon();

    // Made first and gone last: the windows hold it by reference.
    std::unique_ptr<ServiceClient> m_service;
    std::unique_ptr<WelcomeWindow> m_welcomeWindow;
    std::unique_ptr<MainWindow> m_mainWindow;
    QPointer<QWidget> m_currentWindow;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QStringList m_heldFiles;
    bool m_terminated = false;
};

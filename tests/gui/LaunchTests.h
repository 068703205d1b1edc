#pragma once

#include "GuiStack.h"
#include "ModalWatcher.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class AppShell;
class MainWindow;

// The addresses the program hands to the desktop (web pages, the README).
class OpenedUrls : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// Every message box the program shows, whoever answers it (a watcher of another test class in
// this process may press its button first): title and informative text.
class ShownAlerts : public QObject
{
public:
    ShownAlerts();
    ~ShownAlerts() override;

    QStringList informativeTexts;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// The app's start: files on the command line, a later launch handing its files to the running
// one over the per-user socket, and the first-start window when no deployment settings can be
// used. Against the real local stack, the real plumex program and real sockets.
class LaunchTests : public QObject
{
    Q_OBJECT

public:
    LaunchTests();
    ~LaunchTests() override;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void launchOptionsMakeFilesAbsolute_data();
    void launchOptionsMakeFilesAbsolute();
    void commandLineFilesWaitForMainWindow();
    void secondLaunchHandsFilesToFirst();
    void secondLaunchWithoutFilesBringsWindowForward();
    void leftoverSocketIsTakenOver_data();
    void leftoverSocketIsTakenOver();
    void unsafeSocketFolderIsRefused_data();
    void unsafeSocketFolderIsRefused();
    void badPeerIsDropped_data();
    void badPeerIsDropped();
    void firstStartWindowTellsWhatIsWrong_data();
    void firstStartWindowTellsWhatIsWrong();
    void firstStartProgramStaysUntilClosed();

private:
    AppShell *startApp();
    MainWindow *openMainWindow();
    QStringList queueNames() const;

    std::unique_ptr<GuiStack> m_stack;
    std::unique_ptr<ModalWatcher> m_watcher;
    std::unique_ptr<ShownAlerts> m_alerts;
    std::unique_ptr<AppShell> m_delegate;
    std::unique_ptr<QTemporaryDir> m_files;
    OpenedUrls m_urls;
};

#pragma once

#include "GuiStack.h"
#include "ModalWatcher.h"

#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>
#include <memory>

class AppShell;
class MainWindow;

// Records the addresses the program hands to the desktop's browser.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// The desktop app on the offscreen platform, against the real local stack (plumex-server and
// plumex-devbucket on loopback). HOME lies in a temporary folder (main.cpp), so the Documents
// folder, remembered choices and machine identifier are this run's own. The slots live in the
// *Tests.cpp file of their topic.
class TestGui : public QObject
{
    Q_OBJECT

public:
    TestGui();
    ~TestGui() override;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // WidgetTests.cpp: the feedback widgets on their own.
    void hudShowsKindIconAndMessage_data();
    void hudShowsKindIconAndMessage();
    void secondHudMessageReplacesFirst();
    void hudFadesAfterItsSecond();
    void clickOutsideHudDismissesAndReachesTarget();
    void oneHideRemovesEverySpinner();
    void spinnerFadeLightsNoFinAgain();
    void progressSecondMoveJumpsFirstToTarget();
    void progressBarTransferText_data();
    void progressBarTransferText();
    void textFieldShortcutsNeedExactlyControl_data();
    void textFieldShortcutsNeedExactlyControl();
    void alertTurnsBackslashNIntoLineBreaks();

    // FlowTests.cpp: start-up, welcome, configuration, confirm, reopen, exit.
    void welcomeWindowAloneWithIdentifierAndUpdate();
    void configWindowShowsStoredValuesAndMasksSecret();
    void configWindowSavesSixKeysAndShowsMessage();
    void configCancelSendsNothing();
    void confirmNeedsAccessKeyLongerThanFour_data();
    void confirmNeedsAccessKeyLongerThanFour();
    void reopenShowsCurrentWindow();
    void menuCommandsOpenProductSite();
    void exitSweepRemovesOnlyPageSets();

    // MainWindowTests.cpp: the main window bound to the publishing logic.
    void emptyQueueStartAsksForFiles();
    void dropRefusesOthersWithOneAlertEach();
    void dragWithoutCopyIsRefused();
    void wholeRunPublishesBoth();
    void removeWhilePackageInProgressIsRefused();
    void progressBarTellsBytesRateAndTimeLeft();
    void choicesAndCleanUpBoxAreBound();

    // AccessibilityTests.cpp: the file dialog, Enter, Tab and what screen readers read.
    void addPackagesThroughTheFileDialog_data();
    void addPackagesThroughTheFileDialog();
    void enterPressesTheDefaultButton();
    void tabFollowsReadingOrder();
    void screenReadersReadRowsAndToggle();
    void queuedPackagesShowTheirFindings();

private:
    // The service keeps these settings for this machine (the bucket's own unless given).
    bool storeConfig(const QVariantMap &overrides = {});
    QVariantMap storedConfig();
    // A fresh application shell, started: the welcome window shows.
    AppShell *startApp();
    // startApp, then the confirm with the bucket's settings: the main window shows.
    MainWindow *openMainWindow();
    // A file of the given size under this run's folder.
    QString makeFile(const QString &name, qsizetype bytes);
    QString makeIpa(const QString &name);

    std::unique_ptr<GuiStack> m_stack;
    std::unique_ptr<ModalWatcher> m_watcher;
    std::unique_ptr<AppShell> m_delegate;
    std::unique_ptr<QTemporaryDir> m_files;
    UrlRecorder m_urls;
};

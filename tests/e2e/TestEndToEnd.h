#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TestStack;
struct WindowLogic;

// The publishing road end to end on loopback: the real service and bucket, the workflow objects
// as the app and the CLI drive them. HOME and the configuration folder lie in a temporary
// folder (main.cpp), so the remembered choices are never the user's.
class TestEndToEnd : public QObject
{
    Q_OBJECT

public:
    TestEndToEnd();
    ~TestEndToEnd() override;

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void apkBeforeIpaPublishInOrder();
    void httpsDomainServesManifestPageStaysOnHttp();
    void stopMidUploadKeepsQueueAndSweeps();
    void rejectedTokenShowsNetworkError();
    void cleanUpRequestOnlyWhenTickedAndAllowed_data();
    void cleanUpRequestOnlyWhenTickedAndAllowed();
    void rememberedChoicesSurviveRestart();
    void sameSecondPublishersNeverShareAnAddress();
    void batchTakesDistinctStampsInOrder();

private:
    QString newFolder();
    // The main window's logic as the window loads it, writing its page sets into a fresh folder.
    std::unique_ptr<WindowLogic> newWindowLogic();
    // Earlier runs may have taken stamps ahead of the clock (a batch publishes faster than one a
    // second, an address taken by another publisher moves on to the next stamp): waits until the
    // clock has passed every stamp in the bucket, so that the test alone decides what is taken.
    void waitUntilClockPassesStampsInBucket();
    // Presses start and waits until the run is idle again or its package failed.
    void runToEnd(WindowLogic &logic);
    // An .ipa with the given display name and bundle identifier and a crushed green icon.
    QString makeIpa(const QString &fileName, const QString &displayName, const QString &bundleId);
    QString makeApk(const QString &fileName, qsizetype bytes);

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestStack> m_stack;
    int m_folders = 0;
};

#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TestStack;
class ServiceClient;

// The pre-flight check, the package checker and the publish run's use of them. The program runs
// with HOME and the cache folder in a temporary folder (main.cpp). The slots live in the
// *Tests.cpp file of their topic.
class TestPreflight : public QObject
{
    Q_OBJECT

public:
    TestPreflight();
    ~TestPreflight() override;

private slots:
    void initTestCase();
    void cleanup();

    // CheckTests.cpp
    void findingsOfIdentities_data();
    void findingsOfIdentities();
    void messagesNameTheFacts_data();
    void messagesNameTheFacts();
    void contextComesFromSettings_data();
    void contextComesFromSettings();
    void unreadableIsOneError();

    // CheckerTests.cpp
    void checkerFindingsOfPackages_data();
    void checkerFindingsOfPackages();
    void checkerReportsInOrderThenIdle();
    void checkerClearDropsWhatWasQueued();

    // RunTests.cpp
    void runTellsFindingsAndStrictStops_data();
    void runTellsFindingsAndStrictStops();
    void runFloorsComeFromDeploymentOrCaller();

private:
    // A fresh folder inside the test's temporary root.
    QString newFolder();
    // The fixture's path; fails the test when the fixtures could not be made.
    QString fixture(const QString &name);

    QTemporaryDir m_root;
    int m_folders = 0;
    std::unique_ptr<TestStack> m_stack;       // the bucket alone
    std::unique_ptr<ServiceClient> m_service; // its uploads go to the stack's bucket
};

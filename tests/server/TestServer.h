#pragma once

#include "RandomIds.h"
#include "TestStack.h"

#include <QJsonObject>
#include <QObject>
#include <QVariantMap>
#include <memory>
#include <optional>

// plumex-server as a black box: the real binary on loopback, spoken to through the envelope.
// Runs on SQLite, or on PostgreSQL with PLUMEX_SERVER_TEST_DATABASE=postgres (tst_server_pg).
// The slots live in the *Tests.cpp file of their topic.
class TestServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    // OperationTests.cpp
    void savedSettingsComeBackWithToken();
    void saveKeepsServerSideSwitch();
    void unknownMachineGetsEmptyConfig();
    void missingMachineIsRefused_data();
    void missingMachineIsRefused();
    void plumexInitComparesVersions_data();
    void plumexInitComparesVersions();
    void concurrentRequestsAllAnswered();
    void badMembersAreRefused_data();
    void badMembersAreRefused();
    void saveStoresMembersAsSent_data();
    void saveStoresMembersAsSent();

    // EnvelopeTests.cpp
    void envelopeFaultsGetOneRefusal_data();
    void envelopeFaultsGetOneRefusal();
    void oversizedBodiesAreRefused_data();
    void oversizedBodiesAreRefused();
    void readsDataAnywhereAndAnyJsonLayout_data();
    void readsDataAnywhereAndAnyJsonLayout();

    // StorageTests.cpp
    void secretKeyIsStoredSealed();
    void acknowledgedWriteSurvivesKill();
    void schemaVersionIsKeptAndChecked();
    void badSettingsStopTheStart_data();
    void badSettingsStopTheStart();
    void logHoldsNoSecrets();
    void failedSaveLogsNoMachine();
    void saveSurvivesDatabaseRestart_data();
    void saveSurvivesDatabaseRestart();

    // BucketTests.cpp
    void uploadTokenIsAcceptedByBucket();
    void uploadTokenNeverReplacesObjects_data();
    void uploadTokenNeverReplacesObjects();
    void cleanupRemovesOnlyExpiredPageSets();
    void cleanupReportsFailures_data();
    void cleanupReportsFailures();

    // ManifestTests.cpp
    void manifestCarriesEscapedValues_data();
    void manifestCarriesEscapedValues();
    void manifestEscapesAsPageSetBuilder_data();
    void manifestEscapesAsPageSetBuilder();
    void forgedSignIsRefused_data();
    void forgedSignIsRefused();
    void manifestIsServedOverTls_data();
    void manifestIsServedOverTls();
    void incompleteInstallRequestIsRefused_data();
    void incompleteInstallRequestIsRefused();

private:
    // A server of the test's own (settings overrides given), started; null after a failed start,
    // with the reason reported through QtTest.
    std::unique_ptr<ServerProcess> startServer(const QJsonObject &overrides = {});

    // The keys, the database and one server for the tests that need nothing special of it.
    std::unique_ptr<TestStack> m_stack;
    const DeploymentKeys *m_keys = nullptr;
    TestDatabase *m_database = nullptr;
    ServerProcess *m_shared = nullptr;
};

// The common request members.
QVariantMap commonParameters(const QString &softVersion = QStringLiteral("1.0.0"));
// The settings the configuration window sends.
QVariantMap saveParameters(const QString &machine, const QString &accessKey,
                           const QString &secretKey, const QString &bucket);
// code, msg and data of a reply; false (with a QtTest failure message) when it did not come.
bool replyCode(const ServerProcess::Call &call, int *code);

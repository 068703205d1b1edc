#pragma once

#include "protocol/RsaKey.h"

#include <QObject>
#include <QTemporaryDir>
#include <optional>

// Storage settings, reply records, machine identifier and deployment settings; the
// slots live in the file of their topic. The service client's exchanges are tested in
// tst_netservice.
class TestService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // tst_service.cpp
    void configCopyLeavesTokenToThePublishRun();
    void onlyOneSwitchesCleanUpOff_data();
    void onlyOneSwitchesCleanUpOff();
    void accessKeyLongerThanFourIsConfigured_data();
    void accessKeyLongerThanFourIsConfigured();
    void recordsReadMembersByName();

    // MachineIdTests.cpp
    void machineIdFollowsSourceOrder_data();
    void machineIdFollowsSourceOrder();
    void storedMachineIdIsMadeOnceAndReused();
    void machineIdDerivationMatchesSystemd();
    void hardwareUuidIsStable();
    void readsIoregOutput_data();
    void readsIoregOutput();

    // DeploymentSettingsTests.cpp
    void loadsDeploymentSettings();
    void refusesBrokenDeploymentSettings_data();
    void refusesBrokenDeploymentSettings();
    void searchesSettingsInOrder();
    void tellsDeploymentFailuresApart_data();
    void tellsDeploymentFailuresApart();

private:
    // A settings file with every member, in the scratch folder; `changes` replace or (when
    // null) remove members.
    QString writeSettings(const QString &name, const QVariantMap &changes = {});

    std::optional<RsaPrivateKey> m_serviceKey;
    std::optional<RsaPrivateKey> m_replyKey;
    QTemporaryDir m_scratch;
};

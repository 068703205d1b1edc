#pragma once

#include "DevBucketProcess.h"
#include "ServiceProcess.h"
#include "service/DeploymentSettings.h"
#include "service/ServiceClient.h"

#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>
#include <optional>

// The whole local stack for the GUI tests: the real plumex-devbucket and plumex-server on
// 127.0.0.1 (the server's bucket clean-up goes to the devbucket), and the app's deployment
// settings file pointing at both, with the devbucket as every region's upload host.
class GuiStack
{
public:
    // The update notice the server announces (its latest version is above any we build).
    static const QString kLatestVersion;
    static const QString kReleaseNotes; // holds a backslash-n pair, as release notes arrive
    static const QString kDownloadUrl;
    static const QString kContact;
    static const QString kHelpPage;

    // Starts the bucket, then the server; false, with errorString(), when either fails.
    bool start();
    QString errorString() const { return m_error; }

    DevBucketProcess &bucket() { return m_bucket; }
    ServiceProcess &service() { return m_service; }
    // The app's settings file, and the settings read back from it (after a successful start).
    QString deploymentSettingsPath() const;
    const DeploymentSettings &deployment() const { return *m_deployment; }
    // A client of the app's own kind for these settings, the tests' own (after a successful
    // start).
    ServiceClient &client() { return *m_client; }

    // Through client(): the service keeps the bucket's settings for this machine, with
    // overrides by key. False when the save failed.
    bool storeMachineConfig(const QVariantMap &overrides = {});
    // What the service keeps for this machine: the five storage keys, empty when the query
    // failed.
    QVariantMap machineConfig();

private:
    QTemporaryDir m_dir;
    DevBucketProcess m_bucket;
    ServiceProcess m_service;
    std::optional<DeploymentSettings> m_deployment;
    std::unique_ptr<ServiceClient> m_client;
    QString m_error;
};

#pragma once

#include "BucketCleaner.h"
#include "ConfigStore.h"
#include "ServerSettings.h"

#include <QJsonObject>

// The four operations behind the envelope. Each takes the opened request object and gives the
// reply object {code, msg, data}: code 0 for success, otherwise a refusal with msg for the user.
// Safe to call from many threads at once.
class ServiceOperations
{
public:
    ServiceOperations(const ServerSettings &settings, const ConfigStore &store,
                      const BucketCleaner &cleaner);

    // "/getConfig.php": the settings stored for machineText and a fresh upload token.
    QJsonObject getConfig(const QJsonObject &request) const;
    // "/setConfig.php": stores the user's five settings under machineText.
    QJsonObject setConfig(const QJsonObject &request) const;
    // "/plumexInit.php": contact text and the update notice for soft_version.
    QJsonObject plumexInit(const QJsonObject &request) const;
    // "/deleteOneDay.php": removes expired page sets from the bucket with the given keys.
    QJsonObject deleteOneDay(const QJsonObject &request) const;

private:
    const ServerSettings &m_settings;
    const ConfigStore &m_store;
    const BucketCleaner &m_cleaner;
};

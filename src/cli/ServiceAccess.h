#pragma once

#include "service/ServiceClient.h"

#include <QString>

#include <memory>

// What the commands that talk to the Plumex service share: the client of the deployment in force
// and the texts of the service's failures.
namespace ServiceAccess {

// A client of the service that a deployment settings file names, or none and the settings' own
// error text naming the file and member.
struct ServiceOpening
{
    std::unique_ptr<ServiceClient> service;
    QString error;

    explicit operator bool() const { return service != nullptr; }
};

// Loads the deployment settings (the file given, else the search path) and makes a client for
// them. Main thread only, like the client.
ServiceOpening openService(const QString &settingsFile);

// The text of a failed service operation. A transport failure ("网络请求失败，请稍后再试")
// is followed by the address that could not be reached; a refusal is the service's own message.
QString failureText(const ServiceClient &service, ServiceReason reason, const QString &message,
                    const QString &operationPath);
template <typename Record>
QString failureText(const ServiceClient &service, const ServiceOutcome<Record> &outcome,
                    const QString &operationPath)
{
    return failureText(service, outcome.reason, outcome.message, operationPath);
}

// Says that the machine has no storage settings yet and how to store them.
QString notConfiguredText(const QString &machine);

} // namespace ServiceAccess

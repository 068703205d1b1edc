#pragma once

#include "service/ReplyRecords.h"

#include <QString>

// What the commands that talk to the Plumex service share: the deployment settings in force and
// the texts of the service's failures.
namespace ServiceAccess {

// Loads the deployment settings (the file given, else the search path) and puts them in force.
// Empty on success, else the settings' own error text naming the file and member.
QString useDeployment(const QString &settingsFile);

// The text of a failed service operation. A transport failure ("网络请求失败，请稍后再试")
// is followed by the address that could not be reached; a refusal is the service's own message.
QString failureText(const QString &message, const QString &operationPath);

// Whether the settings kept for a machine are filled in: an access key of four characters or
// fewer counts as none entered yet (as the desktop app's start-up takes it).
bool hasStorageSettings(const ConfigModel &config);

// Says that the machine has no storage settings yet and how to store them.
QString notConfiguredText(const QString &machine);

} // namespace ServiceAccess

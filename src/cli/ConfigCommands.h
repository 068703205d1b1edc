#pragma once

#include "cli/CommandLine.h"

#include <functional>

class ServiceClient;

// The commands that read and store this machine's storage settings on the service. Each reports
// its outcome once, through done, with the process's exit status. The service client must
// outlive the command.
namespace ConfigCommands {

using Done = std::function<void(int status)>;

void show(ServiceClient &service, const Invocation &invocation, const Done &done);
void set(ServiceClient &service, const Invocation &invocation, const Done &done);
void machineId(const Done &done);

// The secret key as shown: asterisks and its last 4 characters (only when it has at least 8, so
// no more than half of it shows).
QString maskedSecret(const QString &secret);

} // namespace ConfigCommands

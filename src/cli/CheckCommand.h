#pragma once

#include "cli/CommandLine.h"
#include "workflow/Preflight.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// plumex-cli check: the pre-flight check of packages before they are published, without
// publishing them.
namespace CheckCommand {

// Reports once, through done, with the process's exit status: 0 when no file has an error
// finding, 1 when one has, 2 when a file cannot be read at all.
void run(const Invocation &invocation, const std::function<void(int status)> &done);

// Ends the check still running, if any: its package read is stopped and its folder removed; done
// is not called for it any more (at a stop).
void stop();

// A finding as one line: "error ios.profile-expired: …".
QString findingLine(const PreflightFinding &finding);
// A finding as a JSON object: level, code, message.
QJsonObject findingObject(const PreflightFinding &finding);

} // namespace CheckCommand

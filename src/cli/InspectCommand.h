#pragma once

#include "cli/CommandLine.h"

#include <functional>

// plumex-cli inspect: what the publish run reads from a package, shown without publishing it.
namespace InspectCommand {

// Reports once, through done, with the process's exit status.
void run(const Invocation &invocation, const std::function<void(int status)> &done);

// Ends the inspection still running, if any: done is not called for it any more (at a stop).
void stop();

} // namespace InspectCommand

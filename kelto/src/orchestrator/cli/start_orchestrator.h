// Starting an orchestrator for the command line, the way clients start one: this same program
// with --headless --no-takeover, input inherited, output and error on the null device.
#pragma once

namespace kelto::orchestrator::cli {

// False when the program could not be started. The orchestrator leaves our session and outlives
// us; one that finds another already serving exits at once.
bool start_orchestrator();

}  // namespace kelto::orchestrator::cli

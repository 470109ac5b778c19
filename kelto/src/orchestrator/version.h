// The orchestrator's version, set by the build from the project version.
#pragma once

namespace kelto::orchestrator {

#ifndef KELTO_VERSION
#define KELTO_VERSION "0.0.0"
#endif
inline constexpr const char* kVersion = KELTO_VERSION;

}  // namespace kelto::orchestrator

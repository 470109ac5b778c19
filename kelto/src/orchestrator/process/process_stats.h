// Measurements of the orchestrator process itself, for Inspect.
#pragma once

#include <cstdint>
#include <optional>

namespace kelto::orchestrator {

// Resident memory in bytes, from /proc/self/statm.
std::optional<uint64_t> resident_bytes();

// Open file descriptors, from /proc/self/fd.
std::optional<uint32_t> open_descriptors();

// The machine's physical memory in bytes.
uint64_t physical_memory_bytes();

}  // namespace kelto::orchestrator

/*
 * Reads the process's own memory and descriptor counts from procfs and the machine's memory from
 * sysconf, afresh on each call.
 */
#include "orchestrator/process/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace kelto::orchestrator {

std::optional<uint64_t> resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int fields = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  if (fields != 2) return std::nullopt;
  // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<uint32_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint32_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory stream's own descriptor was counted too.
  return count > 0 ? count - 1 : 0;
}

uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it cannot tell, which becomes 0 here.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace kelto::orchestrator

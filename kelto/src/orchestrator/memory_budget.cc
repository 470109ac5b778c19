/*
 * Words the refusal for memory that does not fit, and takes returned bytes off the count.
 */
#include "orchestrator/memory_budget.h"

namespace kelto::orchestrator {

std::string MemoryBudget::refusal(const std::string& what, size_t bytes) const {
  return "out of memory: " + what + " of " + std::to_string(bytes) +
         " bytes does not fit in the memory for replies and requests (" + std::to_string(used_) +
         " of " + std::to_string(limit_) + " bytes in use; --max-memory-mb sets it)";
}

void MemoryBudget::give_back(size_t bytes) {
  // Read before subtracting: with a limit of 16, dropping from 12 to 11 ends the crowding, yet
  // waiters must be woken.
  const bool was_crowded = crowded();
  used_ -= bytes;
  if (was_crowded && bytes > 0) freed_.notify();
}

}  // namespace kelto::orchestrator

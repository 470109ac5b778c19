// Inspect: the orchestrator's own measurements and limits. With `assurance`, `summary` adds the
// build and run metadata as JSON text.
#include <unistd.h>

#include <cmath>

#include "orchestrator/commands/handlers.h"
#include "orchestrator/process/process_stats.h"
#include "orchestrator/version.h"
#include "protocol/encode.h"

namespace kelto::orchestrator {

namespace {

std::string metadata(Orchestrator& orchestrator) {
  const Limits& limits = orchestrator.limits();
  std::string json = "{\"version\":";
  protocol::append_json_string(kVersion, json);
  json += ",\"platform\":\"linux\",\"compiler\":";
  protocol::append_json_string(__VERSION__, json);
  json += ",\"pid\":" + std::to_string(::getpid());
  json += ",\"instance\":";
  protocol::append_json_string(orchestrator.instance(), json);
  json += ",\"uptime_ms\":" + std::to_string(elapsed_ms(orchestrator.started_at()));
  json += ",\"event_loop_threads\":1";
  json += ",\"takeover\":";
  json += orchestrator.options().no_takeover ? "\"refused\"" : "\"allowed\"";
  json += ",\"default_scrollback\":" + std::to_string(limits.default_scrollback);
  json += ",\"max_scrollback\":" + std::to_string(limits.max_scrollback);
  json += ",\"max_line_bytes\":" + std::to_string(limits.max_line_bytes);
  json += ",\"unreaped_programs\":" + std::to_string(orchestrator.sessions().unreaped());
  json += "}";
  return json;
}

}  // namespace

// Has no error path and no co_await, so no other handler on the same event loop thread can open or
// close a terminal between the readings.
Reply handle(CommandContext& context, const protocol::Inspect& command) {
  Orchestrator& orchestrator = context.orchestrator;
  protocol::CommandResult result;
  result.version = kVersion;
  if (auto bytes = resident_bytes()) {
    // Adding one byte less than a MiB before the shift rounds up: 20 MiB plus 1 byte gives 21, and
    // exactly 20 MiB stays 20. Without a reading the field keeps its default.
    result.mem_usage_mb = (*bytes + (1 << 20) - 1) >> 20;  // rounded up: never 0 while alive
  }
  result.handle_count = open_descriptors();
  // Whole milliseconds: exact in any floating-point type, so a client prints 21, not
  // 20.799999237060547.
  result.stall_index = std::round(orchestrator.stall().stall_ms());
  // List fills these two fields from the same calls, so both commands report the same counts; a
  // terminal whose program has ended stays in the session list until it is closed.
  result.active_terminals = static_cast<uint32_t>(orchestrator.sessions().running());
  result.pool_size = static_cast<uint32_t>(orchestrator.sessions().size());
  result.max_terminals = orchestrator.limits().max_terminals;
  result.max_mem_mb = orchestrator.max_memory_mb();
  if (command.assurance) result.summary = metadata(orchestrator);
  co_return result;
}

}  // namespace kelto::orchestrator

/*
 * Answers one request to watch several terminals, or to wake such a watch. The request text is cut
 * into a terminal list, a timeout and an optional key; each terminal is looked up once, and then a
 * loop compares current states with the client's and sleeps on the terminals' notifiers until
 * there is a reason to reply. Wakes take a short path that never waits and reach the watch through
 * the connection's shared wake keys.
 */
#include "orchestrator/commands/terminal_changes.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orchestrator/commands/replies.h"

namespace kelto::orchestrator {

namespace {

// More terminals than anyone waits on at once; bounds the work of one request.
constexpr size_t kMaxWatched = 4096;

struct Watched {
  uint32_t id = 0;
  std::optional<uint64_t> state;  // nothing: not known to the client
  std::shared_ptr<Session> session;
};

// An empty list is valid and leaves a watch that only a wake, a cancellation or the deadline can
// end. One trailing comma is accepted, an empty item elsewhere is an error, and repeated ids stay
// separate entries.
protocol::Expected<std::vector<Watched>> parse_list(std::string_view list) {
  std::vector<Watched> watched;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t equals = item.find('=');
    Watched entry;
    if (equals == std::string_view::npos || !parse_number(item.substr(0, equals), entry.id)) {
      return protocol::Error{"invalid changes entry `" + std::string(item) +
                             "`: expected ID=STATE"};
    }
    const std::string_view state = item.substr(equals + 1);
    uint64_t value = 0;
    if (state != "-") {
      if (!parse_number(state, value)) {
        return protocol::Error{"invalid changes entry `" + std::string(item) +
                               "`: STATE is a number or -"};
      }
      entry.state = value;
    }
    if (watched.size() == kMaxWatched) {
      return protocol::Error{"too many terminals to watch: at most " + std::to_string(kMaxWatched)};
    }
    watched.push_back(std::move(entry));
  }
  return watched;
}

// "ID=STATE" for each watched terminal whose state is not the one the client gave.
std::string differing(const std::vector<Watched>& watched) {
  std::string out;
  for (const Watched& entry : watched) {
    const bool gone = !entry.session || entry.session->closed();
    const uint64_t now = gone ? 0 : state_of(*entry.session);
    // An entry given as "-" has no state and so never equals a number: it is reported on the first
    // pass. A closed or unknown terminal is reported whatever state was given.
    if (!gone && entry.state == now) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(entry.id);
    out += '=';
    out += gone ? std::string("gone") : std::to_string(now);
  }
  return out;
}

}  // namespace

// Doubling the version leaves the low bit for the end of the program: version 7 gives 14 while it
// runs and 15 once it has ended, even if the screen stayed the same.
uint64_t state_of(const Session& session) {
  return session.screen().version() * 2 + (session.running() ? 0 : 1);
}

Reply watch_terminal_changes(CommandContext& context, std::string_view request) {
  protocol::CommandResult result;
  // Set up front so that a reply with no changes carries an empty string, and so that the loop
  // below can assign through it.
  result.content.emplace();
  constexpr std::string_view kWake = "wake;";
  if (request.starts_with(kWake)) {
    if (!context.client) co_return error_result("wakes need a connection");
    if (auto refused = context.client->wakes.wake(request.substr(kWake.size()))) {
      co_return error_result(std::move(*refused));
    }
    co_return result;
  }
  // ID=STATE,...;TIMEOUT_MS[;KEY]
  const size_t first = request.find(';');
  // Without a second ';' the count computed below is huge and substr cuts it at the end:
  // "3=14;500" gives the timeout "500".
  const size_t second = first == std::string_view::npos ? first : request.find(';', first + 1);
  // A view into `request` that is read again after each suspension, so the caller's text must
  // outlive the whole wait.
  const std::string_view key =
      second == std::string_view::npos ? std::string_view() : request.substr(second + 1);
  uint64_t timeout_ms = 0;
  if (first == std::string_view::npos ||
      !parse_number(request.substr(first + 1, second - first - 1), timeout_ms)) {
    co_return error_result(
        "invalid changes action: expected changes:ID=STATE,...;TIMEOUT_MS[;KEY] or "
        "changes:wake;KEY");
  }
  if (auto refused = WakeKeys::refuse_key(key)) co_return error_result(std::move(*refused));
  auto watched = parse_list(request.substr(0, first));
  if (!watched) co_return error_result(watched.error());
  for (Watched& entry : watched.value()) {
    entry.session = context.orchestrator.sessions().find(entry.id);
  }

  // The sessions are held for the wait, so that their notifiers outlive it.
  const auto deadline = deadline_after(timeout_ms);
  std::vector<Notifier*> sources;
  sources.reserve(watched.value().size() + 2);
  for (Watched& entry : watched.value()) {
    if (entry.session) sources.push_back(&entry.session->changes());
  }
  WakeKeys* wakes = context.client ? &context.client->wakes : nullptr;
  if (wakes) sources.push_back(&wakes->notifier());
  sources.push_back(&context.scope->notifier());
  for (;;) {
    *result.content = differing(watched.value());
    // The order matters: a wake is taken only when no terminal differs.
    if (!result.content->empty() || (wakes && wakes->take(key)) || context.cancelled() ||
        Clock::now() >= deadline) {
      co_return result;
    }
    co_await wait_any(std::span<Notifier* const>(sources), deadline);
  }
}

}  // namespace kelto::orchestrator

// The WaitUntil waits pending on the terminals, checked together per terminal: after a change of
// a terminal's screen, one copy of its text and one match of each distinct pattern serve all of
// its waits, and only the waits whose pattern matched are woken. A wait on a screen that does not
// change costs nothing. A terminal's checks take at most about a quarter of the time its output
// takes to reach the screen: while it prints faster than its waits can be checked, the screens in
// between are passed over (output may scroll past between two checks anyway), and the screen it
// settles on is always checked. So however many waits are pending, the work stays in proportion
// to the output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "orchestrator/notifier.h"
#include "orchestrator/pattern.h"
#include "orchestrator/pattern_work.h"
#include "orchestrator/session.h"

namespace kelto::orchestrator {

class ScreenWaits {
 public:
  // One pending wait; it stays in place while it is added.
  struct Wait {
    Pattern pattern;
    uint64_t version = 0;  // the screen's version the wait has looked at
    bool matched = false;  // then `text` is the screen that matched
    std::string text;
    // Notified when the pattern matched, and when the terminal's program ended or the terminal
    // was closed (after its last screen was checked).
    Notifier woken;
  };

  ScreenWaits(asio::io_context& context, PatternWork& work);

  // What the waits of one terminal share.
  struct Terminal;

  void add(const std::shared_ptr<Session>& session, Wait& wait);
  void remove(const Session& session, Wait& wait);
  // Whether a pending wait on `session` has found that `pattern` does not match the screen of
  // `version`: a new wait for the same pattern need not look again.
  bool known_unmatched(const Session& session, const Pattern& pattern, uint64_t version) const;

  // Keeps a wait added for as long as it lives.
  class Added {
   public:
    Added(ScreenWaits& waits, const std::shared_ptr<Session>& session, Wait& wait)
        : waits_(waits), session_(session), wait_(wait) {
      waits_.add(session_, wait_);
    }
    ~Added() { waits_.remove(*session_, wait_); }
    Added(const Added&) = delete;
    Added& operator=(const Added&) = delete;

   private:
    ScreenWaits& waits_;
    std::shared_ptr<Session> session_;
    Wait& wait_;
  };

 private:
  asio::awaitable<void> check_loop(std::shared_ptr<Terminal> terminal);
  asio::awaitable<void> check(Terminal& terminal, Session& session);

  asio::io_context& context_;
  PatternWork& work_;
  std::unordered_map<uint32_t, std::shared_ptr<Terminal>> terminals_;
};

}  // namespace kelto::orchestrator

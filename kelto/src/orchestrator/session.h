// One terminal session: a program on its own pseudo-terminal and the screen that its output
// draws. Everything runs on the orchestrator's event-loop thread, so the session needs no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "orchestrator/deadline.h"
#include "orchestrator/notifier.h"
#include "orchestrator/position.h"
#include "orchestrator/process/pty_child.h"
#include "orchestrator/process/session_sweeper.h"
#include "orchestrator/prompt_marks.h"
#include "orchestrator/screen/screen.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

// A prompt mark (prompt_marks.h) where the program wrote it: at the cursor just after it.
struct RecordedMark {
  PromptMark mark;
  Position at;
  uint64_t number = 0;  // counts the marks of the session, from 0
  // The latest position of this mark and of every mark before it: a walk back from the newest
  // mark stops where nothing older can lie after a position.
  Position latest;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The most marks kept; older ones go first.
  static constexpr size_t kMaxMarks = 1024;

  struct Setup {
    uint32_t id = 0;
    std::string title;
    std::string command;  // as shown by List
    TerminalProgram child;
    uint32_t max_lines = 0;
    SessionSweeper* sweeper = nullptr;  // required: kills what the program leaves behind
  };

  // Starts the program and the loop that reads its output.
  static protocol::Expected<std::shared_ptr<Session>> start(asio::io_context& context, Setup setup);

  uint32_t id() const { return id_; }
  const std::string& title() const { return title_; }
  const std::string& command() const { return command_; }
  pid_t pid() const { return pid_; }
  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }
  // The prompt marks the program wrote, oldest first.
  const std::deque<RecordedMark>& marks() const { return marks_; }
  // The number the next mark will have.
  uint64_t next_mark_number() const { return marks_recorded_; }

  // The program is running until it has been reaped and its remaining output is on the screen.
  bool running() const { return !exit_code_.has_value(); }
  std::optional<int32_t> exit_code() const { return exit_code_; }
  bool closed() const { return closed_; }

  Clock::time_point started_at() const { return started_at_; }
  std::optional<Clock::time_point> first_output_at() const { return first_output_at_; }
  Clock::time_point last_change_at() const { return last_change_at_; }
  // How long the program's output has taken to reach the screen, in all: what the waits on the
  // screen may take to look at it is measured against this.
  Clock::duration output_work() const { return output_work_; }

  // Notified when the screen may have changed, the program ended, the terminal was resized or
  // the session was closed.
  Notifier& changes() { return changes_; }

  // Writes bytes to the program's input exactly as given. Writes complete in the order they
  // were asked for; `bytes` must stay valid until the write completes.
  asio::awaitable<std::error_code> write(std::string_view bytes);

  // The byte the program's terminal takes as `index` (VINTR, VEOF, ...) right now.
  char control_char(int index, char fallback);

  // Sends `signal` to the program's process group and to the terminal's foreground group.
  // False when the program has already ended.
  bool signal(int signal);

  bool resize(uint16_t cols, uint16_t rows);

  // The reaper reports the program's end with its wait status.
  void on_exit(int wait_status);

  // Hangs up: the program's groups get SIGHUP, the terminal is closed, and whatever still runs
  // in the terminal's session after `grace` gets SIGKILL. Idempotent.
  void close(Clock::duration grace);
  // Closed, and the SIGKILL after the grace has gone out to every process of the session.
  bool swept() const { return swept_; }

  Session(asio::io_context& context, Setup& setup, PtyChild child);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  asio::awaitable<void> read_loop();
  // Writes the emulator's answers to the program's terminal queries, in order, beside the read
  // loop (which must not wait for the program to read its input), until the output ends.
  asio::awaitable<void> answer_loop();
  // Reads what the terminal holds now (one buffer at most) onto the screen; false at the end of
  // the program's output.
  bool read_available();
  // Reads what the ended program left in the terminal, then tells that it ended.
  void finish_exit();
  void consume(std::string_view bytes);
  void record_mark(const PromptMark& mark);
  // Holds only what the kill needs, so that a closed session whose program has been reaped is
  // freed at once rather than after the grace.
  static asio::awaitable<void> kill_after(Clock::duration grace, std::weak_ptr<Session> weak,
                                          SessionSweeper& sweeper, pid_t pid, pid_t foreground);

  uint32_t id_;
  std::string title_;
  std::string command_;
  pid_t pid_;
  SessionSweeper& sweeper_;
  asio::posix::stream_descriptor pty_;
  // Output is read into a buffer of the session's own: a read completes while the read loop
  // waits, and the loops of other sessions may read meanwhile. Left uninitialised, so that the
  // pages a quiet program never fills are never touched.
  std::unique_ptr<char[]> read_buffer_;
  asio::cancellation_signal stop_read_;  // ends the read under way (not the writes)
  Screen screen_;
  PromptMarkScanner mark_scanner_;
  std::deque<RecordedMark> marks_;
  uint64_t marks_recorded_ = 0;
  Notifier changes_;
  Notifier write_turn_;
  std::string answers_;  // for answer_loop() to write
  Notifier answers_changed_;
  uint64_t next_write_ = 0;
  uint64_t serving_write_ = 0;
  uint64_t seen_version_ = 0;
  std::optional<int32_t> exit_code_;
  std::optional<int> unread_exit_;  // the wait status of a reaped program, until finish_exit()
  bool reaped_ = false;
  bool closed_ = false;
  bool swept_ = false;
  bool output_ended_ = false;
  Clock::time_point started_at_;
  std::optional<Clock::time_point> first_output_at_;
  Clock::time_point last_change_at_;
  Clock::duration output_work_{};
};

}  // namespace kelto::orchestrator

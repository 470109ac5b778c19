#include "orchestrator/session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kelto::orchestrator {

namespace {

// The most one read takes: more than the kernel's line discipline holds for a terminal, so
// that a read takes all it has.
constexpr size_t kChunkBytes = 16 * 1024;

// Bounds the reading done when the program ends, in case a left-over background process keeps
// writing.
constexpr int kDrainChunks = 16;

}  // namespace

protocol::Expected<std::shared_ptr<Session>> Session::start(asio::io_context& context,
                                                            Setup setup) {
  auto child = start_on_pty(setup.child);
  if (!child) return std::move(child).take_error();
  auto session = std::make_shared<Session>(context, setup, *child);
  asio::co_spawn(context, session->read_loop(), asio::detached);
  asio::co_spawn(context, session->answer_loop(), asio::detached);
  return session;
}

Session::Session(asio::io_context& context, Setup& setup, PtyChild child)
    : id_(setup.id),
      title_(std::move(setup.title)),
      command_(std::move(setup.command)),
      pid_(child.pid),
      sweeper_(*setup.sweeper),
      pty_(context, child.master),
      read_buffer_(new char[kChunkBytes]),
      screen_(setup.child.cols, setup.child.rows, setup.max_lines),
      seen_version_(screen_.version()),
      started_at_(Clock::now()),
      last_change_at_(started_at_) {}

// Each read takes what the terminal holds and the next waits for more to arrive. Reading on
// until a read finds nothing, or asking whether the terminal is readable, would make the kernel
// first hand over what the program wrote since: the loop would take turns with that hand-over,
// many terminals over, instead of running beside it.
asio::awaitable<void> Session::read_loop() {
  auto self = shared_from_this();
  while (!closed_ && !output_ended_) {
    if (unread_exit_) finish_exit();
    std::error_code ec;
    const size_t n = co_await pty_.async_read_some(
        asio::buffer(read_buffer_.get(), kChunkBytes),
        asio::bind_cancellation_slot(stop_read_.slot(),
                                     asio::redirect_error(asio::use_awaitable, ec)));
    if (closed_) break;
    if (n > 0) consume(std::string_view(read_buffer_.get(), n));
    // EIO or end of file: no program holds the terminal any more. Cancelled: see on_exit().
    if (ec && ec != asio::error::operation_aborted) output_ended_ = true;
  }
  if (unread_exit_) finish_exit();
  answers_changed_.notify();
}

asio::awaitable<void> Session::answer_loop() {
  auto self = shared_from_this();
  for (;;) {
    while (answers_.empty() && !closed_ && !output_ended_) {
      co_await wait_any({&answers_changed_}, Clock::time_point::max());
    }
    if (answers_.empty() || closed_) break;
    const std::string bytes = std::exchange(answers_, std::string());
    co_await write(bytes);
  }
}

bool Session::read_available() {
  const int fd = pty_.native_handle();
  size_t used = 0;
  bool more = true;
  while (used < kChunkBytes) {
    const ssize_t n = ::read(fd, read_buffer_.get() + used, kChunkBytes - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN: nothing more for now. 0 or EIO: no program holds the terminal any more.
      more = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  if (used > 0) consume(std::string_view(read_buffer_.get(), used));
  return more;
}

void Session::consume(std::string_view bytes) {
  const auto began = Clock::now();
  // The screen takes the output up to each mark, so that the mark's position is the cursor's
  // right after it.
  size_t fed = 0;
  bool marked = false;
  mark_scanner_.scan(bytes, [&](size_t end, const PromptMark& mark) {
    screen_.feed(bytes.substr(fed, end - fed));
    fed = end;
    record_mark(mark);
    marked = true;
  });
  screen_.feed(bytes.substr(fed));
  const auto now = Clock::now();
  output_work_ += now - began;
  if (!first_output_at_) first_output_at_ = now;
  const uint64_t version = screen_.version();
  if (marked) changes_.notify();
  if (version != seen_version_) {
    seen_version_ = version;
    last_change_at_ = now;
    changes_.notify();
  }
  // Answers to the program's terminal queries (cursor position, device attributes).
  if (!closed_) {
    const size_t before = answers_.size();
    answers_ += screen_.take_output();
    if (answers_.size() != before) answers_changed_.notify();
  }
}

void Session::record_mark(const PromptMark& mark) {
  // Marks whose lines have left the scrollback stay: they tell how much of an output is gone.
  const Position at = screen_.cursor_position();
  const Position latest = marks_.empty() ? at : std::max(at, marks_.back().latest);
  if (marks_.size() == kMaxMarks) marks_.pop_front();
  marks_.push_back({mark, at, marks_recorded_++, latest});
}

asio::awaitable<std::error_code> Session::write(std::string_view bytes) {
  auto self = shared_from_this();
  const uint64_t ticket = next_write_++;
  while (ticket != serving_write_ && !closed_) {
    co_await wait_any({&write_turn_}, Clock::time_point::max());
  }
  if (closed_) co_return std::make_error_code(std::errc::not_connected);
  std::error_code ec;
  if (!bytes.empty()) {
    co_await asio::async_write(pty_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  ++serving_write_;
  write_turn_.notify();
  co_return ec;
}

char Session::control_char(int index, char fallback) {
  if (closed_) return fallback;
  return orchestrator::control_char(pty_.native_handle(), index, fallback);
}

bool Session::signal(int signal) {
  if (reaped_) return false;
  const pid_t foreground = closed_ ? -1 : foreground_group(pty_.native_handle());
  ::kill(-pid_, signal);
  if (foreground > 0 && foreground != pid_) ::kill(-foreground, signal);
  return true;
}

bool Session::resize(uint16_t cols, uint16_t rows) {
  if (closed_) return false;
  if (!set_window_size(pty_.native_handle(), cols, rows)) return false;
  screen_.resize(cols, rows);
  seen_version_ = screen_.version();
  last_change_at_ = Clock::now();
  changes_.notify();
  return true;
}

void Session::on_exit(int wait_status) {
  // The pid and its group may be reused from now on.
  reaped_ = true;
  unread_exit_ = wait_status;
  // A read under way may have taken output already, which must reach the screen first: the read
  // loop, which runs (or is about to start) until one of these is set, finishes the exit once
  // that read is over.
  if (!closed_ && !output_ended_) {
    stop_read_.emit(asio::cancellation_type::total);
  } else {
    finish_exit();
  }
}

void Session::finish_exit() {
  // Whatever the program wrote before it ended is still in the terminal: put it on the screen
  // before anyone learns that the program has ended.
  for (int i = 0; i < kDrainChunks && !closed_ && !output_ended_; ++i) {
    if (!read_available()) output_ended_ = true;
  }
  exit_code_ = exit_code_of(*unread_exit_);
  unread_exit_.reset();
  changes_.notify();
  answers_changed_.notify();
}

void Session::close(Clock::duration grace) {
  if (closed_) return;
  pid_t foreground = -1;
  if (!reaped_) {
    foreground = foreground_group(pty_.native_handle());
    ::kill(-pid_, SIGHUP);
    if (foreground > 0 && foreground != pid_) ::kill(-foreground, SIGHUP);
  }
  closed_ = true;
  std::error_code ignored;
  pty_.close(ignored);
  changes_.notify();
  write_turn_.notify();
  answers_changed_.notify();
  // Even once the program itself has ended, jobs it started may still run in its session.
  asio::co_spawn(pty_.get_executor(),
                 kill_after(grace, weak_from_this(), sweeper_, pid_, foreground), asio::detached);
}

asio::awaitable<void> Session::kill_after(Clock::duration grace, std::weak_ptr<Session> weak,
                                          SessionSweeper& sweeper, pid_t pid, pid_t foreground) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The sessions hold a session until its program is reaped, and until then the program's
  // pid, and so its group, cannot be reused.
  auto self = weak.lock();
  if (self && !self->reaped_) {
    ::kill(-pid, SIGKILL);
    // The foreground group is signalled only while it still belongs to this session.
    if (foreground > 0 && foreground != pid && ::getsid(foreground) == pid) {
      ::kill(-foreground, SIGKILL);
    }
  }
  // Every other process of the session, in whichever group: the session id stays taken while
  // any of them lives, so none of these can be a stranger's.
  self.reset();  // a session whose program is reaped is freed meanwhile
  co_await sweeper.kill_members(pid);
  self = weak.lock();
  if (self) {
    self->swept_ = true;
    self->changes_.notify();
  }
}

}  // namespace kelto::orchestrator

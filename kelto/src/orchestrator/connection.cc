#include "orchestrator/connection.h"

#include <poll.h>

#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "orchestrator/commands/command_table.h"
#include "orchestrator/commands/replies.h"
#include "protocol/command_decode.h"
#include "protocol/response_encode.h"

namespace kelto::orchestrator {

namespace {

constexpr size_t kReadBytes = 64 * 1024;
// A client that sends faster than it reads its replies is not read from until it catches up, so
// that neither the replies nor the requests in flight can grow without bound.
constexpr size_t kMaxQueuedReplyBytes = 64u << 20;
constexpr size_t kMaxInFlight = 4096;
// A buffer that once held a huge reply is not kept for the rest of the connection.
constexpr size_t kKeepBytes = 1 << 20;

}  // namespace

Connection::Connection(Orchestrator& orchestrator, asio::local::stream_protocol::socket socket)
    : orchestrator_(orchestrator),
      socket_(std::move(socket)),
      peer_pid_(peer_pid(socket_.native_handle())),
      splitter_(orchestrator.limits().max_line_bytes),
      scope_(CancelScope::make()) {}

void Connection::start(std::function<void()> on_closed) {
  on_closed_ = std::move(on_closed);
  asio::co_spawn(socket_.get_executor(), reader(), asio::detached);
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
}

void Connection::shutdown() {
  if (!reading_done_) {
    reading_done_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
  }
  scope_->cancel();
  outbox_changed_.notify();
}

asio::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::vector<char> buffer(kReadBytes);
  while (!reading_done_) {
    while ((outbox_.size() > kMaxQueuedReplyBytes || in_flight_ >= kMaxInFlight) && !failed_ &&
           !reading_done_) {
      co_await wait_any({&outbox_changed_}, Clock::time_point::max());
    }
    if (failed_ || reading_done_) break;
    std::error_code ec;
    const size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (reading_done_) break;
    try {
      splitter_.feed(
          std::string_view(buffer.data(), n), [this](std::string_view line) { handle_line(line); },
          [this](std::string_view head) { handle_too_long(head); });
      if (ec == asio::error::eof) splitter_.finish([this](std::string_view l) { handle_line(l); });
    } catch (const std::exception&) {
      // Out of memory for a request: give up this connection rather than the orchestrator.
      fail();
      break;
    }
    if (ec) {
      // A peer that only stopped sending still gets its replies; one that is gone does not.
      if (ec != asio::error::eof || peer_gone()) scope_->cancel();
      break;
    }
  }
  reading_done_ = true;
  outbox_changed_.notify();
}

bool Connection::peer_gone() {
  pollfd state{socket_.native_handle(), POLLIN, 0};
  if (::poll(&state, 1, 0) < 0) return true;
  return (state.revents & (POLLHUP | POLLERR)) != 0;
}

void Connection::handle_line(std::string_view line) {
  auto decoded = protocol::decode_request_line(line);
  if (!decoded.request) {
    // A line whose request id cannot be read cannot be answered: it is skipped.
    if (decoded.req_id) queue_reply(decoded.req_id, error_result(decoded.request.error()));
    return;
  }
  protocol::CommandRequest& request = decoded.request.value();
  ++in_flight_;
  asio::co_spawn(socket_.get_executor(), serve(request.req_id, std::move(request.command)),
                 asio::detached);
}

void Connection::handle_too_long(std::string_view head) {
  if (auto req_id = leading_req_id(head)) {
    queue_reply(req_id,
                error_result("request line longer than the limit of " +
                             std::to_string(orchestrator_.limits().max_line_bytes) + " bytes"));
  }
}

asio::awaitable<void> Connection::serve(std::optional<uint64_t> req_id,
                                        protocol::SkillCommand command) {
  auto self = shared_from_this();
  auto scope = CancelScope::make(scope_);
  protocol::CommandResult result;
  try {
    CommandContext context{orchestrator_, scope, peer_pid_};
    result = co_await run_command(context, command);
  } catch (const std::exception& e) {
    result = error_result(std::string("internal error: ") + e.what());
  }
  --in_flight_;
  if (!scope->cancelled()) queue_reply(req_id, std::move(result));
  outbox_changed_.notify();
}

void Connection::queue_reply(std::optional<uint64_t> req_id, protocol::CommandResult result) {
  if (failed_) return;
  protocol::Response response{req_id, std::move(result)};
  protocol::append_response(response, outbox_);
  outbox_.push_back('\n');
  outbox_changed_.notify();
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  std::string sending;
  while (!failed_) {
    if (outbox_.empty()) {
      if (reading_done_ && (in_flight_ == 0 || scope_->cancelled())) break;
      co_await wait_any({&outbox_changed_}, Clock::time_point::max());
      continue;
    }
    // Replies that finish while one write is under way go out together in the next one.
    sending.swap(outbox_);
    std::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(sending),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail();
    outbox_changed_.notify();  // room again for a reader held back by unread replies
    sending.clear();
    if (sending.capacity() > kKeepBytes) std::string().swap(sending);
  }
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  if (on_closed_) std::exchange(on_closed_, nullptr)();
}

void Connection::fail() {
  failed_ = true;
  outbox_.clear();
  scope_->cancel();
}

}  // namespace kelto::orchestrator

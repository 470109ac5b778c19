#include "orchestrator/connection.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "orchestrator/commands/command_table.h"
#include "orchestrator/commands/replies.h"
#include "orchestrator/commands/reply_limit.h"
#include "protocol/command_decode.h"
#include "protocol/line.h"
#include "protocol/response_encode.h"

namespace kelto::orchestrator {

namespace {

constexpr size_t kReadBytes = 64 * 1024;
// A client that sends faster than it reads its replies is not read from until it catches up, and
// its requests wait before they run, so that neither the replies nor the requests in flight can
// grow without bound: it may hold a quarter of the budget, at most as much as one reply.
size_t connection_share(const MemoryBudget& budget) {
  return std::min(kMaxReplyBytes, budget.limit() / 4);
}
constexpr size_t kMaxInFlight = 4096;
// What each command of a request takes beyond its line while the request runs: the command
// itself and its result.
constexpr size_t kCommandBytes = sizeof(protocol::SkillCommand) + sizeof(protocol::CommandResult);

// The commands in a request, those inside its batches included.
size_t command_count(const protocol::SkillCommand& command) {
  size_t count = 1;
  if (const auto* batch = std::get_if<protocol::Batch>(&command.value)) {
    for (const auto& inner : batch->args.commands) count += command_count(inner);
  }
  return count;
}
// A client held back for memory that leaves replies unread and reads nothing for this long is
// cut off: it holds memory that nobody else may use.
constexpr auto kStuckTime = std::chrono::seconds(60);
// A buffer that once held a huge reply is not kept for the rest of the connection.
constexpr size_t kKeepBytes = 1 << 20;

}  // namespace

Connection::Connection(Orchestrator& orchestrator, asio::local::stream_protocol::socket socket)
    : orchestrator_(orchestrator),
      socket_(std::move(socket)),
      peer_(PeerProcess::of_socket(socket_.native_handle())),
      splitter_(orchestrator.limits().max_line_bytes, OffLoopDecoder::kSpareBytes),
      scope_(CancelScope::make()),
      client_(orchestrator.memory(), connection_share(orchestrator.memory())),
      watchdog_timer_(socket_.get_executor()),
      last_progress_(Clock::now()) {}

void Connection::start(std::function<void()> on_closed) {
  on_closed_ = std::move(on_closed);
  asio::co_spawn(socket_.get_executor(), reader(), asio::detached);
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
  asio::co_spawn(socket_.get_executor(), watchdog(), asio::detached);
}

void Connection::close_after_replies() {
  if (!reading_done_) {
    reading_done_ = true;
    // Ends the reader's wait on the socket.
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
  }
  scope_->cancel();
  client_.room.notify();
}

bool Connection::reading_held_back() const {
  // A long line being decoded holds back the lines after it, so no more are read meanwhile. The
  // line being gathered does not count against the share, so that a line up to the longest
  // allowed can always be read whole; it counts when the budget is crowded.
  return !client_.memory.has_room(gathered_charged_) || client_.requests >= kMaxInFlight ||
         !decoding_.empty();
}

void Connection::update_charges() {
  client_.memory.adjust(gathered_charged_, stopped_ ? 0 : splitter_.held_bytes());
  client_.memory.adjust(replies_charged_, stopped_ ? 0 : outbox_.capacity() + sending_left_);
  client_.replies_pending = queued_bytes() > 0;
}

asio::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    while (reading_held_back() && !stopped_ && !reading_done_) {
      co_await wait_any({&client_.room, &orchestrator_.memory().freed()}, Clock::time_point::max());
    }
    if (stopped_ || reading_done_) break;
    std::error_code ec;
    const size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_ || reading_done_) break;
    try {
      splitter_.feed(
          std::string_view(buffer.data(), n), [this](std::string_view line) { handle_line(line); },
          [this](std::string_view head) { handle_too_long(head); });
      if (ec == asio::error::eof) splitter_.finish([this](std::string_view l) { handle_line(l); });
      update_charges();
    } catch (const std::exception&) {
      // Out of memory for a request: give up this connection rather than the orchestrator.
      stop();
      break;
    }
    if (ec) {
      // A peer that only stopped sending still gets its replies; one that is gone does not.
      if (ec != asio::error::eof || peer_gone()) scope_->cancel();
      break;
    }
  }
  reading_done_ = true;
  client_.room.notify();
}

bool Connection::peer_gone() {
  pollfd state{socket_.native_handle(), POLLIN, 0};
  if (::poll(&state, 1, 0) < 0) return true;
  return (state.revents & (POLLHUP | POLLERR)) != 0;
}

void Connection::handle_line(std::string_view line) {
  // The line, and the request decoded from it (which holds its text), until the request is done.
  client_.memory.charge(line.size());
  if (line.size() >= OffLoopDecoder::kMinBytes) {
    auto slot = std::make_shared<PendingRequest>(PendingRequest{std::nullopt, line.size()});
    decoding_.push_back(slot);
    asio::co_spawn(socket_.get_executor(),
                   decode_off_loop(slot, OffLoopDecoder::prepare(splitter_.take_line(line))),
                   asio::detached);
    return;
  }
  PendingRequest pending{protocol::decode_request_line(line), line.size()};
  if (decoding_.empty()) return start_request(std::move(pending));
  decoding_.push_back(std::make_shared<PendingRequest>(std::move(pending)));
}

asio::awaitable<void> Connection::decode_off_loop(std::shared_ptr<PendingRequest> slot,
                                                  std::string padded_line) {
  auto self = shared_from_this();
  try {
    slot->decoded = co_await orchestrator_.decoder().decode(std::move(padded_line));
  } catch (const std::exception&) {
    // Out of memory for the tree: give up this connection rather than the orchestrator.
    stop();
    slot->decoded.emplace();
  }
  start_decoded();
  client_.room.notify();
}

void Connection::start_decoded() {
  while (!decoding_.empty() && decoding_.front()->decoded.has_value()) {
    PendingRequest pending = std::move(*decoding_.front());
    decoding_.pop_front();
    start_request(std::move(pending));
  }
}

void Connection::release_request(size_t bytes) {
  client_.memory.release(bytes);
  client_.room.notify();
}

void Connection::start_request(PendingRequest pending) {
  protocol::DecodedRequest& decoded = *pending.decoded;
  if (stopped_ || !decoded.request) {
    // A line whose request id cannot be read cannot be answered: it is skipped.
    if (!stopped_ && decoded.req_id) {
      queue_reply(decoded.req_id, error_result(decoded.request.error()));
    }
    return release_request(pending.bytes);
  }
  protocol::CommandRequest& request = decoded.request.value();
  const size_t command_bytes = command_count(request.command) * kCommandBytes;
  if (!client_.memory.can_take(command_bytes)) {
    queue_reply(request.req_id,
                error_result(orchestrator_.memory().refusal("the request", command_bytes)));
    return release_request(pending.bytes);
  }
  client_.memory.charge(command_bytes);
  pending.bytes += command_bytes;
  ++client_.requests;
  asio::co_spawn(socket_.get_executor(),
                 serve(request.req_id, std::move(request.command), pending.bytes), asio::detached);
}

void Connection::handle_too_long(std::string_view head) {
  if (auto req_id = protocol::leading_req_id(head)) {
    queue_reply(req_id,
                error_result("request line longer than the limit of " +
                             std::to_string(orchestrator_.limits().max_line_bytes) + " bytes"));
  }
}

asio::awaitable<void> Connection::serve(std::optional<uint64_t> req_id,
                                        protocol::SkillCommand command, size_t request_bytes) {
  auto self = shared_from_this();
  auto scope = CancelScope::make(scope_);
  RequestMemory own{request_bytes};
  protocol::CommandResult result;
  // What the connection already holds uses up its share: a request runs once there is room.
  co_await client_.wait_for_room(own, *scope);
  try {
    CommandContext context{orchestrator_, scope, peer_, &client_, &own};
    result = co_await run_command(context, command);
  } catch (const std::exception& e) {
    result = error_result(std::string("internal error: ") + e.what());
  }
  --client_.requests;
  // The command and its line go before its reply is made.
  command = protocol::SkillCommand{};
  release_request(own.held);
  if (!scope->cancelled()) queue_reply(req_id, std::move(result));
  client_.room.notify();
}

void Connection::queue_reply(std::optional<uint64_t> req_id, protocol::CommandResult result) {
  if (stopped_) return;
  const size_t start = outbox_.size();
  const uint64_t duration_ms = result.duration_ms;
  protocol::Response response{req_id, std::move(result)};
  protocol::append_response(response, outbox_);
  const size_t bytes = outbox_.size() - start;
  std::optional<std::string> refused;
  if (bytes > kMaxReplyBytes) {
    refused = reply_too_large("the reply of " + std::to_string(bytes) + " bytes");
  } else if (!client_.memory.can_take(bytes)) {
    refused = orchestrator_.memory().refusal("the reply", bytes);
  }
  if (refused) {
    outbox_.resize(start);
    response.result = error_result(std::move(*refused));
    response.result.duration_ms = duration_ms;
    protocol::append_response(response, outbox_);
  }
  outbox_.push_back('\n');
  update_charges();
  client_.room.notify();
}

size_t Connection::queued_bytes() const {
  return outbox_.size() + sending_left_;
}

bool Connection::nothing_more_to_write() const {
  return outbox_.empty() && reading_done_ &&
         ((client_.requests == 0 && decoding_.empty()) || scope_->cancelled());
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  std::string sending;
  for (;;) {
    while (outbox_.empty() && !nothing_more_to_write() && !stopped_) {
      co_await wait_any({&client_.room}, Clock::time_point::max());
    }
    if (stopped_ || outbox_.empty()) break;
    // Replies that finish while one write is under way go out together in the next one.
    sending.swap(outbox_);
    std::error_code ec;
    for (size_t sent = 0; sent < sending.size() && !ec;) {
      sending_left_ = sending.size() - sent;
      sent += co_await socket_.async_write_some(asio::buffer(sending.data() + sent, sending_left_),
                                                asio::redirect_error(asio::use_awaitable, ec));
      last_progress_ = Clock::now();
      update_charges();
      client_.room.notify();  // room again for requests waiting for it
    }
    sending_left_ = 0;
    if (ec) break;
    sending.clear();
    if (sending.capacity() > kKeepBytes) std::string().swap(sending);
    update_charges();
    client_.room.notify();  // room again for a reader held back by unread replies
  }
  stop();
}

asio::awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  for (;;) {
    watchdog_timer_.expires_after(std::chrono::seconds(1));
    std::error_code ec;
    co_await watchdog_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    // Only the time spent held back for memory with replies unread counts against the client.
    if (queued_bytes() == 0 || client_.memory.has_room(gathered_charged_)) {
      last_progress_ = Clock::now();
    }
    if (Clock::now() - last_progress_ > kStuckTime) {
      stop();
      break;
    }
  }
}

void Connection::stop() {
  if (stopped_) return;
  stopped_ = true;
  reading_done_ = true;
  std::string().swap(outbox_);
  client_.wakes.clear();
  update_charges();
  scope_->cancel();
  // Ends the reader's and the writer's waits on the socket, and the watchdog's.
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  watchdog_timer_.cancel();
  client_.room.notify();
  if (on_closed_) std::exchange(on_closed_, nullptr)();
}

}  // namespace kelto::orchestrator

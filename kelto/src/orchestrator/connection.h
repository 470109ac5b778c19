// One client connection. A reader coroutine splits the incoming bytes into request lines and
// starts one coroutine per request, so any number of requests run at once; a writer coroutine
// sends the replies in the order the requests finish. When the peer goes away its requests are
// cancelled; the sessions they made stay with the orchestrator. However it ends (the writer done,
// an error, a stuck client), the connection ends in stop().
//
// What the connection holds is charged to the orchestrator's memory budget (memory_budget.h):
// the line being gathered, each request's line until the request is done, the results a batch
// keeps, the replies not yet taken by the socket, the wake keys. While the connection is over its
// share it reads no more and its requests wait before each command; a client that stays so
// without reading for a minute is cut off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "orchestrator/cancel_scope.h"
#include "orchestrator/client_state.h"
#include "orchestrator/line_splitter.h"
#include "orchestrator/notifier.h"
#include "orchestrator/orchestrator.h"
#include "protocol/command.h"
#include "protocol/command_decode.h"
#include "protocol/result.h"

namespace kelto::orchestrator {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Orchestrator& orchestrator, asio::local::stream_protocol::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `on_closed` runs once the connection has closed its socket.
  void start(std::function<void()> on_closed);
  // Reads no more requests and cancels those in flight; the connection stops once the replies
  // already made are written.
  void close_after_replies();

 private:
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog();
  // The one way the connection ends: unwritten replies are dropped, requests in flight
  // cancelled, the socket closed and every waiter woken. Idempotent.
  void stop();
  // Reply bytes made and not yet taken by the socket.
  size_t queued_bytes() const;
  // Whether the reader is to wait before reading more: too many replies unread, too many
  // requests in flight, or a long line before the next ones still being decoded.
  bool reading_held_back() const;
  // Whether the writer is done: no more requests are read and none will have a reply.
  bool nothing_more_to_write() const;
  // A request line read, charged to the account until its request is done, with what its
  // commands take once decoded.
  struct PendingRequest {
    std::optional<protocol::DecodedRequest> decoded;  // nothing: still being decoded
    size_t bytes = 0;                                 // charged for it
  };

  asio::awaitable<void> serve(std::optional<uint64_t> req_id, protocol::SkillCommand command,
                              size_t request_bytes);
  void handle_line(std::string_view line);
  // Starts a decoded request, or answers one that did not decode.
  void start_request(PendingRequest pending);
  asio::awaitable<void> decode_off_loop(std::shared_ptr<PendingRequest> slot, std::string line);
  void start_decoded();
  // Gives back a request's line when it is done with, and lets waiters see the room.
  void release_request(size_t bytes);
  // Brings the account in line with the gathered line and the unwritten replies.
  void update_charges();
  void handle_too_long(std::string_view head);
  void queue_reply(std::optional<uint64_t> req_id, protocol::CommandResult result);
  bool peer_gone();

  Orchestrator& orchestrator_;
  asio::local::stream_protocol::socket socket_;
  std::shared_ptr<const PeerProcess> peer_;
  LineSplitter splitter_;
  std::shared_ptr<CancelScope> scope_;
  std::string outbox_;       // reply lines not yet handed to the socket
  size_t sending_left_ = 0;  // of the lines handed over, those the socket has not taken yet
  // Requests in the order they arrived, waiting for a long line before them to be decoded off
  // the event loop: requests start in the order they were sent.
  std::deque<std::shared_ptr<PendingRequest>> decoding_;
  ClientState client_;
  size_t gathered_charged_ = 0;  // of the account: the line the splitter holds
  size_t replies_charged_ = 0;   // of the account: the replies' buffers
  std::function<void()> on_closed_;
  asio::steady_timer watchdog_timer_;
  Clock::time_point last_progress_;  // when the socket last took reply bytes
  bool reading_done_ = false;        // no more requests will be read
  bool stopped_ = false;
};

}  // namespace kelto::orchestrator

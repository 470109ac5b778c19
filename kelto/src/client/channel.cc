#include "client/channel.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/encode.h"

namespace kelto::client {
namespace {

constexpr char kLineFeed = '\n';

// Stops the channel however the reader ends, including when its frame is destroyed while
// suspended because the runtime is going away.
class StopOnExit {
 public:
  explicit StopOnExit(Channel& channel) : channel_(channel) {}
  ~StopOnExit() { channel_.stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Channel& channel_;
};

// The pipe and the tasks that use it, in the shape of a chat session: the writer drains the
// request queue onto the pipe; the reader turns incoming lines into replies for the waiting
// callers. Where callers read themselves, a task that only waits takes the reader's place, so
// that the connection still goes with the runtime. The tasks hold the connection; it closes the
// pipe when the last one ends.
class Connection {
 public:
  Connection(PipeStream stream, int caller_handle, std::shared_ptr<Channel> channel)
      : stream_(std::move(stream)), caller_handle_(caller_handle), channel_(std::move(channel)) {}
  // Also covers tasks destroyed before they ever ran.
  ~Connection() {
    channel_->stop_and_release_pipe();
    close_handle(caller_handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static asio::awaitable<void> write_requests(std::shared_ptr<Connection> self);
  static asio::awaitable<void> read_replies(std::shared_ptr<Connection> self);
  static asio::awaitable<void> hold(std::shared_ptr<Connection> self);

 private:
  asio::awaitable<void> write(std::span<const std::string_view> pieces);

  PipeStream stream_;        // the pipe, unless callers use it
  const int caller_handle_;  // the pipe where callers use it, else -1
  std::shared_ptr<Channel> channel_;
};

asio::awaitable<void> Connection::write_requests(std::shared_ptr<Connection> self) {
  RequestQueue& queue = self->channel_->requests();
  std::vector<std::string> batch;
  std::vector<std::string_view> pieces;
  batch.reserve(RequestQueue::kCapacity);
  pieces.reserve(RequestQueue::kCapacity + 1);

  for (;;) {
    switch (queue.take_all(batch)) {
      case RequestQueue::Take::kClosed:
        co_return;
      case RequestQueue::Take::kEmpty:
        co_await queue.async_wait_for_requests();
        continue;
      case RequestQueue::Take::kTaken:
        break;
    }
    pieces.clear();
    const std::string unwritten = queue.take_unwritten();
    if (!unwritten.empty()) pieces.push_back(unwritten);
    for (const std::string& line : batch) pieces.push_back(line);
    co_await self->write(pieces);
  }
}

// A failed write is dropped: a broken pipe shows up as the reader's end of stream.
asio::awaitable<void> Connection::write(std::span<const std::string_view> pieces) {
  if (caller_handle_ < 0) {
    std::array<asio::const_buffer, RequestQueue::kCapacity + 1> buffers;
    for (std::size_t i = 0; i < pieces.size(); ++i) buffers[i] = asio::buffer(pieces[i]);
    asio::error_code ignored;
    co_await asio::async_write(stream_, std::span(buffers.data(), pieces.size()),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  for (std::string_view piece : pieces) {
    for (;;) {
      piece.remove_prefix(write_without_blocking(caller_handle_, piece));
      if (piece.empty()) break;
      co_await wait_writable(stream_.get_executor(), caller_handle_);
    }
  }
}

asio::awaitable<void> Connection::read_replies(std::shared_ptr<Connection> self) {
  StopOnExit stop_on_exit(*self->channel_);
  ReplyReader& reader = self->channel_->reader();
  for (;;) {
    asio::error_code error;
    const std::size_t bytes = co_await self->stream_.async_read_some(
        reader.prepare(), asio::redirect_error(asio::use_awaitable, error));
    if (!reader.commit(bytes)) break;
    // A closed pipe reports a broken pipe rather than end of file on some platforms.
    if (error == asio::error::eof || error == asio::error::broken_pipe) reader.end_of_stream();
    if (error) break;
  }
  // Fail every caller, then wake a writer blocked on a full pipe so that it sees the closed
  // queue and ends.
  self->channel_->stop();
  asio::error_code ignored;
  self->stream_.cancel(ignored);
}

// Waits for ever: its frame is destroyed with the runtime, which stops the channel and lets the
// connection go. (The writer cannot do this: while idle it is parked in the request queue, outside
// the runtime.)
asio::awaitable<void> Connection::hold(std::shared_ptr<Connection> self) {
  StopOnExit stop_on_exit(*self->channel_);
  asio::steady_timer never(self->stream_.get_executor(), asio::steady_timer::time_point::max());
  asio::error_code ignored;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

Channel::Channel(int caller_handle)
    : caller_handle_(caller_handle), pending_(caller_handle >= 0), reader_(pending_, events_) {}

std::shared_ptr<Channel> Channel::start(PipeStream stream) {
  const int handle = detach_for_callers(stream);
  auto channel = std::make_shared<Channel>(handle);
  auto executor = stream.get_executor();
  const bool callers_read = handle >= 0;
  auto connection = std::make_shared<Connection>(std::move(stream), handle, channel);
  asio::co_spawn(executor,
                 callers_read ? Connection::hold(connection) : Connection::read_replies(connection),
                 asio::detached);
  asio::co_spawn(executor, Connection::write_requests(std::move(connection)), asio::detached);
  return channel;
}

Outcome Channel::send(protocol::SkillCommand command, std::optional<std::string> progress_token) {
  const uint64_t id = next_request_id_.fetch_add(1);
  std::string line;
  try {
    line = protocol::encode_request(
        protocol::CommandRequest{id, std::move(progress_token), std::move(command)});
    line.push_back(kLineFeed);
  } catch (const std::exception& error) {
    return protocol::Error{std::string("cannot send request: ") + error.what()};
  }
  ReplySlot reply;
  // The entry goes in before anything is written, so no reply can beat it.
  if (!pending_.insert(id, reply)) return protocol::Error{kChannelClosed};
  if (caller_handle_ >= 0 && requests_.try_claim_direct()) {
    write_directly(line);
  } else if (!requests_.push(std::move(line))) {
    // Closed meanwhile: the table is closed too, or is about to be.
    if (pending_.take(id) != nullptr) fail_channel_closed(reply);
  }
  return await_reply(id, reply);
}

// Saves the two thread hand-offs through the writer task when it has nothing to do: the caller
// writes its line without blocking; whatever the pipe does not take at once goes to the writer,
// which sends it before anything else.
void Channel::write_directly(std::string& line) {
  const std::size_t written = write_without_blocking(caller_handle_, line);
  line.erase(0, written);
  requests_.release_direct(std::move(line));
}

Outcome Channel::await_reply(uint64_t id, ReplySlot& slot) {
  if (pending_.start_waiting(id) == PendingReplies::Turn::kLead ||
      slot.wait() == ReplySlot::Wake::kLead) {
    read_until_reply(slot);
    pending_.pass_lead();
  }
  return slot.take();
}

// The leader's loop: reads for every caller until its own reply is in. When the reading ends the
// channel stops, which fails every waiting caller, this one included.
void Channel::read_until_reply(ReplySlot& slot) {
  while (!slot.has_reply()) {
    const std::size_t bytes = read_blocking(caller_handle_, reader_.prepare());
    const bool more = bytes > 0 && reader_.commit(bytes);
    if (!more) {
      if (bytes == 0) reader_.end_of_stream();
      stop();
    }
  }
}

void Channel::stop() {
  requests_.close();
  pending_.close();
}

void Channel::stop_and_release_pipe() {
  stop();
  if (caller_handle_ >= 0) {
    pending_.wait_for_no_leader([this] { interrupt_reads(caller_handle_); });
  }
}

}  // namespace kelto::client

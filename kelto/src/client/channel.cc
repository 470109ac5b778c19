#include "client/channel.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/line_buffer.h"
#include "protocol/encode.h"
#include "protocol/line.h"
#include "protocol/utf8.h"

namespace kelto::client {
namespace {

constexpr char kLineFeed = '\n';

static_assert(LineBuffer::kSpareBytes >= 1 + protocol::kInPlacePadding);

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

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

// The pipe and the two tasks that use it, in the shape of a chat session: the writer drains the
// request queue onto the pipe, the reader turns incoming lines into replies for the waiting
// callers. Both tasks hold the connection; it closes the pipe when the last one ends.
class Connection {
 public:
  Connection(PipeStream stream, std::shared_ptr<Channel> channel)
      : stream_(std::move(stream)), channel_(std::move(channel)) {}
  // Also covers tasks destroyed before they ever ran.
  ~Connection() { channel_->stop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static asio::awaitable<void> write_requests(std::shared_ptr<Connection> self);
  static asio::awaitable<void> read_replies(std::shared_ptr<Connection> self);

 private:
  bool handle_line(LineBuffer::TerminatedLine line);
  void deliver(protocol::Response&& response);

  PipeStream stream_;
  std::shared_ptr<Channel> channel_;
};

asio::awaitable<void> Connection::write_requests(std::shared_ptr<Connection> self) {
  RequestQueue& queue = self->channel_->requests();
  PendingReplies& pending = self->channel_->pending();
  std::vector<QueuedRequest*> batch;
  std::vector<std::string> lines;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(RequestQueue::kCapacity);
  lines.reserve(RequestQueue::kCapacity);
  buffers.reserve(2 * RequestQueue::kCapacity);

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
    lines.clear();
    buffers.clear();
    for (QueuedRequest* queued : batch) {
      try {
        std::string line = protocol::encode_request(queued->request);
        // The entry goes in before anything is written, so no reply can beat it.
        if (pending.insert(*queued->request.req_id, *queued->reply)) {
          lines.push_back(std::move(line));
        }
      } catch (const std::exception& error) {
        queued->reply->complete(
            protocol::Error{std::string("cannot send request: ") + error.what()});
      }
    }
    std::string unwritten = queue.take_unwritten();
    if (lines.empty() && unwritten.empty()) continue;
    if (!unwritten.empty()) buffers.push_back(asio::buffer(unwritten));
    for (const std::string& line : lines) {
      buffers.push_back(asio::buffer(line));
      buffers.push_back(asio::buffer(&kLineFeed, 1));
    }
    // A failed write is dropped: a broken pipe shows up as the reader's end of stream.
    asio::error_code ignored;
    co_await asio::async_write(self->stream_, std::span<const asio::const_buffer>(buffers),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> Connection::read_replies(std::shared_ptr<Connection> self) {
  StopOnExit stop_on_exit(*self->channel_);
  LineBuffer input;
  for (;;) {
    asio::error_code error;
    const std::size_t bytes = co_await self->stream_.async_read_some(
        input.prepare(), asio::redirect_error(asio::use_awaitable, error));
    input.commit(bytes);
    bool valid = true;
    while (valid) {
      std::optional<LineBuffer::TerminatedLine> line = input.next_terminated_line();
      if (!line) break;
      valid = self->handle_line(*line);
    }
    // A last line without a line feed still counts at the end of the stream (a closed pipe
    // reports a broken pipe rather than end of file on some platforms).
    if (valid && (error == asio::error::eof || error == asio::error::broken_pipe)) {
      if (auto tail = input.terminated_rest()) self->handle_line(*tail);
    }
    if (error || !valid) break;
  }
  // Fail every caller, then wake a writer blocked on a full pipe so that it sees the closed
  // queue and ends.
  self->channel_->stop();
  asio::error_code ignored;
  self->stream_.cancel(ignored);
}

// False when the line ends the reader: it is not valid UTF-8. The line is checked here once and
// then parsed in place, inside the input buffer.
bool Connection::handle_line(LineBuffer::TerminatedLine line) {
  const std::string_view text(line.data, line.size);
  if (!protocol::is_valid_utf8(text)) return false;
  if (is_blank(text)) return true;
  protocol::ClassifiedLine classified = protocol::classify_line_in_place(line.data, line.size);
  if (classified.is_event()) {
    channel_->events().publish(std::get<protocol::Event>(std::move(classified.value)));
  } else if (classified.is_response()) {
    deliver(std::get<protocol::Response>(std::move(classified.value)));
  } else if (classified.req_id) {
    // Not a reply, but it names its request: fail that caller rather than leave it waiting.
    if (ReplySlot* slot = channel_->pending().take(*classified.req_id)) {
      slot->complete(protocol::Error{"invalid reply from orchestrator: " + classified.error});
    }
  }
  return true;
}

void Connection::deliver(protocol::Response&& response) {
  if (!response.req_id) return;
  ReplySlot* slot = channel_->pending().take(*response.req_id);
  if (slot == nullptr) return;
  protocol::CommandResult& result = response.result;
  if (result.status == protocol::CommandStatus::Success) {
    slot->complete(std::move(result));
  } else {
    slot->complete(protocol::Error{result.error ? std::move(*result.error) : std::string()});
  }
}

}  // namespace

std::shared_ptr<Channel> Channel::start(PipeStream stream) {
  auto channel = std::make_shared<Channel>();
  channel->direct_fd_ = direct_write_handle(stream);
  auto executor = stream.get_executor();
  auto connection = std::make_shared<Connection>(std::move(stream), channel);
  asio::co_spawn(executor, Connection::read_replies(connection), asio::detached);
  asio::co_spawn(executor, Connection::write_requests(std::move(connection)), asio::detached);
  return channel;
}

Outcome Channel::send(protocol::SkillCommand command, std::optional<std::string> progress_token) {
  ReplySlot reply;
  QueuedRequest queued{protocol::CommandRequest{next_request_id_.fetch_add(1),
                                                std::move(progress_token), std::move(command)},
                       &reply};
  if (direct_fd_ >= 0 && requests_.try_claim_direct()) {
    write_directly(queued);
  } else if (!requests_.push(queued)) {
    return protocol::Error{kChannelClosed};
  }
  return reply.wait();
}

// Saves the two thread hand-offs through the writer task when it has nothing to do: the caller
// enters its slot, then writes its line without blocking; whatever the pipe does not take at
// once goes to the writer, which sends it before anything else.
void Channel::write_directly(QueuedRequest& queued) {
  std::string line;
  try {
    line = protocol::encode_request(queued.request);
    line.push_back(kLineFeed);
  } catch (const std::exception& error) {
    requests_.release_direct({});
    queued.reply->complete(protocol::Error{std::string("cannot send request: ") + error.what()});
    return;
  }
  // The entry goes in before anything is written, so no reply can beat it.
  if (!pending_.insert(*queued.request.req_id, *queued.reply)) {
    requests_.release_direct({});
    return;
  }
  const std::size_t written = write_without_blocking(direct_fd_, line);
  line.erase(0, written);
  requests_.release_direct(std::move(line));
}

void Channel::stop() {
  requests_.close();
  pending_.close();
}

}  // namespace kelto::client

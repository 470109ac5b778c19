#include "client/task_transport.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kelto::client {

namespace {

// Stops the transport when the reader's frame goes, however it goes: at the reader's end, or
// with the runtime, even before the reader ever ran.
class StopWhenDone {
 public:
  explicit StopWhenDone(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  StopWhenDone(StopWhenDone&&) noexcept = default;
  StopWhenDone& operator=(StopWhenDone&&) = delete;
  ~StopWhenDone() {
    if (transport_) transport_->stop();
  }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace

// The pipe and the two tasks that use it, on one strand, so that closing the pipe never races a
// task's use of it. Each task holds the session; the pipe closes at the latest when the last one
// ends.
class TaskTransport::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(PipeStream stream, std::shared_ptr<TaskTransport> transport)
      : strand_(asio::make_strand(stream.get_executor())),
        stream_(std::move(stream)),
        transport_(std::move(transport)) {}

  static asio::awaitable<void> writer(std::shared_ptr<Session> self);
  static asio::awaitable<void> reader(std::shared_ptr<Session> self, StopWhenDone);

  asio::strand<PipeStream::executor_type>& strand() { return strand_; }

  // Closes the pipe on the strand, which ends a read or a write in flight.
  void close_pipe() {
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->stream_.close(ignored);
    });
  }

 private:
  asio::strand<PipeStream::executor_type> strand_;
  PipeStream stream_;
  std::shared_ptr<TaskTransport> transport_;
};

std::shared_ptr<TaskTransport> TaskTransport::start(PipeStream stream) {
  auto transport = std::make_shared<TaskTransport>();
  auto session = std::make_shared<Session>(std::move(stream), transport);
  transport->session_ = session;
  auto strand = session->strand();
  asio::co_spawn(strand, Session::reader(session, StopWhenDone(transport)), asio::detached);
  asio::co_spawn(strand, Session::writer(std::move(session)), asio::detached);
  return transport;
}

void TaskTransport::stop() {
  if (stopped_.exchange(true)) return;
  requests_.close();
  pending_.close();
  if (std::shared_ptr<Session> session = session_.lock()) session->close_pipe();
}

// Writes each batch of queued lines in one gathered write. A failed write is dropped: a broken
// pipe shows up as the reader's end of stream.
asio::awaitable<void> TaskTransport::Session::writer(std::shared_ptr<Session> self) {
  RequestQueue& queue = self->transport_->requests_;
  std::vector<std::string> batch;
  batch.reserve(RequestQueue::kCapacity);
  std::array<asio::const_buffer, RequestQueue::kCapacity> buffers;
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
    for (std::size_t i = 0; i < batch.size(); ++i) buffers[i] = asio::buffer(batch[i]);
    asio::error_code ignored;
    co_await asio::async_write(self->stream_, std::span(buffers.data(), batch.size()),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Its StopWhenDone stops the transport when the reading ends, which fails every caller and ends
// the writer.
asio::awaitable<void> TaskTransport::Session::reader(std::shared_ptr<Session> self, StopWhenDone) {
  ReplyReader& reader = self->transport_->reader_;
  for (;;) {
    asio::error_code error;
    const std::size_t bytes = co_await self->stream_.async_read_some(
        reader.prepare(), asio::redirect_error(asio::use_awaitable, error));
    if (!reader.commit(bytes)) co_return;
    // A closed pipe reports a broken pipe rather than end of file on some platforms.
    if (error == asio::error::eof || error == asio::error::broken_pipe) reader.end_of_stream();
    if (error) co_return;
  }
}

}  // namespace kelto::client

#include "client/task_transport.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/stop_on_exit.h"

namespace kelto::client {

// The pipe and the two tasks that use it. Each task holds the session; the pipe closes when the
// last one ends.
class TaskTransport::Session {
 public:
  Session(PipeStream stream, std::shared_ptr<TaskTransport> transport)
      : stream_(std::move(stream)), transport_(std::move(transport)) {}

  static asio::awaitable<void> writer(std::shared_ptr<Session> self);
  static asio::awaitable<void> reader(std::shared_ptr<Session> self, StopOnExit stop_on_exit);

 private:
  PipeStream stream_;
  std::shared_ptr<TaskTransport> transport_;
};

std::shared_ptr<TaskTransport> TaskTransport::start(PipeStream stream) {
  auto transport = std::make_shared<TaskTransport>();
  auto executor = stream.get_executor();
  auto session = std::make_shared<Session>(std::move(stream), transport);
  asio::co_spawn(executor, Session::reader(session, StopOnExit(transport)), asio::detached);
  asio::co_spawn(executor, Session::writer(std::move(session)), asio::detached);
  return transport;
}

void TaskTransport::stop() {
  requests_.close();
  pending_.close();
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

// Holds a StopOnExit, so that the transport stops however the reader ends, also when its frame
// is destroyed with the runtime.
asio::awaitable<void> TaskTransport::Session::reader(std::shared_ptr<Session> self, StopOnExit) {
  ReplyReader& reader = self->transport_->reader_;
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
  self->transport_->stop();
  asio::error_code ignored;
  self->stream_.cancel(ignored);
}

}  // namespace kelto::client

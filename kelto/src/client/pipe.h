// The platform seam: opening the client end of the orchestrator's pipe and finding and starting
// the orchestrator. posix/ and windows/ each implement it; nothing else in the client knows the
// platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "client/installed_places.h"

namespace kelto::client {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// Why no attempt to open the pipe can succeed as things stand (the place it would be in has
// been refused, for one), or nothing. Connecting then fails at once with this reason instead of
// retrying in vain.
std::optional<std::string> pipe_unavailable_reason();

// One attempt to open the pipe and attach it to `context`. Every failure is discarded: the
// caller only learns that this attempt did not succeed.
std::optional<PipeStream> open_pipe(asio::io_context& context);

// Where callers may use the pipe themselves (writing their requests and reading the replies
// beside the writer task): takes the pipe out of `stream`, and out of the runtime's reactor, which
// would otherwise wake a worker for every reply the callers read, and returns its handle, to be
// closed with close_handle(). -1 where the platform offers no write that never blocks; `stream`
// then keeps the pipe, and a writer and a reader task do all of its work.
int detach_for_callers(PipeStream& stream);

void close_handle(int handle);

// Completes once the pipe takes more bytes, or has failed (the next write then tells).
asio::awaitable<void> wait_writable(asio::any_io_executor executor, int handle);

// Writes as much of `bytes` as the pipe takes at once, without blocking, and returns how much.
// A failed write counts as written: it is dropped, as the writer drops it, and a broken pipe
// shows up as the reader's end of stream.
std::size_t write_without_blocking(int handle, std::string_view bytes);

// Blocks until the pipe has bytes and reads what it has, up to the size of `room`. 0 means the
// reading is over: end of stream, a read error, or interrupt_reads().
std::size_t read_blocking(int handle, asio::mutable_buffer room);

// Ends every read_blocking() on `handle`, under way or later, so that the handle may be closed.
void interrupt_reads(int handle);

// Looks for the orchestrator's executable and starts the first one found. Every failure is
// discarded. The POSIX search tries installed places before the current directory's candidates.
void discover_and_start(const InstalledPlaces& installed);

#ifdef _WIN32
// Windows searches its fixed candidate places only and does not consult `installed`.
void discover_and_start();
inline void discover_and_start(const InstalledPlaces&) {
  discover_and_start();
}
#endif

}  // namespace kelto::client

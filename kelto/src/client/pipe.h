// The platform seam: opening the client end of the orchestrator's pipe and finding and starting
// the orchestrator. posix/ and windows/ each implement it; nothing else in the client knows the
// platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

namespace kelto::client {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// One attempt to open the pipe and attach it to `context`. Every failure is discarded: the
// caller only learns that this attempt did not succeed.
std::optional<PipeStream> open_pipe(asio::io_context& context);

// The handle through which a caller may write its own request beside the writer task, or -1
// where the platform offers no write that never blocks (then everything goes through the writer).
int direct_write_handle(PipeStream& stream);

// Writes as much of `bytes` as the pipe takes at once, without blocking, and returns how much.
// A failed write counts as written: it is dropped, as the writer drops it, and a broken pipe
// shows up as the reader's end of stream.
std::size_t write_without_blocking(int handle, std::string_view bytes);

// Looks for the orchestrator's executable in the fixed candidate places and starts the first one
// that exists. Every failure is discarded.
void discover_and_start();

}  // namespace kelto::client

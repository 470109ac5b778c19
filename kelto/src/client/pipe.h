// The platform seam: opening the client end of the orchestrator's pipe and finding and starting
// the orchestrator. posix/ and windows/ each implement it; nothing else in the client knows the
// platform.
#pragma once

#include <optional>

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

// Looks for the orchestrator's executable in the fixed candidate places and starts the first one
// that exists. Every failure is discarded.
void discover_and_start();

}  // namespace kelto::client

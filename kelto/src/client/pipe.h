// The platform seam: opening the client end of the orchestrator's pipe, the transport that carries
// requests over it, and finding and starting the orchestrator. posix/ and windows/ each implement
// it; nothing else in the client knows the platform.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include "client/installed_places.h"

namespace kelto::client {

class Transport;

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

// Starts the transport that suits the platform's pipe (see transport.h) on the stream's
// executor.
std::shared_ptr<Transport> start_transport(PipeStream stream);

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

// The platform seam: opening the client end of the orchestrator's pipe with the transport that
// carries requests over it, and finding and starting the orchestrator. posix/ and windows/ each
// implement it; nothing else in the client knows the platform.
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
#include "client/runtime.h"

namespace kelto::client {

class Transport;

// A pipe that the runtime's tasks use (task_transport.h).
#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
#else
using PipeStream = asio::local::stream_protocol::socket;
#endif

// The outcome of one attempt to open the pipe.
struct PipeAttempt {
  // The connection's transport, started; nullptr when the attempt failed.
  std::shared_ptr<Transport> transport;
  // Why no attempt can succeed as things stand (the place of the pipe is refused, or its server
  // is not to be trusted): connect then gives up at once with this reason instead of retrying
  // in vain. Nothing when a later attempt may succeed.
  std::optional<std::string> refusal;
};

// One attempt to open the pipe and start the transport that suits it (see transport.h), on
// `runtime` where the platform's pipe needs one.
PipeAttempt open_transport(Runtime& runtime);

#ifdef _WIN32
// One attempt to open the named pipe and attach it to `context`. Every failure is discarded: the
// caller only learns that this attempt did not succeed.
std::optional<PipeStream> open_pipe(asio::io_context& context);
#endif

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

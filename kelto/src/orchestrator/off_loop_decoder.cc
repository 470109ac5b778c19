#include "orchestrator/off_loop_decoder.h"

#include <utility>

#include "protocol/json_line.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto::orchestrator {

std::string OffLoopDecoder::prepare(std::string line) {
  line.append(kSpareBytes, '\0');
  return line;
}

asio::awaitable<protocol::DecodedRequest> OffLoopDecoder::decode(std::string padded) {
  // A plain function runs on the decoding thread, and the result is handed back to the caller's
  // executor: no coroutine frame lives on two threads.
  auto initiate = [this](auto handler, std::string text) {
    asio::post(thread_, [handler = std::move(handler), text = std::move(text)]() mutable {
      // Undoes the 1 + kInPlacePadding bytes that prepare() added; a string without them would
      // make this wrap.
      const size_t size = text.size() - 1 - protocol::kInPlacePadding;
      protocol::DecodedRequest decoded = protocol::decode_request_line_in_place(text.data(), size);
      // Frees the line before the result is queued, so `decoded` must not point into it.
      std::string().swap(text);
      // Fetched before the handler is moved into the next lambda.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), decoded = std::move(decoded)]() mutable {
        std::move(handler)(std::move(decoded));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(protocol::DecodedRequest)>(
      initiate, asio::use_awaitable, std::move(padded));
}

}  // namespace kelto::orchestrator

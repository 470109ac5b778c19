// The orchestrator's side with its event loop: several connections at once to one orchestrator,
// each sending request lines (once or many times over), reading its replies or leaving them
// unread, and closing, while time passes. Suspending batches, waits, `changes:` watches and wake
// keys meet the memory budget here. Properties: every reply line is a reply a client reads; once
// every connection is closed, every request ends and the budget holds nothing again.
//
// The input is lines. A line's first byte chooses the connection (4) and the step; the rest is
// the step's text:
//   send (repeated 1, 16, 256 or 4096 times), read what has come, close, let time pass.
// Requests that spawn programs are left out: a fuzzer must not run commands.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>

#include "fuzz/fuzz_input.h"
#include "orchestrator/connection.h"
#include "orchestrator/orchestrator.h"
#include "protocol/command_decode.h"
#include "protocol/line.h"

namespace kelto::fuzz {
namespace {

using asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr size_t kConnections = 4;
constexpr size_t kRepeats[] = {1, 16, 256, 4096};

bool spawns(const protocol::SkillCommand& command) {
  if (std::holds_alternative<protocol::Spawn>(command.value)) return true;
  if (const auto* batch = std::get_if<protocol::Batch>(&command.value)) {
    for (const auto& inner : batch->args.commands) {
      if (spawns(inner)) return true;
    }
  }
  return false;
}

// Lines whose decoding the fuzzer may not guide into running a program.
bool allowed(std::string_view line) {
  const protocol::DecodedRequest decoded = protocol::decode_request_line(line);
  return !decoded.request.ok() || !spawns(decoded.request.value().command);
}

struct World {
  asio::io_context context{1};
  std::unique_ptr<orchestrator::Orchestrator> orchestrator;
  size_t open = 0;

  World() {
    orchestrator::Options options;
    options.no_takeover = true;
    options.limits.max_memory_mb = 1;  // the smallest budget: 16 MiB, 4 MiB a connection
    options.limits.max_line_bytes = 1 << 20;
    orchestrator = std::make_unique<orchestrator::Orchestrator>(context, options);
  }
};

World& world() {
  static World* made = new World();  // lives as long as the process: its loop runs every input
  return *made;
}

// The client's end of one connection: a plain descriptor, written and read without blocking.
class Client {
 public:
  explicit Client(World& world) {
    stream_protocol::socket server(world.context);
    asio::local::connect_pair(socket_, server);
    socket_.non_blocking(true);
    // Started from the loop, as the listener starts them: its coroutines then take hold of the
    // connection before this handler lets it go.
    ++world.open;
    asio::post(world.context, [&world, server = std::move(server)]() mutable {
      auto connection =
          std::make_shared<orchestrator::Connection>(*world.orchestrator, std::move(server));
      connection->start([&world] { --world.open; });
    });
    world.context.poll();
  }

  // Sends what the socket takes now, letting the loop read between tries.
  void send(World& world, std::string_view bytes) {
    for (int tries = 0; !bytes.empty() && tries < 64; ++tries) {
      std::error_code ec;
      const size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(sent);
      if (ec && ec != asio::error::would_block) return;
      world.context.poll();
    }
  }

  void read() {
    std::array<char, 65536> buffer;
    for (;;) {
      std::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec || n == 0) break;
      pending_.append(buffer.data(), n);
    }
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const protocol::ClassifiedLine line = protocol::classify_line(pending_.substr(0, end));
      check(line.is_response(), "every line the orchestrator writes is a reply");
      pending_.erase(0, end + 1);
    }
  }

 private:
  stream_protocol::socket socket_{world().context};
  std::string pending_;
};

void run_input(FuzzInput& input) {
  World& w = world();
  std::array<std::optional<Client>, kConnections> clients;
  while (!input.empty()) {
    const uint8_t choice = input.byte();
    const std::string_view text = input.take_until('\n');
    auto& client = clients[choice % kConnections];
    if (!client) client.emplace(w);
    switch ((choice / kConnections) % 4) {
      case 0: {
        if (!allowed(text)) break;
        std::string lines;
        const size_t repeats = kRepeats[(choice / 16) % 4];
        for (size_t i = 0; i < repeats && lines.size() < (4u << 20); ++i) {
          lines.append(text);
          lines.push_back('\n');
        }
        client->send(w, lines);
        break;
      }
      case 1:
        w.context.poll();
        client->read();
        break;
      case 2:
        client.reset();
        break;
      default:
        w.context.run_for(std::chrono::milliseconds(text.size() % 16));
        break;
    }
    w.context.poll();
  }
  for (auto& client : clients) client.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((w.open > 0 || w.orchestrator->memory().used() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    w.context.run_for(1ms);
  }
  check(w.open == 0, "every connection ends once its client has gone");
  check(w.orchestrator->memory().used() == 0, "the budget holds nothing once every client went");
}

}  // namespace
}  // namespace kelto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput input(data, size);
  kelto::fuzz::run_input(input);
  return 0;
}

// bench_floor: the least a client can do for a `read`. It connects to the socket, greets, then
// makes CALLS exchanges one after the other with blocking socket calls: write the request line
// (only the two numbers are formatted), read until the reply's line feed, check that the reply
// is the expected success. No JSON is built or parsed. Prints each exchange's duration in
// nanoseconds, one per line; the first WARMUP exchanges are made but not printed.
//
// Usage: bench_floor SOCKET_PATH SIZE CALLS [WARMUP]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

class FloorConnection {
 public:
  explicit FloorConnection(int fd) : fd_(fd), buffer_(64 * 1024) {}
  ~FloorConnection() { ::close(fd_); }
  FloorConnection(const FloorConnection&) = delete;
  FloorConnection& operator=(const FloorConnection&) = delete;

  // One request and its reply; false (with a message on stderr) when anything is off.
  bool exchange(uint64_t req_id, const char* type, std::string_view payload) {
    request_.clear();
    request_ += R"({"req_id":)";
    append_number(request_, req_id);
    request_ += R"(,"type":")";
    request_ += type;
    request_ += R"(","payload":)";
    request_ += payload;
    request_ += "}\n";
    if (!write_all(request_)) return fail("write failed");

    expected_.clear();
    expected_ += R"({"req_id":)";
    append_number(expected_, req_id);
    expected_ += R"(,"status":"success")";
    const size_t length = read_line();
    if (length == 0) return fail("connection closed");
    if (std::string_view(buffer_.data(), length).substr(0, expected_.size()) != expected_) {
      return fail("unexpected reply");
    }
    return true;
  }

  static void append_number(std::string& out, uint64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one whole line into the front of the buffer and returns its length with the line
  // feed; 0 at end of stream. Only one request is ever in flight, so nothing follows the line.
  size_t read_line() {
    size_t filled = 0;
    for (;;) {
      if (filled == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const ssize_t n = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      const char* fresh = buffer_.data() + filled;
      filled += static_cast<size_t>(n);
      if (const void* nl = std::memchr(fresh, '\n', static_cast<size_t>(n))) {
        return static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data()) + 1;
      }
    }
  }

  static bool fail(const char* what) {
    std::fprintf(stderr, "bench_floor: %s\n", what);
    return false;
  }

  int fd_;
  std::vector<char> buffer_;
  std::string request_;
  std::string expected_;
};

int connect_to(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool parse_count(const char* text, uint64_t& out) {
  const std::string_view s = text;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = 0;
  uint64_t calls = 0;
  uint64_t warmup = 0;
  if ((argc != 4 && argc != 5) || !parse_count(argv[2], size) || !parse_count(argv[3], calls) ||
      (argc == 5 && !parse_count(argv[4], warmup))) {
    std::fprintf(stderr, "usage: bench_floor SOCKET_PATH SIZE CALLS [WARMUP]\n");
    return 2;
  }
  const int fd = connect_to(argv[1]);
  if (fd < 0) {
    std::perror("bench_floor: connect");
    return 1;
  }
  FloorConnection connection(fd);
  if (!connection.exchange(1, "Hello", R"({"client_version":"kelto-client"})")) return 1;

  std::string payload = R"({"id":)";
  FloorConnection::append_number(payload, size);
  payload += R"(,"history":false})";

  std::vector<int64_t> durations;
  durations.reserve(calls);
  uint64_t req_id = 2;
  for (uint64_t i = 0; i < warmup + calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!connection.exchange(req_id++, "ScreenRead", payload)) return 1;
    const auto stop = std::chrono::steady_clock::now();
    if (i >= warmup) {
      durations.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
    }
  }
  // Printed only after the loop, so that output never interrupts the measurement.
  std::string out;
  out.reserve(durations.size() * 12);
  for (const int64_t d : durations) {
    FloorConnection::append_number(out, static_cast<uint64_t>(d));
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// bench_responder: a stand-in orchestrator that does no work, so that the benchmarks see only
// what the clients cost. It serves the socket given on the command line, one thread per
// connection, and answers every request line at once from prepared bytes, in request order:
//
//   {"req_id":N,"status":"success","duration_ms":0,"content":"..."}
//
// The request's terminal "id" picks the content: it must be one of the sizes given on the
// command line, and the content is that many bytes of screen-like text. A request without "id"
// (the greeting) gets a reply without content. Prints "ready" once the socket listens.
//
// Usage: bench_responder SOCKET_PATH SIZE...

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire_bytes.h"

namespace {

// The JSON text of each prepared content, escapes included, keyed by its decoded size.
using PreparedContents = std::map<uint64_t, std::string>;

// One reply is a few small pieces around a possibly huge prepared content; the pieces are
// gathered into one writev so that pipelined requests cost one system call per read.
class ReplyBatch {
 public:
  void add_reply(uint64_t req_id, const std::string* content) {
    const size_t start = small_.size();
    small_ += R"({"req_id":)";
    append_number(req_id);
    if (content == nullptr) {
      small_ += R"(,"status":"success","duration_ms":0})"
                "\n";
      pieces_.push_back({start, small_.size() - start, nullptr});
      return;
    }
    small_ += R"(,"status":"success","duration_ms":0,"content":")";
    pieces_.push_back({start, small_.size() - start, nullptr});
    pieces_.push_back({0, content->size(), content});
    const size_t tail = small_.size();
    small_ += "\"}\n";
    pieces_.push_back({tail, small_.size() - tail, nullptr});
  }

  void add_error(uint64_t req_id, std::string_view message) {
    const size_t start = small_.size();
    small_ += R"({"req_id":)";
    append_number(req_id);
    small_ += R"(,"status":"error","duration_ms":0,"error":")";
    small_ += message;
    small_ += "\"}\n";
    pieces_.push_back({start, small_.size() - start, nullptr});
  }

  // Writes everything gathered and empties the batch; false when the peer is gone.
  bool flush(int fd) {
    std::vector<iovec> iov;
    iov.reserve(pieces_.size());
    for (const Piece& p : pieces_) {
      const char* base = p.prepared != nullptr ? p.prepared->data() : small_.data() + p.offset;
      iov.push_back({const_cast<char*>(base), p.length});
    }
    const bool ok = write_all(fd, iov);
    pieces_.clear();
    small_.clear();
    return ok;
  }

 private:
  struct Piece {
    size_t offset;  // into small_, unless `prepared` is set
    size_t length;
    const std::string* prepared;
  };

  void append_number(uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    small_.append(digits, end);
  }

  static bool write_all(int fd, std::vector<iovec>& iov) {
    size_t first = 0;
    while (first < iov.size()) {
      const size_t count = std::min<size_t>(iov.size() - first, IOV_MAX);
      const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(count));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  std::string small_;
  std::vector<Piece> pieces_;
};

void answer_line(std::string_view line, const PreparedContents& contents, ReplyBatch& batch) {
  const auto req_id = bench::number_after(line, R"("req_id":)");
  if (!req_id) {  // nobody could match a reply to it; say so, since its sender now waits forever
    std::fputs("bench_responder: a request without req_id was not answered\n", stderr);
    return;
  }
  const auto size = bench::number_after(line, R"("id":)");
  if (!size) {
    batch.add_reply(*req_id, nullptr);
    return;
  }
  const auto found = contents.find(*size);
  if (found == contents.end()) {
    batch.add_error(*req_id, "no prepared content of that size");
    return;
  }
  batch.add_reply(*req_id, &found->second);
}

void serve_connection(int fd, const PreparedContents& contents) {
  std::vector<char> buffer(64 * 1024);
  size_t filled = 0;
  ReplyBatch batch;
  for (;;) {
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t scanned = filled;
    filled += static_cast<size_t>(n);

    size_t line_start = 0;
    const char* search = buffer.data() + scanned;
    while (const void* nl = std::memchr(search, '\n', buffer.data() + filled - search)) {
      const char* end = static_cast<const char*>(nl);
      answer_line(
          {buffer.data() + line_start, static_cast<size_t>(end - buffer.data()) - line_start},
          contents, batch);
      line_start = static_cast<size_t>(end - buffer.data()) + 1;
      search = end + 1;
    }
    if (!batch.flush(fd)) break;
    std::memmove(buffer.data(), buffer.data() + line_start, filled - line_start);
    filled -= line_start;
  }
  ::close(fd);
}

int listen_on(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "bench_responder: socket path too long: %s\n", path);
    return -1;
  }
  std::strcpy(address.sun_path, path);
  ::unlink(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    std::perror("bench_responder: listen");
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_responder SOCKET_PATH SIZE...\n");
    return 2;
  }
  PreparedContents contents;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    uint64_t size = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), size);
    if (ec != std::errc() || end != arg.data() + arg.size()) {
      std::fprintf(stderr, "bench_responder: not a size: %s\n", argv[i]);
      return 2;
    }
    contents.emplace(size, bench::screen_text_json(size));
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-reply ends only its connection
  const int listener = listen_on(argv[1]);
  if (listener < 0) return 1;
  std::puts("ready");
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_responder: accept");
      return 1;
    }
    std::thread(serve_connection, fd, std::cref(contents)).detach();
  }
}

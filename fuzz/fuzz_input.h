// What every harness shares: reading the fuzzer's bytes as a few small choices followed by data,
// and stopping the run with a message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelto::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : bytes_(reinterpret_cast<const char*>(data), size) {}

  // One byte of choice; 0 once the input is used up.
  uint8_t byte() {
    if (bytes_.empty()) return 0;
    const auto c = static_cast<uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return c;
  }
  // The next n bytes, or fewer at the end.
  std::string_view take(size_t n) {
    const std::string_view taken = bytes_.substr(0, n);
    bytes_.remove_prefix(taken.size());
    return taken;
  }
  // Up to the next `separator` (dropped), or everything left.
  std::string_view take_until(char separator) {
    const size_t at = bytes_.find(separator);
    if (at == std::string_view::npos) return take(bytes_.size());
    const std::string_view taken = bytes_.substr(0, at);
    bytes_.remove_prefix(at + 1);
    return taken;
  }
  std::string_view rest() { return take(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// A property the code under test must keep; a failure is reported like a crash.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

}  // namespace kelto::fuzz

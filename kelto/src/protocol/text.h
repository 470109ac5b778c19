// A string read from a reply: it owns its bytes, or it shares the block they were parsed in. A
// reply's long strings (a large `content`) are left where the reader parsed them, and the block
// stays alive while any Text views it, so their bytes are not copied on the way to the caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelto::protocol {

// Strings at least this long are shared rather than copied out of a line parsed in a shared
// block; shorter ones cost less to copy than to share.
inline constexpr std::size_t kSharedTextMin = std::size_t{64} << 10;

// Bytes inside a shared block; `data` keeps the whole block alive.
struct SharedText {
  std::shared_ptr<const char> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
  bool operator==(const SharedText& other) const { return view() == other.view(); }
};

class Text {
 public:
  Text() = default;
  Text(std::string owned) : owned_(std::move(owned)) {}
  Text(const char* owned) : owned_(owned) {}
  explicit Text(SharedText shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_.data ? shared_.view() : std::string_view(owned_); }
  operator std::string_view() const { return view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }

 private:
  std::string owned_;
  SharedText shared_;
};

}  // namespace kelto::protocol

#include "protocol/flat_reply.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/json_string.h"
#include "protocol/record_reader.h"
#include "protocol/result_fields.h"

namespace kelto::protocol {
namespace {

struct FlatValue {
  enum class Kind { kNull, kBool, kUnsigned, kString };
  Kind kind = Kind::kNull;
  bool truth = false;
  uint64_t number = 0;
  std::string_view body;  // a string as written between its quotes, or decoded (see below)
  bool escaped = false;   // it is written with a backslash escape
  bool decoded = false;   // its body has the escapes decoded already
  // The block the body lies in, when it may be shared from there.
  const std::shared_ptr<const char>* block = nullptr;
};

// Hands a line's members one by one to `fn(key, value)`, or says that it is not a line this file
// reads. Checks the JSON grammar of what it accepts: the line's text is valid JSON whenever
// scan() is true, which it knows only at the end.
//
// Given the line to write to and the block that holds it, it decodes each escaped string in
// place as it scans it, so that a long string is read once and is then shared from the line;
// undo() writes the strings back as they were, for the general reader should the line be
// refused.
class FlatScanner {
 public:
  // `writable`: null, or line.data() when the line may be written to.
  FlatScanner(std::string_view line, char* writable, const std::shared_ptr<const char>& block)
      : at_(line.data()), end_(line.data() + line.size()), writable_(writable), block_(block) {}

  template <class F>
  bool scan(F&& fn) {
    if (!take('{')) return false;
    do {
      FlatValue value;
      FlatValue key_value;
      if (!string_body(key_value) || key_value.escaped || !take(':')) return false;
      // In place, the value's decoding may write over the key's last bytes (see decode_rest):
      // the key is kept aside, on the stack unless it is unusually long.
      std::array<char, kKeptKey> kept_key;
      std::string long_key;
      std::string_view key = key_value.body;
      if (writable_ && key.size() <= kept_key.size()) {
        key = std::string_view(kept_key.data(), key.copy(kept_key.data(), key.size()));
      } else if (writable_) {
        long_key = key;
        key = long_key;
      }
      if (!this->value(value) || !fn(key, value)) return false;
    } while (take(','));
    if (!take('}')) return false;
    for (; at_ != end_; ++at_) {
      if (*at_ != ' ' && *at_ != '\t' && *at_ != '\r' && *at_ != '\n') return false;
    }
    return true;
  }

  // Writes every string decoded in place back as it was, last first.
  void undo() {
    std::size_t slashes_end = slashes_.size();
    for (auto each = decoded_.rbegin(); each != decoded_.rend(); ++each) {
      encode_string_escapes(
          each->first, each->decoded_end, each->original_end,
          std::span(slashes_).subspan(each->slashes, slashes_end - each->slashes));
      std::memcpy(each->first, each->covered.data(),
                  static_cast<std::size_t>(each->original - each->first));
      slashes_end = each->slashes;
    }
  }

 private:
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() ||
        std::string_view(at_, text.size()) != text) {
      return false;
    }
    at_ += text.size();
    return true;
  }

  // A string from its opening quote on. Its bytes are valid UTF-8 already; raw control bytes
  // and \u escapes (which may stand for surrogates) are the general reader's.
  bool string_body(FlatValue& out) {
    if (!take('"')) return false;
    const char* const start = at_;
    if (writable_) out.block = &block_;
    for (;;) {
      at_ = find_string_special(at_, end_);
      if (at_ == end_ || *at_ != '\\') break;
      if (at_ + 1 == end_ || escaped_char(at_[1]) == 0) return false;
      out.escaped = true;
      if (writable_) return decode_rest(start, out);
      at_ += 2;
    }
    if (at_ == end_ || *at_ != '"') return false;
    out.body = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // The rest of a string whose first escape is at at_, decoded in place. The decoded string
  // starts on an 8-byte boundary, over the few bytes of the line before it if need be (kept for
  // undo()): CPython copies a str's bytes a word at a time only from such a start.
  bool decode_rest(const char* start, FlatValue& out) {
    char* const original = writable(start);
    const auto misaligned = reinterpret_cast<std::uintptr_t>(original) % kAlign;
    char* const first = original - std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(misaligned),
                                                            original - writable_);
    Decoded& decoded = decoded_.emplace_back();
    decoded.first = first;
    decoded.original = original;
    std::memcpy(decoded.covered.data(), first, static_cast<std::size_t>(original - first));
    decoded.slashes = slashes_.size();
    if (first != original) std::memmove(first, original, static_cast<std::size_t>(at_ - start));
    char* next = first + (at_ - start);
    at_ = decode_string_escapes(at_, end_, next, slashes_);
    decoded.decoded_end = next;
    decoded.original_end = writable(at_);
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    out.body = std::string_view(first, static_cast<std::size_t>(next - first));
    out.decoded = true;
    return true;
  }

  bool value(FlatValue& out) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"':
        out.kind = FlatValue::Kind::kString;
        return string_body(out);
      case 't':
        out.kind = FlatValue::Kind::kBool;
        out.truth = true;
        return word("true");
      case 'f':
        out.kind = FlatValue::Kind::kBool;
        return word("false");
      case 'n':
        return word("null");
      default:
        out.kind = FlatValue::Kind::kUnsigned;
        return number(out.number);
    }
  }

  // A whole number without sign, exponent or fraction (those are the general reader's).
  bool number(uint64_t& out) {
    const char* const start = at_;
    uint64_t value = 0;
    for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
      // Beyond 64 bits a number is the general reader's.
      if (__builtin_mul_overflow(value, 10, &value) ||
          __builtin_add_overflow(value, static_cast<uint64_t>(*at_ - '0'), &value)) {
        return false;
      }
    }
    const std::size_t digits = static_cast<std::size_t>(at_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    out = value;
    return true;
  }

  // A place in the line, which is writable_ itself when that is given.
  static char* writable(const char* at) { return const_cast<char*>(at); }

  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kKeptKey = 32;

  // A string decoded in place: where its decoded bytes start and end, where it started and ended
  // before, the line's bytes it covers before its old start, and where the slashes its decoding
  // noted start in slashes_.
  struct Decoded {
    char* first;
    char* decoded_end;
    char* original;
    char* original_end;
    std::array<char, kAlign> covered;
    std::size_t slashes;
  };

  const char* at_;
  const char* const end_;
  char* const writable_;  // the line, where it may be written; null when it may not
  const std::shared_ptr<const char>& block_;
  std::vector<Decoded> decoded_;
  std::vector<const char*> slashes_;
};

// The members of a flat line as a Source for the record rules. It reads only what the general
// reader reads to the same value; everything else is refused, which sends the line there.
class FlatSource {
 public:
  using Node = const FlatValue*;

  template <class F>
  std::optional<Error> for_each_member(Node, std::string_view, F&&) {
    return refused();
  }
  template <class F>
  std::optional<Error> for_each_item(Node, F&&) {
    return refused();
  }
  bool is_null(Node node) const { return node->kind == FlatValue::Kind::kNull; }
  std::optional<Error> read_bool(Node node, bool& out) const {
    if (node->kind != FlatValue::Kind::kBool) return refused();
    out = node->truth;
    return std::nullopt;
  }
  std::optional<Error> read_unsigned(Node node, uint64_t max, std::string_view,
                                     uint64_t& out) const {
    if (node->kind != FlatValue::Kind::kUnsigned || node->number > max) return refused();
    out = node->number;
    return std::nullopt;
  }
  std::optional<Error> read_signed(Node node, int64_t, int64_t max, std::string_view,
                                   int64_t& out) const {
    if (node->kind != FlatValue::Kind::kUnsigned || node->number > static_cast<uint64_t>(max)) {
      return refused();
    }
    out = static_cast<int64_t>(node->number);
    return std::nullopt;
  }
  std::optional<Error> read_float(Node, float&) const { return refused(); }
  std::optional<Error> read_text(Node node, std::string_view, std::string& out) const {
    if (node->kind != FlatValue::Kind::kString) return refused();
    unescape(*node, out);
    return std::nullopt;
  }
  std::optional<Error> read_string(Node node, std::string& out) const {
    return read_text(node, {}, out);
  }
  // A long string stays in the line, as the general reader leaves it.
  std::optional<Error> read_string(Node node, Text& out) const {
    if (node->kind != FlatValue::Kind::kString) return refused();
    if (node->block && node->body.size() >= kSharedTextMin && (node->decoded || !node->escaped)) {
      out = Text(SharedText{std::shared_ptr<const char>(*node->block, node->body.data()),
                            node->body.size()});
      return std::nullopt;
    }
    std::string text;
    unescape(*node, text);
    out = Text(std::move(text));
    return std::nullopt;
  }
  std::optional<Error> read_string_map(Node, StringMap&) const { return refused(); }
  std::optional<Error> read_tag(Node, std::string&) const { return refused(); }

 private:
  static Error refused() { return Error{}; }

  // The scanner let only the two-character escapes through.
  static void unescape(const FlatValue& value, std::string& out) {
    if (!value.escaped || value.decoded) {
      out.assign(value.body);
      return;
    }
    out.clear();
    out.reserve(value.body.size());
    for (std::size_t i = 0; i < value.body.size(); ++i) {
      const char c = value.body[i];
      out.push_back(c == '\\' ? escaped_char(value.body[++i]) : c);
    }
  }
};

// Reads with the scanner's writable line and block, or with neither.
bool read_flat(std::string_view line, char* writable, const std::shared_ptr<const char>& block,
               Response& out) {
  FlatSource source;
  RecordReader<CommandResult, FlatSource> result(source, out.result);
  bool has_req_id = false;
  FlatScanner scanner(line, writable, block);
  // Members are read as they come; what they leave in `out` counts only if the whole line reads.
  const bool read = scanner.scan([&](std::string_view key, const FlatValue& value) {
    // A line with a "type" may be an event, which is told apart first.
    if (key == "type") return false;
    const std::optional<Error> error = key == "req_id"
                                           ? read_once(source, &value, key, has_req_id, out.req_id)
                                           : result.offer(key, &value);
    return !error;
  });
  if (read && !result.finish()) return true;
  scanner.undo();
  return false;
}

}  // namespace

bool read_flat_reply(std::string_view line, Response& out) {
  if (line.size() >= kSharedTextMin) return false;
  return read_flat(line, nullptr, nullptr, out);
}

bool read_flat_reply_in_place(char* line, std::size_t size,
                              const std::shared_ptr<const char>& block, Response& out) {
  return read_flat(std::string_view(line, size), line, block, out);
}

}  // namespace kelto::protocol

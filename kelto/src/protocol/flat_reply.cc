#include "protocol/flat_reply.h"

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/record_reader.h"
#include "protocol/result_fields.h"

namespace kelto::protocol {
namespace {

struct FlatValue {
  enum class Kind { kNull, kBool, kUnsigned, kString };
  Kind kind = Kind::kNull;
  bool truth = false;
  uint64_t number = 0;
  std::string_view body;  // a string as written between its quotes
  bool escaped = false;   // its body holds a backslash escape
};

// Hands a line's members one by one to `fn(key, value)`, or says that it is not a line this file
// reads. Checks the JSON grammar of what it accepts: the line's text is valid JSON whenever
// scan() is true, which it knows only at the end.
class FlatScanner {
 public:
  explicit FlatScanner(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  template <class F>
  bool scan(F&& fn) {
    if (!take('{')) return false;
    do {
      std::string_view key;
      FlatValue value;
      bool escaped = false;
      if (!string_body(key, escaped) || escaped || !take(':') || !this->value(value) ||
          !fn(key, value)) {
        return false;
      }
    } while (take(','));
    if (!take('}')) return false;
    for (; at_ != end_; ++at_) {
      if (*at_ != ' ' && *at_ != '\t' && *at_ != '\r' && *at_ != '\n') return false;
    }
    return true;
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
  bool string_body(std::string_view& body, bool& escaped) {
    if (!take('"')) return false;
    const char* const start = at_;
    while (at_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        body = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at_ == end_) return false;
        switch (*at_) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            escaped = true;
            break;
          default:
            return false;
        }
      }
      ++at_;
    }
    return false;
  }

  bool value(FlatValue& out) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"':
        out.kind = FlatValue::Kind::kString;
        return string_body(out.body, out.escaped);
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

  const char* at_;
  const char* const end_;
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
  std::optional<Error> read_string(Node node, Text& out) const {
    std::string text;
    if (auto error = read_text(node, {}, text)) return error;
    out = Text(std::move(text));
    return std::nullopt;
  }
  std::optional<Error> read_string_map(Node, StringMap&) const { return refused(); }
  std::optional<Error> read_tag(Node, std::string&) const { return refused(); }

 private:
  static Error refused() { return Error{}; }

  // The scanner let only the two-character escapes through.
  static void unescape(const FlatValue& value, std::string& out) {
    if (!value.escaped) {
      out.assign(value.body);
      return;
    }
    out.clear();
    out.reserve(value.body.size());
    for (std::size_t i = 0; i < value.body.size(); ++i) {
      char c = value.body[i];
      if (c == '\\') {
        switch (value.body[++i]) {
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:  // '"', '\\', '/'
            c = value.body[i];
        }
      }
      out.push_back(c);
    }
  }
};

}  // namespace

bool read_flat_reply(std::string_view line, Response& out) {
  if (line.size() >= kSharedTextMin) return false;
  FlatSource source;
  RecordReader<CommandResult, FlatSource> result(source, out.result);
  bool has_req_id = false;
  // Members are read as they come; what they leave in `out` counts only if the whole line reads.
  const bool read = FlatScanner(line).scan([&](std::string_view key, const FlatValue& value) {
    // A line with a "type" may be an event, which is told apart first.
    if (key == "type") return false;
    const std::optional<Error> error = key == "req_id"
                                           ? read_once(source, &value, key, has_req_id, out.req_id)
                                           : result.offer(key, &value);
    return !error;
  });
  return read && !result.finish();
}

}  // namespace kelto::protocol

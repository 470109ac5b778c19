// parse_line: RapidJSON's SAX reader drives a handler that builds the Value tree and enforces
// what the reader itself does not: the nesting limit, sound UTF-8 from \u escapes, and nothing
// but white space after the value. The reader parses in place, from a NUL-terminated buffer, so
// that it can scan strings many bytes at a time and hand out each string without copying it
// first; the input's UTF-8 is checked in one fast pass before, not character by character.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#ifdef RAPIDJSON_SSE2
#include <emmintrin.h>
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "protocol/json_line.h"
#include "protocol/number_text.h"
#include "protocol/utf8.h"

namespace kelto::protocol {
namespace {

constexpr size_t kMaxDepth = 127;
constexpr size_t kObjectMembers = 8;

// RapidJSON turns an unpaired low surrogate escape (\udc00) into the three bytes ED B0 80, which
// are not UTF-8. Raw input never contains them (it is validated first), so finding ED followed
// by A0..BF in a decoded string means such an escape.
bool has_encoded_surrogate(const char* text, size_t length) {
  const char* const end = text + length;
  for (const char* p = text;
       (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p))));) {
    ++p;
    if (p != end && (static_cast<unsigned char>(*p) & 0xE0) == 0xA0) return true;
  }
  return false;
}

class TreeBuilder {
 public:
  enum class Stop { kNone, kTooDeep, kBadSurrogate, kNumberTooLarge };

  // Without `unicode_escapes` the line holds no \u escape, and so no decoded surrogate.
  TreeBuilder(ValueRole root_role, const std::shared_ptr<const char>& block, bool unicode_escapes)
      : root_role_(root_role), block_(block), unicode_escapes_(unicode_escapes) {}

  Value& root() { return root_; }
  Stop stop() const { return stop_; }

  bool Null() { return set(std::monostate{}); }
  bool Bool(bool value) { return set(value); }
  // Numbers come as their text (the reader checks the grammar only); read_number converts them
  // exactly, where the reader's own conversion loses or garbles integers beyond 64 bits.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::optional<Value::Data> number = read_number(std::string_view(text, length));
    if (!number) return fail(Stop::kNumberTooLarge);
    if (Value* slot = next_slot()) slot->data = std::move(*number);
    return true;
  }
  bool Int(int) { return false; }  // numbers arrive as text only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (unicode_escapes_ && has_encoded_surrogate(text, length)) return fail(Stop::kBadSurrogate);
    Value* slot = next_slot();
    if (!slot) return true;
    if (block_ && length >= kSharedTextMin) {
      slot->data.emplace<SharedText>(SharedText{std::shared_ptr<const char>(block_, text), length});
    } else {
      slot->data.emplace<std::string>(text, length);
    }
    return true;
  }

  bool StartObject() { return open<Object>(); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (unicode_escapes_ && has_encoded_surrogate(text, length)) return fail(Stop::kBadSurrogate);
    Value* object = open_[depth_ - 1];
    if (!object) return true;  // inside a container that is kept as its kind only
    key_role_ = member_role(roles_[depth_ - 1], std::string_view(text, length));
    if (key_role_ == ValueRole::kDrop) return true;
    std::get<Object>(object->data)
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(text, length),
                      std::forward_as_tuple());
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open<Array>(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // The role of the next value: the root's, an array element's, or that of the open object's
  // last key.
  ValueRole next_role() const {
    if (depth_ == 0) return root_role_;
    if (!open_[depth_ - 1]) return ValueRole::kDrop;
    if (std::holds_alternative<Array>(open_[depth_ - 1]->data)) {
      return element_role(roles_[depth_ - 1]);
    }
    return key_role_;
  }

  // Where the next value goes: the root, a new element of the open array, or the value of the
  // open object's last key; null for a value that is not kept. Containers on the stack never
  // move while they are open, because only their own last element grows.
  Value* next_slot() {
    if (next_role() == ValueRole::kDrop) return nullptr;
    if (depth_ == 0) return &root_;
    Value::Data& container = open_[depth_ - 1]->data;
    if (auto* array = std::get_if<Array>(&container)) return &array->emplace_back();
    return &std::get<Object>(container).back().second;
  }

  template <class T>
  bool set(T value) {
    if (Value* slot = next_slot()) slot->data.emplace<T>(value);
    return true;
  }

  template <class Container>
  bool open() {
    if (depth_ == kMaxDepth) return fail(Stop::kTooDeep);
    const ValueRole role = next_role();
    Value* slot = next_slot();
    bool keeps_contents = false;
    if (slot) {
      // Room for a reply's members up front, rather than growing through 1, 2 and 4.
      if constexpr (std::is_same_v<Container, Object>) {
        keeps_contents = keeps_object_members(role);
        Object& object = slot->data.emplace<Object>();
        if (role == ValueRole::kAny) object.reserve(kObjectMembers);
      } else {
        keeps_contents = keeps_array_elements(role);
        slot->data.emplace<Container>();
      }
    }
    // A container that is not kept, or kept as its kind only, is still counted for the depth.
    roles_[depth_] = role;
    open_[depth_++] = keeps_contents ? slot : nullptr;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool fail(Stop why) {
    stop_ = why;
    return false;
  }

  Value root_;
  ValueRole root_role_;
  const std::shared_ptr<const char>& block_;  // holds the line, when long strings may stay in it
  bool unicode_escapes_;
  ValueRole key_role_ = ValueRole::kAny;  // of the value after the last key
  std::array<Value*, kMaxDepth> open_;    // the open containers, innermost last; null: not kept
  std::array<ValueRole, kMaxDepth> roles_;
  std::size_t depth_ = 0;
  Stop stop_ = Stop::kNone;
};

Error parse_error(const TreeBuilder& builder, const rapidjson::ParseResult& result) {
  std::string message;
  switch (builder.stop()) {
    case TreeBuilder::Stop::kTooDeep:
      message = "arrays and objects nested deeper than 127 levels";
      break;
    case TreeBuilder::Stop::kBadSurrogate:
      message = "unpaired surrogate in a \\u escape";
      break;
    case TreeBuilder::Stop::kNumberTooLarge:
      message = rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig);
      break;
    case TreeBuilder::Stop::kNone:
      message = rapidjson::GetParseError_En(result.Code());
      break;
  }
  message += " at byte ";
  message += std::to_string(result.Offset());
  return Error{std::move(message)};
}

// RapidJSON's SSE2 string scan takes bytes up to 0x19, not 0x1F, for control characters, so a
// raw 0x1A-0x1F in a string got through whenever it fell in a 16-byte block. As 0x01 each is
// refused wherever it stands, with the error the byte-wise scan gives for it.
//
// The same pass tells whether the text may hold a \u escape (a backslash before a 'u'): only such
// an escape can put a surrogate in a decoded string, so without one the strings need not be
// searched for it.
bool ready_for_reader(char* text, std::size_t size) {
  bool unicode_escape = false;
  std::size_t i = 0;
#ifdef RAPIDJSON_SSE2
  const auto expose = [](char* p) {
    if (static_cast<unsigned char>(*p) - 0x1Au <= 0x1Fu - 0x1Au) *p = '\x01';
  };
  // Sixteen bytes per step, read only: such bytes are rare, and a large reply must not be
  // rewritten byte by byte on its way in. Each step also pairs its bytes with the bytes one
  // further on, for escapes, and so needs one byte beyond its block.
  const __m128i first = _mm_set1_epi8(0x1A);
  const __m128i span = _mm_set1_epi8(0x1F - 0x1A);
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i us = _mm_set1_epi8('u');
  __m128i escapes = _mm_setzero_si128();
  for (; i + 17 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i offset = _mm_sub_epi8(bytes, first);
    const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset);
    if (_mm_movemask_epi8(in_range) != 0) {
      for (std::size_t j = i; j != i + 16; ++j) expose(text + j);
    }
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 1));
    escapes = _mm_or_si128(
        escapes, _mm_and_si128(_mm_cmpeq_epi8(bytes, backslashes), _mm_cmpeq_epi8(next, us)));
  }
  unicode_escape |= _mm_movemask_epi8(escapes) != 0;
#endif
  for (; i != size; ++i) {
#ifdef RAPIDJSON_SSE2
    expose(text + i);
#endif
    unicode_escape |= text[i] == '\\' && i + 1 != size && text[i + 1] == 'u';
  }
  return unicode_escape;
}

}  // namespace

Expected<Value> parse_line(std::string_view line) {
  return parse_line(line, nullptr);
}

Expected<Value> parse_line(std::string_view line, Value* partial) {
  return parse_line_as(line, partial, ValueRole::kAny);
}

Expected<Value> parse_line_as(std::string_view line, Value* partial, ValueRole root_role) {
  const std::size_t valid = valid_utf8_prefix(line);
  // A terminated, padded copy for the in-place parse; on bad UTF-8 only the valid prefix is
  // parsed, for what *partial can still tell.
  std::unique_ptr<char[]> copy(new char[valid + 1 + kInPlacePadding]);
  std::memcpy(copy.get(), line.data(), valid);
  copy[valid] = '\0';
  Expected<Value> parsed = parse_line_in_place(copy.get(), valid, partial, root_role);
  if (valid == line.size()) return parsed;
  if (partial && parsed) *partial = std::move(parsed).value();
  return Error{"invalid UTF-8 at byte " + std::to_string(valid)};
}

Expected<Value> parse_line_in_place(char* text, std::size_t size, Value* partial,
                                    ValueRole root_role, const InPlaceSource& source) {
  const bool unicode_escape = ready_for_reader(text, size);
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::InsituStringStream stream(text);
  TreeBuilder builder(root_role, source.block, unicode_escape);
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    if (partial) *partial = std::move(builder.root());
    return parse_error(builder, result);
  }

  // The reader stops right after the value and has rewritten nothing beyond it; a NUL inside the
  // line ended its input early and counts as trailing text here.
  const std::string_view line(text, size);
  const size_t after = stream.Tell();
  const size_t trailing = line.find_first_not_of(" \t\r\n", after);
  if (trailing != std::string_view::npos) {
    if (partial) *partial = std::move(builder.root());
    return Error{"unexpected text after the JSON value at byte " + std::to_string(trailing)};
  }
  return std::move(builder.root());
}

}  // namespace kelto::protocol

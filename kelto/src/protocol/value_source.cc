#include "protocol/value_source.h"

#include "protocol/utf8.h"

namespace kelto::protocol {

std::optional<Error> ValueSource::read_bool(Node node, bool& out) const {
  const auto* value = std::get_if<bool>(&node->data);
  if (!value) return mismatch(*node, "a boolean");
  out = *value;
  return std::nullopt;
}

std::optional<Error> ValueSource::read_unsigned(Node node, uint64_t max, std::string_view wanted,
                                                uint64_t& out) const {
  if (const auto* value = std::get_if<uint64_t>(&node->data)) {
    if (*value > max) return integer_out_of_range(*value, wanted);
    out = *value;
    return std::nullopt;
  }
  if (const auto* negative = std::get_if<int64_t>(&node->data)) {
    return integer_out_of_range(*negative, wanted);
  }
  return mismatch(*node, wanted);
}

std::optional<Error> ValueSource::read_text(Node node, std::string_view wanted,
                                            std::string& out) const {
  if (const auto* text = std::get_if<std::string>(&node->data)) {
    out = *text;
    return std::nullopt;
  }
  if (const auto* bytes = std::get_if<Bytes>(&node->data)) {
    if (!is_valid_utf8(bytes->data)) {
      return Error{"invalid value: byte array, expected " + std::string(wanted)};
    }
    out = bytes->data;
    return std::nullopt;
  }
  return mismatch(*node, wanted);
}

std::optional<Error> ValueSource::read_string(Node node, std::string& out) const {
  return read_text(node, "a string", out);
}

std::optional<Error> ValueSource::read_tag(Node node, std::string& out) const {
  return read_text(node, "variant identifier", out);
}

std::optional<Error> ValueSource::read_string_map(Node node, StringMap& out) const {
  const auto* members = std::get_if<Object>(&node->data);
  if (!members) return mismatch(*node, "a map");
  out.reserve(members->size());
  std::string text;
  for (const auto& [key, value] : *members) {
    if (auto error = read_string(&value, text)) return error;
    // A key given twice keeps its last value, as a map insertion would.
    out.insert_or_assign(key, std::move(text));
  }
  return std::nullopt;
}

}  // namespace kelto::protocol

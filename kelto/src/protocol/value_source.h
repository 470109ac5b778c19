// ValueSource: a generic Value tree presented to the command decoder with strict kinds. A bool
// member needs a boolean, an integer member an integer in range, a string member a string or a
// byte string holding valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/messages.h"
#include "protocol/value.h"

namespace kelto::protocol {

class ValueSource {
 public:
  // Nodes point into a tree that outlives the decoding, so a payload met before its tag is held
  // as a node instead of being copied.
  using Node = const Value*;

  template <class F>
  std::optional<Error> for_each_member(Node node, std::string_view wanted, F&& fn) {
    const auto* members = std::get_if<Object>(&node->data);
    if (!members) return mismatch(*node, wanted);
    for (const auto& [key, value] : *members) {
      if (auto error = fn(std::string_view(key), &value)) return error;
    }
    return std::nullopt;
  }

  template <class F>
  std::optional<Error> for_each_item(Node node, F&& fn) {
    const auto* items = std::get_if<Array>(&node->data);
    if (!items) return mismatch(*node, "a sequence");
    for (const auto& item : *items) {
      if (auto error = fn(&item)) return error;
    }
    return std::nullopt;
  }

  bool is_null(Node node) const { return node->is_null(); }
  std::optional<Error> read_bool(Node node, bool& out) const;
  std::optional<Error> read_unsigned(Node node, uint64_t max, std::string_view wanted,
                                     uint64_t& out) const;
  std::optional<Error> read_string(Node node, std::string& out) const;
  std::optional<Error> read_string_map(Node node, StringMap& out) const;
  std::optional<Error> read_tag(Node node, std::string& out) const;
  Expected<Value> capture(Node node) const { return *node; }

 private:
  static Error mismatch(const Value& value, std::string_view wanted) {
    return invalid_type(value, wanted, NullWording::kOptionValue);
  }
  std::optional<Error> read_text(Node node, std::string_view wanted, std::string& out) const;
};

}  // namespace kelto::protocol

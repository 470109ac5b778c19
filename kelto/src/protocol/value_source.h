// Value trees presented to the record and tagged readers. Values must have the member's exact
// kind: a bool member needs a boolean, an integer member an integer in range, a float member any
// number, a string member a string. Two kinds of tree:
// - a command tree (ValueSource) is read and kept: strings are copied, a byte string holding
//   valid UTF-8 counts as a string, and a null is called "Option value" in messages, as the same
//   decoder calls Python's None;
// - a reply tree (ReplySource) is consumed: strings are moved out, so that a reply's long content
//   exists once, and a null is called "null";
// - a request line's tree (RequestSource), read once by the orchestrator and then let go, is
//   consumed as a reply's is, with the messages of a command tree: a long text reaches its
//   command without a second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/command.h"
#include "protocol/expected.h"
#include "protocol/messages.h"
#include "protocol/value.h"

namespace kelto::protocol {

enum class TreeKind { kCommand, kReply, kRequest };

template <TreeKind Kind>
class TreeSource {
 public:
  static constexpr bool kConsumes = Kind != TreeKind::kCommand;
  // Nodes point into a tree that outlives the reading, so a payload met before its tag is held
  // as a node instead of being copied.
  using Node = std::conditional_t<kConsumes, Value*, const Value*>;

  template <class F>
  std::optional<Error> for_each_member(Node node, std::string_view wanted, F&& fn) {
    auto* members = std::get_if<Object>(&node->data);
    if (!members) return mismatch(*node, wanted);
    for (auto& [key, value] : *members) {
      if (auto error = fn(std::string_view(key), &value)) return error;
    }
    return std::nullopt;
  }

  template <class F>
  std::optional<Error> for_each_item(Node node, F&& fn) {
    auto* items = std::get_if<Array>(&node->data);
    if (!items) return mismatch(*node, "a sequence");
    for (auto& item : *items) {
      if (auto error = fn(&item)) return error;
    }
    return std::nullopt;
  }

  // How many items for_each_item will offer, to reserve room for them.
  std::size_t item_count(Node node) const {
    const auto* items = std::get_if<Array>(&node->data);
    return items ? items->size() : 0;
  }

  bool is_null(Node node) const { return node->is_null(); }
  std::optional<Error> read_bool(Node node, bool& out) const;
  // wanted names the member's type ("u32"); the value must lie within [min, max].
  std::optional<Error> read_unsigned(Node node, uint64_t max, std::string_view wanted,
                                     uint64_t& out) const;
  std::optional<Error> read_signed(Node node, int64_t min, int64_t max, std::string_view wanted,
                                   int64_t& out) const;
  std::optional<Error> read_float(Node node, float& out) const;
  // A string, `wanted` naming what was expected otherwise.
  std::optional<Error> read_text(Node node, std::string_view wanted, std::string& out) const;
  std::optional<Error> read_string(Node node, std::string& out) const {
    return read_text(node, "a string", out);
  }
  // The same for a member that may share a long string's block instead of copying it.
  std::optional<Error> read_string(Node node, Text& out) const;
  std::optional<Error> read_string_map(Node node, StringMap& out) const;
  // The variant name given as `type`; always copied, so that a failed try leaves the tree whole.
  std::optional<Error> read_tag(Node node, std::string& out) const;

 private:
  static Error mismatch(const Value& value, std::string_view wanted) {
    return invalid_type(value, wanted,
                        Kind == TreeKind::kReply ? NullWording::kNull : NullWording::kOptionValue);
  }
  using String = std::conditional_t<kConsumes, std::string, const std::string>;
  // The node's text, or nullptr with `error` set.
  String* text_of(Node node, std::string_view wanted, std::optional<Error>& error) const;
};

using ValueSource = TreeSource<TreeKind::kCommand>;
using ReplySource = TreeSource<TreeKind::kReply>;
using RequestSource = TreeSource<TreeKind::kRequest>;

extern template class TreeSource<TreeKind::kCommand>;
extern template class TreeSource<TreeKind::kReply>;
extern template class TreeSource<TreeKind::kRequest>;

}  // namespace kelto::protocol

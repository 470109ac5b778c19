#include "protocol/request_shape.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/command_fields.h"

namespace kelto::protocol {
namespace {

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// A payload member's role follows from its type: nested commands, a map of strings, or a
// scalar.
template <class T>
constexpr ValueRole role_of_type() {
  using Member = typename Unwrapped<T>::type;
  if constexpr (std::is_same_v<Member, std::vector<SkillCommand>>) return ValueRole::kCommandList;
  if constexpr (std::is_same_v<Member, StringMap>) return ValueRole::kAny;
  return ValueRole::kScalar;
}

using PayloadMembers = std::vector<std::pair<std::string_view, ValueRole>>;

template <class Record, class T>
void add_member(PayloadMembers& members, const Field<Record, T>& field) {
  members.emplace_back(field.name, role_of_type<T>());
}

template <class Command>
void add_payload_members(PayloadMembers& members) {
  using Payload = std::remove_cvref_t<decltype(payload_of(std::declval<Command&>()))>;
  std::apply([&members](const auto&... field) { (add_member(members, field), ...); },
             RecordFields<Payload>::kList);
}

// Every payload member of every command, by name; the member tables are the one list of them.
const PayloadMembers& payload_members() {
  static const PayloadMembers members = [] {
    PayloadMembers all;
    [&all]<std::size_t... I>(std::index_sequence<I...>) {
      (add_payload_members<std::variant_alternative_t<I, SkillCommand::Variant>>(all), ...);
    }
    (std::make_index_sequence<kCommandVariantCount>{});
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return members;
}

}  // namespace

ValueRole member_role(ValueRole parent, std::string_view key) {
  switch (parent) {
    case ValueRole::kAny:
      return ValueRole::kAny;
    case ValueRole::kRequest:
      if (key == "payload") return ValueRole::kPayload;
      if (key == "req_id" || key == "progress_token" || key == "type") return ValueRole::kScalar;
      return ValueRole::kDrop;
    case ValueRole::kPayload: {
      const PayloadMembers& members = payload_members();
      auto found = std::lower_bound(
          members.begin(), members.end(), key,
          [](const auto& member, std::string_view name) { return member.first < name; });
      if (found != members.end() && found->first == key) return found->second;
      return ValueRole::kDrop;
    }
    default:
      return ValueRole::kDrop;
  }
}

ValueRole element_role(ValueRole parent) {
  if (parent == ValueRole::kAny) return ValueRole::kAny;
  if (parent == ValueRole::kCommandList) return ValueRole::kRequest;
  return ValueRole::kDrop;
}

bool keeps_object_members(ValueRole role) {
  return role == ValueRole::kAny || role == ValueRole::kRequest || role == ValueRole::kPayload;
}

bool keeps_array_elements(ValueRole role) {
  return role == ValueRole::kAny || role == ValueRole::kCommandList;
}

}  // namespace kelto::protocol

// Methods whose parameters are a command record's members in wire order: the parameter list and
// the binding both come from the record's member table. A required member is a required
// parameter, an optional one defaults to None (which means not given), and a defaulted one
// defaults to the record's own default.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "arguments.h"
#include "protocol/command_fields.h"

namespace kelto::python {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The default of a member as a text signature shows it. Signatures are built at compile time,
// where a defaulted member of another kind fails to compile.
template <class Record, class Field>
constexpr const char* default_text(const Field& field) {
  using T = std::remove_cvref_t<decltype(Record{}.*field.member)>;
  switch (field.presence) {
    case protocol::Presence::kRequired:
      return nullptr;
    case protocol::Presence::kDefaulted:
      if constexpr (std::is_same_v<T, bool>) {
        return Record{}.*field.member ? "True" : "False";
      } else {
        throw "only a bool member's default has a text";
      }
    default:
      return "None";
  }
}

template <class Record>
constexpr Signature record_signature(std::string_view function) {
  Signature signature{function, {}};
  protocol::for_each_field<Record>([&](const auto& field) {
    // Member names are string literals, so their text ends in a NUL.
    signature.add({field.name.data(), default_text<Record>(field)});
  });
  return signature;
}

// A parameter that is one of a record's members, with the method's own default where it differs
// from the record's (nullptr: the method requires it).
struct MemberParameter {
  std::string_view member;
  std::optional<const char*> default_text = std::nullopt;  // unset: the record's
};

// Parameters named after a record's members, in the method's own order; building the signature
// fails to compile when one names no member.
template <class Record>
constexpr Signature members_signature(std::string_view function,
                                      std::initializer_list<MemberParameter> members) {
  Signature signature{function, {}};
  for (const MemberParameter& parameter : members) {
    bool found = false;
    protocol::for_each_field<Record>([&](const auto& field) {
      if (field.name != parameter.member) return;
      found = true;
      signature.add(
          {field.name.data(), parameter.default_text.value_or(default_text<Record>(field))});
    });
    if (!found) throw "a parameter names no member of the record";
  }
  return signature;
}

// Binds the first kFieldCount<Record> arguments to the record's members; false with a Python
// error set when one does not convert.
template <class Record>
bool bind_record(const BoundArguments& in, Record& record) {
  std::size_t index = 0;
  bool bound = true;
  protocol::for_each_field<Record>([&](const auto& field) {
    auto& member = record.*field.member;
    if (!bound) return;
    if constexpr (kIsOptional<std::remove_cvref_t<decltype(member)>>) {
      bound = in.optional(index, member);
    } else if (field.presence == protocol::Presence::kDefaulted) {
      bound = in.with_default(index, member);
    } else {
      bound = in.required(index, member);
    }
    ++index;
  });
  return bound;
}

// The command of a method whose arguments are exactly the record's members.
template <class Record>
std::optional<protocol::SkillCommand> record_command(const BoundArguments& in) {
  Record record;
  if (!bind_record(in, record)) return std::nullopt;
  return record;
}

}  // namespace kelto::python

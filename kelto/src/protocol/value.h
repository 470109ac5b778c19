// A generic value tree: what a JSON line, or a payload met before its tag, is held as until a
// record claims its members. Objects keep their members in order, duplicates included, so that
// the record decoders can report a member given twice.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/text.h"

namespace kelto::protocol {

struct Value;
struct Member;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Value {
  // Integers keep the sign they were read with: a negative one is int64_t, any other uint64_t.
  // SharedText is a long string of a reply parsed in a shared block; every other string is a
  // std::string.
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                            Array, Object, SharedText>;
  Data data;

  bool is_null() const { return data.index() == 0; }
  bool operator==(const Value&) const = default;
};

// One member of an object, its name first. Not a std::pair: clang cannot instantiate
// std::pair<std::string, Value> from inside Value's own checks with libstdc++.
struct Member {
  Member() = default;
  Member(std::string name, Value value) : first(std::move(name)), second(std::move(value)) {}
  // Builds both in place, as std::pair does.
  template <class... NameArgs, class... ValueArgs>
  Member(std::piecewise_construct_t, std::tuple<NameArgs...> name, std::tuple<ValueArgs...> value)
      : first(std::make_from_tuple<std::string>(std::move(name))),
        second(std::make_from_tuple<Value>(std::move(value))) {}
  std::string first;
  Value second;
  bool operator==(const Member&) const = default;
};

}  // namespace kelto::protocol

// A generic value tree: what a JSON line, or a payload met before its tag, is held as until a
// record claims its members. Objects keep their members in order, duplicates included, so that
// the record decoders can report a member given twice.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelto::protocol {

struct Value;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  // Integers keep the sign they were read with: a negative one is int64_t, any other uint64_t.
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
                            Array, Object>;
  Data data;

  bool is_null() const { return data.index() == 0; }
  bool operator==(const Value&) const = default;
};

}  // namespace kelto::protocol

// Writing records as compact JSON by walking their member tables: required and defaulted members
// always, optional members only when present, nullable members as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/command.h"
#include "protocol/encode.h"
#include "protocol/fields.h"
#include "protocol/json_numbers.h"
#include "protocol/result.h"

namespace kelto::protocol {

inline void append_value(bool value, std::string& out) {
  append_bool(value, out);
}
inline void append_value(uint16_t value, std::string& out) {
  append_integer(value, out);
}
inline void append_value(uint32_t value, std::string& out) {
  append_integer(value, out);
}
inline void append_value(uint64_t value, std::string& out) {
  append_integer(value, out);
}
inline void append_value(int32_t value, std::string& out) {
  append_integer(value, out);
}
inline void append_value(float value, std::string& out) {
  append_float(value, out);
}
inline void append_value(const std::string& value, std::string& out) {
  append_json_string(value, out);
}
inline void append_value(CommandStatus status, std::string& out) {
  out += status == CommandStatus::Success ? "\"success\"" : "\"error\"";
}

// Ends an object whose members were each written with a trailing comma.
inline void close_object(std::string& out) {
  if (out.back() == ',') {
    out.back() = '}';
  } else {
    out += '}';
  }
}

// A JSON object of string members, in the map's own iteration order.
inline void append_value(const StringMap& map, std::string& out) {
  out += '{';
  for (const auto& [key, value] : map) {
    append_json_string(key, out);
    out += ':';
    append_json_string(value, out);
    out += ',';
  }
  close_object(out);
}

inline void append_value(const std::vector<StringMap>& maps, std::string& out) {
  out += '[';
  for (const auto& map : maps) {
    append_value(map, out);
    out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += ']';
}

// Each element as {"type":...,"payload":...}, recursively for nested batches.
inline void append_value(const std::vector<SkillCommand>& commands, std::string& out) {
  out += '[';
  for (const auto& command : commands) {
    append_command(command, out);
    out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += ']';
}

template <class Record>
void append_record(const Record& record, std::string& out);

template <class Record>
void append_value(const std::vector<Record>& records, std::string& out) {
  out += '[';
  for (const auto& record : records) {
    append_record(record, out);
    out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += ']';
}

// The record's members, each followed by a comma; close_object() ends the object.
template <class Record>
void append_members(const Record& record, std::string& out) {
  for_each_field<Record>([&](const auto& field) {
    const auto& value = record.*field.member;
    auto append_name = [&] {
      out += '"';
      out += field.name;
      out += "\":";
    };
    if constexpr (requires { value.has_value(); }) {
      if (value) {
        append_name();
        append_value(*value, out);
        out += ',';
      } else if (field.presence == Presence::kNullable) {
        append_name();
        out += "null,";
      }
    } else {
      append_name();
      append_value(value, out);
      out += ',';
    }
  });
}

template <class Record>
void append_record(const Record& record, std::string& out) {
  out += '{';
  append_members(record, out);
  close_object(out);
}

}  // namespace kelto::protocol

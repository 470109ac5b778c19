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
template <IntegerMember Integer>
void append_value(Integer value, std::string& out) {
  append_integer(value, out);
}
inline void append_value(float value, std::string& out) {
  append_float(value, out);
}
inline void append_value(const std::string& value, std::string& out) {
  append_json_string(value, out);
}
inline void append_value(const Text& value, std::string& out) {
  append_json_string(value.view(), out);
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

// An envelope's "req_id" member with its trailing comma, when there is one.
inline void append_req_id(const std::optional<uint64_t>& req_id, std::string& out) {
  if (!req_id) return;
  out += "\"req_id\":";
  append_integer(*req_id, out);
  out += ',';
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

// Each element as {"type":...,"payload":...}, recursively for nested batches.
inline void append_value(const SkillCommand& command, std::string& out) {
  append_command(command, out);
}

template <HasFields Record>
void append_value(const Record& record, std::string& out);

template <class T>
void append_value(const std::vector<T>& items, std::string& out) {
  out += '[';
  for (const auto& item : items) {
    append_value(item, out);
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

template <HasFields Record>
void append_value(const Record& record, std::string& out) {
  append_record(record, out);
}

}  // namespace kelto::protocol

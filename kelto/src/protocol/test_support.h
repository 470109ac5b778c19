// Test helpers: records print as their JSON text in failure messages, and a line that must parse
// is parsed in one call.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "protocol/command.h"
#include "protocol/encode.h"
#include "protocol/json_line.h"
#include "protocol/response_encode.h"
#include "protocol/result.h"
#include "protocol/value.h"

namespace kelto::protocol {

inline void PrintTo(const SkillCommand& command, std::ostream* os) {
  std::string text;
  append_command(command, text);
  *os << text;
}

inline void PrintTo(const CommandResult& result, std::ostream* os) {
  std::string text;
  append_response(Response{std::nullopt, result}, text);
  *os << text;
}

inline void PrintTo(const Event& event, std::ostream* os) {
  std::string text;
  append_event(event, text);
  *os << text;
}

// The tree of a line that the test expects to be valid JSON.
inline Value parsed(std::string_view line) {
  Expected<Value> value = parse_line(line);
  EXPECT_TRUE(value.ok()) << line << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? std::move(value).value() : Value{};
}

}  // namespace kelto::protocol

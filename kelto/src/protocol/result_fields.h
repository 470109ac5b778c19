// The member tables of replies and events, in wire order, shared by their decoders and encoders.
#pragma once

#include <string_view>
#include <tuple>

#include "protocol/fields.h"
#include "protocol/result.h"

namespace kelto::protocol {

// Ties JSON keys to the members of four reply and event records, so that reading code can be
// generic. RecordTaker looks up each incoming key in kList, marks that field as seen, and hands
// the value to the take_value overload for the member's type. Once the object ends, its finish()
// checks the required fields. A key without an entry is skipped with no error, so a member left
// out of its table is silently never filled by that reader.
template <>
struct RecordFields<CommandResult> {
  static constexpr std::string_view kWanted = "struct CommandResult";
  static constexpr auto kList = std::tuple{
      required_field("status", &CommandResult::status),
      defaulted_field("duration_ms", &CommandResult::duration_ms),
      optional_field("spawn_ms", &CommandResult::spawn_ms),
      optional_field("ready_ms", &CommandResult::ready_ms),
      optional_field("id", &CommandResult::id),
      optional_field("content", &CommandResult::content),
      optional_field("error", &CommandResult::error),
      optional_field("sub_results", &CommandResult::sub_results),
      optional_field("version", &CommandResult::version),
      optional_field("running", &CommandResult::running),
      optional_field("exit_code", &CommandResult::exit_code),
      optional_field("matches", &CommandResult::matches),
      optional_field("summary", &CommandResult::summary),
      optional_field("extracted", &CommandResult::extracted),
      optional_field("mem_usage_mb", &CommandResult::mem_usage_mb),
      optional_field("handle_count", &CommandResult::handle_count),
      optional_field("stall_index", &CommandResult::stall_index),
      optional_field("active_terminals", &CommandResult::active_terminals),
      optional_field("pool_size", &CommandResult::pool_size),
      optional_field("max_terminals", &CommandResult::max_terminals),
      optional_field("max_mem_mb", &CommandResult::max_mem_mb),
  };
};

template <>
struct RecordFields<MatchEntry> {
  // take_record puts this text in its error when the value is not an object, for instance a bare
  // number as an element of a list of entries.
  static constexpr std::string_view kWanted = "struct MatchEntry";
  static constexpr auto kList = std::tuple{
      required_field("id", &MatchEntry::id),
      required_field("matched", &MatchEntry::matched),
      required_field("certain", &MatchEntry::certain),
  };
};

template <>
struct RecordFields<Progress> {
  // There is no kWanted here, so take_record cannot be instantiated for this record: it names that
  // constant in its error for a non-object value.
  static constexpr auto kList = std::tuple{
      nullable_field("req_id", &Progress::req_id),
      nullable_field("token", &Progress::token),
      required_field("percentage", &Progress::percentage),
      required_field("msg", &Progress::msg),
  };
};

template <>
struct RecordFields<TerminalOutput> {
  static constexpr auto kList = std::tuple{
      required_field("id", &TerminalOutput::id),
      required_field("content", &TerminalOutput::content),
  };
};

}  // namespace kelto::protocol

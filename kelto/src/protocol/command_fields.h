// The member table of every command payload, in wire order, shared by the encoder and the
// decoder. Spawn and Batch carry their payload records, SpawnArgs and BatchArgs; every other
// variant is its own payload record.
#pragma once

#include <string_view>
#include <tuple>
#include <variant>

#include "protocol/command.h"
#include "protocol/fields.h"

namespace kelto::protocol {

// Unwraps the record so that its members stand directly under "payload", with no "args" level on
// the wire. This overload gives write access for filling the record in.
inline SpawnArgs& payload_of(Spawn& spawn) {
  return spawn.args;
}
// The encoder visits a const command and so needs this overload.
inline const SpawnArgs& payload_of(const Spawn& spawn) {
  return spawn.args;
}
// As for Spawn: `commands` and its neighbours are members of the payload itself.
inline BatchArgs& payload_of(Batch& batch) {
  return batch.args;
}
inline const BatchArgs& payload_of(const Batch& batch) {
  return batch.args;
}

// Taken from the variant, so it follows when an alternative is added; a new alternative also needs
// a member table below.
inline constexpr std::size_t kCommandVariantCount = std::variant_size_v<SkillCommand::Variant>;

// Each entry ties a wire name to a member pointer. The member's type decides which values are
// accepted, so changing a field's type changes the protocol.
template <>
struct RecordFields<Hello> {
  static constexpr auto kList =
      std::tuple{required_field("client_version", &Hello::client_version)};
};

// Keyed by SpawnArgs and not by Spawn, because that is the type payload_of returns.
template <>
struct RecordFields<SpawnArgs> {
  // Ends the message for a payload of the wrong kind: `invalid type: string "x", expected struct
  // SpawnArgs`. A record without it is described by its variant, as in `struct variant
  // SkillCommand::ScreenRead`.
  static constexpr std::string_view kWanted = "struct SpawnArgs";
  // Only `title` must be given. The widths come from the members: `cols` takes 65535 but refuses
  // 65536.
  static constexpr auto kList = std::tuple{
      required_field("title", &SpawnArgs::title),
      optional_field("command", &SpawnArgs::command),
      optional_field("timeout_ms", &SpawnArgs::timeout_ms),
      optional_field("max_lines", &SpawnArgs::max_lines),
      optional_field("visible", &SpawnArgs::visible),
      optional_field("cols", &SpawnArgs::cols),
      optional_field("rows", &SpawnArgs::rows),
      optional_field("env", &SpawnArgs::env),
      optional_field("wait", &SpawnArgs::wait),
      optional_field("semantic", &SpawnArgs::semantic),
      optional_field("extract_pattern", &SpawnArgs::extract_pattern),
  };
};

template <>
struct RecordFields<ScreenWrite> {
  static constexpr auto kList = std::tuple{
      required_field("id", &ScreenWrite::id),
      required_field("text", &ScreenWrite::text),
  };
};

template <>
struct RecordFields<ScreenRead> {
  // An absent `history` keeps the record's false, but null is an error, unlike for an optional
  // member.
  static constexpr auto kList = std::tuple{
      required_field("id", &ScreenRead::id),
      defaulted_field("history", &ScreenRead::history),
  };
};

template <>
struct RecordFields<ScreenControl> {
  static constexpr auto kList = std::tuple{
      required_field("id", &ScreenControl::id),
      required_field("action", &ScreenControl::action),
  };
};

template <>
struct RecordFields<ScreenClose> {
  // `id` may be left out or null, and both leave it empty. `target` falls back to the initializer
  // in ScreenClose.
  static constexpr auto kList = std::tuple{
      nullable_field("id", &ScreenClose::id),
      defaulted_field("target", &ScreenClose::target),
  };
};

template <>
struct RecordFields<List> {
  static constexpr auto kList = std::tuple{defaulted_field("all", &List::all)};
};

template <>
struct RecordFields<Wait> {
  static constexpr auto kList = std::tuple{required_field("timeout_ms", &Wait::timeout_ms)};
};

template <>
struct RecordFields<WaitUntil> {
  static constexpr auto kList = std::tuple{
      required_field("id", &WaitUntil::id),
      required_field("pattern", &WaitUntil::pattern),
      required_field("timeout_ms", &WaitUntil::timeout_ms),
  };
};

template <>
struct RecordFields<WaitUntilStable> {
  static constexpr auto kList = std::tuple{
      required_field("id", &WaitUntilStable::id),
      required_field("stable_ms", &WaitUntilStable::stable_ms),
      required_field("timeout_ms", &WaitUntilStable::timeout_ms),
  };
};

template <>
struct RecordFields<ScreenDiff> {
  static constexpr auto kList = std::tuple{required_field("id", &ScreenDiff::id)};
};

// `commands` may be an empty list but not absent. Its elements are whole commands with their own
// tag and payload, and each nested Batch adds to the depth that the decoder limits.
template <>
struct RecordFields<BatchArgs> {
  static constexpr std::string_view kWanted = "struct BatchArgs";
  static constexpr auto kList = std::tuple{
      required_field("commands", &BatchArgs::commands),
      optional_field("stop_on_error", &BatchArgs::stop_on_error),
      optional_field("visible", &BatchArgs::visible),
      optional_field("parallel", &BatchArgs::parallel),
  };
};

template <>
struct RecordFields<GetProcessState> {
  static constexpr auto kList = std::tuple{required_field("id", &GetProcessState::id)};
};

template <>
struct RecordFields<MatchAll> {
  static constexpr auto kList = std::tuple{required_field("pattern", &MatchAll::pattern)};
};

template <>
struct RecordFields<Inspect> {
  static constexpr auto kList = std::tuple{defaulted_field("assurance", &Inspect::assurance)};
};

template <>
struct RecordFields<Takeover> {
  static constexpr auto kList = std::tuple{required_field("version", &Takeover::version)};
};

template <>
struct RecordFields<Extract> {
  // Leaving out `id` or `pattern` is an error; leaving out `history` means false.
  static constexpr auto kList = std::tuple{
      required_field("id", &Extract::id),
      required_field("pattern", &Extract::pattern),
      defaulted_field("history", &Extract::history),
  };
};

}  // namespace kelto::protocol

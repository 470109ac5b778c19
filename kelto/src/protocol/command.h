// The command records: SkillCommand, a tagged union of 17 variants, with the payloads SpawnArgs
// and BatchArgs. Plain values that own their strings, lists and maps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kelto::protocol {

using StringMap = std::unordered_map<std::string, std::string>;

// Declared ahead because the types contain each other: a SkillCommand may hold a Batch, whose
// BatchArgs holds SkillCommands. The vector breaks the circle, as it accepts an element type that
// is completed later.
struct SkillCommand;

struct SpawnArgs {
  std::string title;
  // An empty optional keeps "not given" apart from false, 0 or an empty string, so a caller that
  // leaves `visible` out can be told from one that refuses it.
  std::optional<std::string> command;
  std::optional<uint64_t> timeout_ms;
  std::optional<uint32_t> max_lines;
  std::optional<bool> visible;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
  std::optional<StringMap> env;
  std::optional<bool> wait;
  std::optional<bool> semantic;
  std::optional<std::string> extract_pattern;
  bool operator==(const SpawnArgs&) const = default;
};

struct BatchArgs {
  std::vector<SkillCommand> commands;
  std::optional<bool> stop_on_error;
  std::optional<bool> visible;
  std::optional<bool> parallel;
  // Only declared at this point: comparing the vector compares SkillCommands, which are still
  // incomplete here. The definition follows SkillCommand.
  bool operator==(const BatchArgs&) const;
};

// One struct per variant, in declaration order; kName is the tag text on the wire.
struct Hello {
  static constexpr std::string_view kName = "Hello";
  std::string client_version;
  bool operator==(const Hello&) const = default;
};
struct Spawn {
  static constexpr std::string_view kName = "Spawn";
  SpawnArgs args;
  bool operator==(const Spawn&) const = default;
};
struct ScreenWrite {
  static constexpr std::string_view kName = "ScreenWrite";
  uint32_t id = 0;
  std::string text;
  bool operator==(const ScreenWrite&) const = default;
};
struct ScreenRead {
  static constexpr std::string_view kName = "ScreenRead";
  uint32_t id = 0;
  bool history = false;
  bool operator==(const ScreenRead&) const = default;
};
struct ScreenControl {
  static constexpr std::string_view kName = "ScreenControl";
  uint32_t id = 0;
  std::string action;
  bool operator==(const ScreenControl&) const = default;
};
struct ScreenClose {
  static constexpr std::string_view kName = "ScreenClose";
  std::optional<uint32_t> id;
  // The value an omitted `target` keeps: an empty payload decodes to no id and "single".
  std::string target = "single";
  bool operator==(const ScreenClose&) const = default;
};
struct List {
  static constexpr std::string_view kName = "List";
  bool all = false;
  bool operator==(const List&) const = default;
};
struct Wait {
  static constexpr std::string_view kName = "Wait";
  uint64_t timeout_ms = 0;
  bool operator==(const Wait&) const = default;
};
struct WaitUntil {
  static constexpr std::string_view kName = "WaitUntil";
  uint32_t id = 0;
  std::string pattern;
  uint64_t timeout_ms = 0;
  bool operator==(const WaitUntil&) const = default;
};
struct WaitUntilStable {
  static constexpr std::string_view kName = "WaitUntilStable";
  uint32_t id = 0;
  uint64_t stable_ms = 0;
  uint64_t timeout_ms = 0;
  bool operator==(const WaitUntilStable&) const = default;
};
struct ScreenDiff {
  static constexpr std::string_view kName = "ScreenDiff";
  uint32_t id = 0;
  bool operator==(const ScreenDiff&) const = default;
};
struct Batch {
  static constexpr std::string_view kName = "Batch";
  BatchArgs args;
  bool operator==(const Batch&) const = default;
};
struct GetProcessState {
  static constexpr std::string_view kName = "GetProcessState";
  uint32_t id = 0;
  bool operator==(const GetProcessState&) const = default;
};
struct MatchAll {
  static constexpr std::string_view kName = "MatchAll";
  std::string pattern;
  bool operator==(const MatchAll&) const = default;
};
struct Inspect {
  static constexpr std::string_view kName = "Inspect";
  bool assurance = false;
  bool operator==(const Inspect&) const = default;
};
struct Takeover {
  static constexpr std::string_view kName = "Takeover";
  std::string version;
  bool operator==(const Takeover&) const = default;
};
struct Extract {
  static constexpr std::string_view kName = "Extract";
  uint32_t id = 0;
  std::string pattern;
  bool history = false;
  bool operator==(const Extract&) const = default;
};

// One command of any kind. `value` says which variant it is, and the tag text comes from that
// variant's kName, so the two cannot disagree.
struct SkillCommand {
  using Variant = std::variant<Hello, Spawn, ScreenWrite, ScreenRead, ScreenControl, ScreenClose,
                               List, Wait, WaitUntil, WaitUntilStable, ScreenDiff, Batch,
                               GetProcessState, MatchAll, Inspect, Takeover, Extract>;
  Variant value;

  // Implicit on purpose of use: a bare `ScreenRead{.id = 3}` converts to a SkillCommand, which
  // lets batches and comparisons be written without naming the wrapper. T must be something
  // Variant can be built from.
  template <class T>
  SkillCommand(T variant) : value(std::move(variant)) {}
  // The constructor template suppresses the implicit default constructor, and decoding needs an
  // object to fill. Until then it is a Hello with an empty version, which is not a sign of "no
  // command".
  SkillCommand() : value(Hello{}) {}

  // The view points at a static constant, so it stays valid after the command is gone.
  // remove_cvref_t is needed because `v` is a const reference, and a reference type has no kName.
  std::string_view name() const {
    return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::kName; }, value);
  }
  bool operator==(const SkillCommand&) const;
};

// Defaulted here, where both types are complete; inline because several source files include this
// header.
inline bool BatchArgs::operator==(const BatchArgs&) const = default;
inline bool SkillCommand::operator==(const SkillCommand&) const = default;

// The envelope of one request: the command's type and payload stand at its own level.
struct CommandRequest {
  // Empty both when the member is absent and when it is null.
  std::optional<uint64_t> req_id;
  std::optional<std::string> progress_token;
  SkillCommand command;
};

}  // namespace kelto::protocol

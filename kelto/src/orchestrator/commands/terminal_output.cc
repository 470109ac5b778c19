#include "orchestrator/commands/terminal_output.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/commands/replies.h"
#include "orchestrator/commands/terminal_changes.h"
#include "protocol/json_numbers.h"

namespace kelto::orchestrator {

namespace {

// Bounds the work of one request; a client that needs more waits twice.
constexpr size_t kMaxKinds = 16;

struct From {
  Position at;
  bool or_cursor = false;  // '+': the cursor's position, when it is later
};

std::optional<From> parse_from(std::string_view text) {
  From from;
  if (text.ends_with('+')) {
    from.or_cursor = true;
    text.remove_suffix(1);
  }
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), from.at.line) ||
      !parse_number(text.substr(dot + 1), from.at.col)) {
    return std::nullopt;
  }
  return from;
}

// Splits off the field before the next ';'; false when there is none.
bool next_field(std::string_view& rest, std::string_view& field) {
  const size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return false;
  field = rest.substr(0, semicolon);
  rest.remove_prefix(semicolon + 1);
  return true;
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The byte offset of character `col` of the first line of `text`, or of that line's end.
size_t byte_of_column(std::string_view text, uint64_t col) {
  size_t pos = 0;
  for (uint64_t seen = 0; pos < text.size() && text[pos] != '\n'; ++pos) {
    if (is_continuation_byte(text[pos])) continue;
    if (seen++ == col) return pos;
  }
  return pos;
}

// The position of byte offset `end` of `text`, whose first line is line `first_line`.
Position position_of(std::string_view text, uint64_t first_line, size_t end) {
  const std::string_view before = text.substr(0, end);
  const size_t last_break = before.rfind('\n');
  const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  Position at{first_line + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')),
              0};
  for (size_t i = line_start; i < before.size(); ++i) {
    if (!is_continuation_byte(before[i])) ++at.col;
  }
  return at;
}

void append_position(std::string& out, const Position& at) {
  out += '[';
  protocol::append_integer(at.line, out);
  out += ',';
  protocol::append_integer(at.col, out);
  out += ']';
}

// Whether the shell is at its prompt, as far as its marks tell: the last mark is the end of a
// prompt, and the cursor has not left it.
bool at_prompt(const Session& session, const Position& cursor) {
  const auto& marks = session.marks();
  return !marks.empty() && marks.back().mark.kind == 'B' && marks.back().at == cursor;
}

// The marks a wait from `from` looks at, in the order they came: those after `from` (one right
// there is the end of what came before), and every one that came since mark number `since` (a
// command that clears the screen puts its marks above where it started).
// Only the newest marks are walked: older than the first that may count, none does.
template <class Use>
void marks_after(const Session& session, const Position& from, uint64_t since, Use&& use) {
  const auto& marks = session.marks();
  size_t first = marks.size();
  while (first > 0 && (marks[first - 1].latest > from || marks[first - 1].number >= since)) {
    --first;
  }
  for (size_t i = first; i < marks.size(); ++i) {
    const RecordedMark& recorded = marks[i];
    if (recorded.at > from || recorded.number >= since) use(recorded);
  }
}

// The reply of every output action: the text from `from`'s line on and where it stands.
protocol::CommandResult output_result(const Session& session, const Position& from,
                                      uint64_t marks_since, std::optional<std::string> text,
                                      std::optional<Position> match_end) {
  const Screen& screen = session.screen();
  const uint64_t first_kept = screen.first_kept_line();
  const uint64_t line = std::max(from.line, first_kept);
  if (!text) text = screen.text_from(line);
  uint64_t start = 0;
  if (line == from.line) {
    const std::string_view first_line = std::string_view(*text).substr(0, text->find('\n'));
    start = position_of(first_line, 0, byte_of_column(first_line, from.col)).col;
  }
  std::string summary = "{\"from\":";
  append_position(summary, from);
  summary += ",\"line\":";
  protocol::append_integer(line, summary);
  summary += ",\"start\":";
  protocol::append_integer(start, summary);
  summary += ",\"lost\":";
  protocol::append_integer(line - from.line, summary);
  summary += ",\"top\":";
  protocol::append_integer(screen.top_line(), summary);
  const Position cursor = screen.cursor_position();
  summary += ",\"cursor\":";
  append_position(summary, cursor);
  summary += ",\"state\":";
  protocol::append_integer(state_of(session), summary);
  summary += ",\"prompt\":";
  summary += at_prompt(session, cursor) ? "true" : "false";
  if (match_end) {
    summary += ",\"end\":";
    append_position(summary, *match_end);
  }
  summary += ",\"marks\":[";
  bool first = true;
  marks_after(session, from, marks_since, [&](const RecordedMark& recorded) {
    if (!first) summary += ',';
    first = false;
    summary += "[\"";
    summary += recorded.mark.kind;
    summary += "\",";
    protocol::append_integer(recorded.at.line, summary);
    summary += ',';
    protocol::append_integer(recorded.at.col, summary);
    summary += ',';
    if (recorded.mark.exit_code) {
      summary += std::to_string(*recorded.mark.exit_code);
    } else {
      summary += "null";
    }
    summary += ']';
  });
  summary += "],\"wrapped\":[";
  first = true;
  for (const WrappedLine& wrapped : screen.wrapped_from(line)) {
    if (!first) summary += ',';
    first = false;
    summary += '[';
    protocol::append_integer(wrapped.line, summary);
    summary += ',';
    protocol::append_integer(wrapped.blanks, summary);
    summary += ']';
  }
  summary += "]}";
  protocol::CommandResult result;
  result.id = session.id();
  result.content = std::move(*text);
  result.summary = std::move(summary);
  return result;
}

// Looks for a pattern in the text after a position, again only where it may have changed.
class OutputSearch {
 public:
  OutputSearch(Pattern pattern, Position from, bool within_lines)
      : pattern_(std::move(pattern)), from_(from), within_lines_(within_lines) {}

  // Looks again if the screen changed since the last look; true once the pattern matched.
  bool look(const Screen& screen) {
    const uint64_t version = screen.version();
    if (looked_ && version == looked_version_) return false;
    const uint64_t from_line = std::max(from_.line, screen.first_kept_line());
    uint64_t changed_line = from_line;
    if (looked_ && within_lines_) {
      const auto changed = screen.lowest_change_since(looked_version_);
      looked_version_ = version;
      if (!changed) return false;
      changed_line = std::max(changed_line, *changed);
    }
    looked_ = true;
    looked_version_ = version;
    // The line before the first changed one is read too, so that `^` and `\b` see what
    // precedes it, but the match must start on a changed line.
    const uint64_t line = changed_line > from_line ? changed_line - 1 : from_line;
    std::string text = screen.text_from(line);
    size_t start = line == from_.line ? byte_of_column(text, from_.col) : 0;
    if (changed_line > line) {
      const size_t line_break = text.find('\n');
      start = line_break == std::string::npos ? text.size() : line_break + 1;
    }
    const auto end = pattern_.match_end(text, start);
    if (!end) return false;
    end_ = position_of(text, line, *end);
    if (line == from_line) text_ = std::move(text);
    return true;
  }

  const std::optional<Position>& end() const { return end_; }
  // The text from the position's line, when the last look read it.
  std::optional<std::string> take_text() { return std::move(text_); }

 private:
  Pattern pattern_;
  Position from_;
  bool within_lines_;
  bool looked_ = false;
  uint64_t looked_version_ = 0;
  std::optional<Position> end_;
  std::optional<std::string> text_;
};

// Whether marks of `kinds` follow `from` in that order.
bool marks_follow(const Session& session, const Position& from, uint64_t since,
                  std::string_view kinds) {
  size_t matched = 0;
  marks_after(session, from, since, [&](const RecordedMark& recorded) {
    if (matched < kinds.size() && recorded.mark.kind == kinds[matched]) ++matched;
  });
  return matched == kinds.size();
}

// Waits until done() holds, checking at once and after every change of the terminal; fails as
// WaitUntil does: "... before <came>", "timed out after T ms: <missing> on terminal N".
template <class Done>
asio::awaitable<std::optional<std::string>> wait_until(CommandContext& context, Session& session,
                                                       uint64_t timeout_ms, std::string_view came,
                                                       std::string_view missing, Done&& done) {
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    if (done()) co_return std::nullopt;
    if (context.cancelled()) co_return "cancelled";
    if (session.closed()) {
      co_return "terminal " + std::to_string(session.id()) + " was closed while waiting";
    }
    if (!session.running()) co_return program_ended(session) + " before " + std::string(came);
    if (Clock::now() >= deadline) {
      co_return "timed out after " + std::to_string(timeout_ms) + " ms: " + std::string(missing) +
          " on terminal " + std::to_string(session.id());
    }
    co_await context.wait_for_change(session, deadline);
  }
}

protocol::CommandResult failed(const Session& session, const Position& from, uint64_t marks_since,
                               std::string error) {
  protocol::CommandResult result =
      output_result(session, from, marks_since, std::nullopt, std::nullopt);
  result.status = protocol::CommandStatus::Error;
  result.error = std::move(error);
  return result;
}

Position effective_from(const Session& session, const From& from) {
  return from.or_cursor ? std::max(from.at, session.screen().cursor_position()) : from.at;
}

// Splits the text to type off an expect: action's rest: FLAGS `wN` says that N bytes of text
// and a ';' come before the pattern. False when they are not there.
bool take_typed(std::string_view& flags, std::string_view& rest,
                std::optional<std::string_view>& typed) {
  const size_t w = flags.find('w');
  if (w == std::string_view::npos) return true;
  size_t bytes = 0;
  if (!parse_number(flags.substr(w + 1), bytes) || bytes >= rest.size() || rest[bytes] != ';') {
    return false;
  }
  typed = rest.substr(0, bytes);
  rest.remove_prefix(bytes + 1);
  flags = flags.substr(0, w);
  return true;
}

// Types the text of an action once its wait has its start: as a ScreenWrite in a parallel Batch
// beside it would, but without the Batch's second command and its own reply.
asio::awaitable<std::optional<std::string>> type_text(Session& session,
                                                      std::optional<std::string_view> typed) {
  if (!typed) co_return std::nullopt;
  const std::error_code ec = co_await session.write(*typed);
  if (!ec) co_return std::nullopt;
  co_return "cannot write to terminal " + std::to_string(session.id()) + ": " +
      (session.closed() ? std::string("it was closed") : ec.message());
}

}  // namespace

bool is_output_action(std::string_view action) {
  return action.starts_with(kOutputAction) || action.starts_with(kExpectAction) ||
         action.starts_with(kMarksAction);
}

Reply handle_output_action(CommandContext& context, uint32_t id, std::string_view action) {
  std::string_view rest = action.substr(action.find(':') + 1);
  const std::string_view usage = action.starts_with(kOutputAction) ? "output:LINE.COL"
                                 : action.starts_with(kExpectAction)
                                     ? "expect:LINE.COL;TIMEOUT_MS;FLAGS;PATTERN"
                                     : "marks:LINE.COL;TIMEOUT_MS;KINDS[;TEXT]";
  const auto invalid = [&] {
    return error_result("invalid action `" + std::string(action.substr(0, 64)) + "`: expected " +
                        std::string(usage));
  };
  std::string_view from_text = rest;
  uint64_t timeout_ms = 0;
  if (!action.starts_with(kOutputAction)) {
    std::string_view timeout_text;
    if (!next_field(rest, from_text) || !next_field(rest, timeout_text) ||
        !parse_number(timeout_text, timeout_ms)) {
      co_return invalid();
    }
  }
  const auto parsed_from = parse_from(from_text);
  if (!parsed_from) co_return invalid();
  auto session = find_session(context, id);
  if (!session) co_return error_result(no_terminal(id));
  const Position from = effective_from(*session, *parsed_from);
  // A wait also counts the marks that come while it waits, wherever they are.
  const uint64_t marks_since = action.starts_with(kOutputAction)
                                   ? std::numeric_limits<uint64_t>::max()
                                   : session->next_mark_number();

  if (action.starts_with(kOutputAction)) {
    co_return output_result(*session, from, marks_since, std::nullopt, std::nullopt);
  }
  if (action.starts_with(kMarksAction)) {
    std::string_view kinds = rest;
    std::optional<std::string_view> typed;
    if (const size_t semicolon = rest.find(';'); semicolon != std::string_view::npos) {
      kinds = rest.substr(0, semicolon);
      typed = rest.substr(semicolon + 1);
    }
    if (kinds.empty() || kinds.size() > kMaxKinds) co_return invalid();
    if (auto failure = co_await type_text(*session, typed)) co_return error_result(*failure);
    const std::string marks = "the prompt marks `" + std::string(kinds) + "`";
    auto failure =
        co_await wait_until(context, *session, timeout_ms, marks + " came", marks + " did not come",
                            [&] { return marks_follow(*session, from, marks_since, kinds); });
    if (failure) co_return failed(*session, from, marks_since, std::move(*failure));
    co_return output_result(*session, from, marks_since, std::nullopt, std::nullopt);
  }
  std::string_view flags;
  std::optional<std::string_view> typed;
  if (!next_field(rest, flags) || !take_typed(flags, rest, typed)) co_return invalid();
  // Typed whatever becomes of the pattern, as a ScreenWrite beside it in a Batch would be.
  if (auto failure = co_await type_text(*session, typed)) co_return error_result(*failure);
  auto pattern = compile_pattern(rest);
  if (!pattern) co_return error_result(pattern.error());
  OutputSearch search(std::move(pattern.value()), from, flags.find('l') != std::string_view::npos);
  auto failure = co_await wait_until(context, *session, timeout_ms, "the pattern appeared",
                                     "the pattern did not appear in the output",
                                     [&] { return search.look(session->screen()); });
  if (failure) co_return failed(*session, from, marks_since, std::move(*failure));
  co_return output_result(*session, from, marks_since, search.take_text(), search.end());
}

}  // namespace kelto::orchestrator

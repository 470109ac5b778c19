#include "orchestrator/pattern.h"

#include <re2/re2.h>

#include <atomic>
#include <string>
#include <utility>

namespace kelto::orchestrator {
namespace {

RE2::Options pattern_options() {
  RE2::Options options;  // UTF-8 by default
  options.set_log_errors(false);
  return options;
}

// The position after the character at pos, UTF-8 continuation bytes included.
size_t next_character(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

bool is_continuation(std::string_view text, size_t pos) {
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

// A group's value widened to whole characters. Only `\C` (any one byte) can end a group inside a
// character; a part of a character would make the reply invalid UTF-8, which ends the client's
// connection, so the value takes in the rest of the characters it touches.
std::string whole_characters(std::string_view text, const re2::StringPiece& group) {
  size_t start = static_cast<size_t>(group.data() - text.data());
  size_t end = start + group.size();
  while (start > 0 && is_continuation(text, start)) --start;
  while (is_continuation(text, end)) ++end;
  return std::string(text.substr(start, end - start));
}

}  // namespace

struct Pattern::Compiled {
  explicit Compiled(std::string_view pattern)
      : re(re2::StringPiece(pattern.data(), pattern.size()), pattern_options()) {
    for (const auto& [index, name] : re.CapturingGroupNames()) names.emplace_back(index, name);
  }

  RE2 re;
  // Nanoseconds a byte of text took to match, on average over the last matches.
  mutable std::atomic<double> ns_per_byte{1.0 + re.ProgramSize() / 1000.0};
  // Group index and name, by index. A name may belong to several groups ("(?P<n>a)|(?P<n>b)");
  // the leftmost that took part in a match gives its value.
  std::vector<std::pair<int, std::string>> names;
};

Pattern::Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

protocol::Expected<Pattern> Pattern::compile(std::string_view pattern) {
  auto compiled = std::make_shared<const Compiled>(pattern);
  if (!compiled->re.ok()) return protocol::Error{compiled->re.error()};
  return Pattern(std::move(compiled));
}

bool Pattern::may_take_long_to_compile(std::string_view pattern) {
  return pattern.size() > 64 || pattern.find('{') != std::string_view::npos;
}

std::chrono::nanoseconds Pattern::estimated_cost(size_t bytes) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(
      compiled_->ns_per_byte.load(std::memory_order_relaxed) * static_cast<double>(bytes)));
}

void Pattern::measured(size_t bytes, std::chrono::steady_clock::time_point started) const {
  // Short texts tell little: the clock's own cost and the matcher's setup outweigh the bytes.
  if (bytes < 1024) return;
  const double took = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
  const double rate = took / static_cast<double>(bytes);
  const double before = compiled_->ns_per_byte.load(std::memory_order_relaxed);
  compiled_->ns_per_byte.store((before + rate) / 2, std::memory_order_relaxed);
}

bool Pattern::search(std::string_view text) const {
  const auto started = std::chrono::steady_clock::now();
  const bool found = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled_->re);
  measured(text.size(), started);
  return found;
}

std::optional<size_t> Pattern::match_end(std::string_view text, size_t start) const {
  re2::StringPiece match;
  if (start > text.size() || !compiled_->re.Match(re2::StringPiece(text.data(), text.size()), start,
                                                  text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return static_cast<size_t>(match.data() - text.data()) + match.size();
}

// An empty match right where the previous match ended is passed over, so that "a*" over "aab"
// gives "aa" and the empty match after "b", not an extra one between them.
bool Pattern::collect(std::string_view text, size_t max_records,
                      std::vector<protocol::StringMap>& records) const {
  const RE2& re = compiled_->re;
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (start == end) {
      pos = next_character(text, end);
      if (end == previous_end) continue;
    } else {
      pos = end;
    }
    previous_end = end;
    if (records.size() == max_records) return false;
    protocol::StringMap& record = records.emplace_back();
    // By index, and emplace keeps the first value of a name: the leftmost group wins.
    for (const auto& [index, name] : compiled_->names) {
      const re2::StringPiece& group = groups[index];
      if (group.data() != nullptr) record.emplace(name, whole_characters(text, group));
    }
  }
  return true;
}

std::vector<protocol::StringMap> Pattern::extract(std::string_view text) const {
  std::vector<protocol::StringMap> records;
  const auto started = std::chrono::steady_clock::now();
  collect(text, records.max_size(), records);
  measured(text.size(), started);
  return records;
}

protocol::Expected<std::vector<protocol::StringMap>> Pattern::extract(std::string_view text,
                                                                      size_t max_records) const {
  std::vector<protocol::StringMap> records;
  const auto started = std::chrono::steady_clock::now();
  const bool complete = collect(text, max_records, records);
  measured(text.size(), started);
  if (!complete) {
    return protocol::Error{"the pattern matches more than " + std::to_string(max_records) +
                           " times; make it more specific"};
  }
  return records;
}

}  // namespace kelto::orchestrator

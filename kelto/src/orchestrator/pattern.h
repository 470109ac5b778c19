// A regular expression as the orchestrator runs it: RE2 syntax over UTF-8, matched in time linear
// in the text, with named groups written (?P<name>...).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"
#include "protocol/expected.h"

namespace kelto::orchestrator {

class Pattern {
 public:
  // The error text is the regular-expression library's own message.
  static protocol::Expected<Pattern> compile(std::string_view pattern);
  // Whether compiling `pattern` may take long: counted repetitions (`\pL{400}` compiles to a
  // program of half a million instructions) and long patterns.
  static bool may_take_long_to_compile(std::string_view pattern);

  // What matching over `bytes` of text is likely to take: from what this pattern's matches took
  // so far, or before any from the size of its program. Matches of any thread count.
  std::chrono::nanoseconds estimated_cost(size_t bytes) const;
  // Patterns compiled once and copied are the same pattern.
  bool same_as(const Pattern& other) const { return compiled_ == other.compiled_; }

  // Whether the pattern matches anywhere in text.
  bool search(std::string_view text) const;
  // Where the leftmost match that starts at `start` or later ends, as an offset into text; the
  // text before `start` still counts for `^`, `\b` and the like.
  std::optional<size_t> match_end(std::string_view text, size_t start) const;

  // Every non-overlapping match, left to right, as a map of the named groups that took part in it
  // (a group that did not take part is left out; a pattern without named groups gives empty maps).
  std::vector<protocol::StringMap> extract(std::string_view text) const;
  // The same, refused with an error when there are more than max_records matches, so that a
  // pattern matching almost everywhere cannot build a reply out of all proportion.
  protocol::Expected<std::vector<protocol::StringMap>> extract(std::string_view text,
                                                               size_t max_records) const;

 private:
  struct Compiled;
  explicit Pattern(std::shared_ptr<const Compiled> compiled);

  // Keeps what matching over `bytes` took, for estimated_cost().
  void measured(size_t bytes, std::chrono::steady_clock::time_point started) const;

  // Appends a record per match; false, with max_records records kept, when there are more.
  bool collect(std::string_view text, size_t max_records,
               std::vector<protocol::StringMap>& records) const;

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace kelto::orchestrator

/*
 * Turns two successive looks at a terminal screen into a short text: size and mode notes, then
 * lines that scrolled off, then rows that differ. Each call compares against the state stored by
 * the previous one and then overwrites it, so a diff can be taken only once.
 */
#include "orchestrator/screen/diff.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "orchestrator/screen/text.h"

namespace kelto::orchestrator {

std::string LastLook::take_diff(const ScreenView& now, std::vector<std::string> rows) {
  std::string out;
  if (now.cols != cols_ || now.rows != rows_count_) {
    out += "(screen resized to ";
    append_number(out, now.cols);
    out += 'x';
    append_number(out, now.rows);
    out += ")\n";
  }
  if (now.alternate != alternate_) {
    out += now.alternate ? "(alternate screen on)\n" : "(alternate screen off)\n";
  }
  // Rows are compared with the previous rows moved up by what scrolled off. Lines handed back
  // to the screen by a resize make the count go down; then rows are compared in place.
  const uint64_t shift = now.scrolled_total > scrolled_ ? now.scrolled_total - scrolled_ : 0;
  if (shift > 0) {
    // Position of the scrollback's first line; its size must not exceed the total. With 10 seen,
    // 50 in total and 30 kept, this is 20: 10 lines are reported lost and 20 to 49 printed.
    const uint64_t oldest_kept = now.scrolled_total - now.scrollback.size();
    const uint64_t first = std::max(scrolled_, oldest_kept);
    if (first > scrolled_) {
      out += '(';
      append_number(out, first - scrolled_);
      out += " more lines scrolled off and were not kept)\n";
    }
    for (uint64_t line = first; line < now.scrolled_total; ++line) {
      out += "+ ";
      out += now.scrollback[line - oldest_kept].text;
      out += '\n';
    }
  }
  for (size_t row = 0; row < rows.size(); ++row) {
    const uint64_t before = row + shift;
    // Past the old rows the comparison is with empty text, so blank new rows print nothing.
    const std::string_view previous =
        before < rows_.size() ? std::string_view(rows_[before]) : std::string_view();
    if (rows[row] == previous) continue;
    append_number(out, row + 1);
    out += "| ";
    out += rows[row];
    out += '\n';
  }

  // Must follow the comparison, which reads the old values.
  rows_ = std::move(rows);
  scrolled_ = now.scrolled_total;
  cols_ = now.cols;
  rows_count_ = now.rows;
  alternate_ = now.alternate;
  version_ = now.version;
  if (out.empty()) return "(no change)";
  // Every piece ends in a newline; the last is dropped.
  out.pop_back();
  return out;
}

size_t LastLook::memory_bytes() const {
  size_t bytes = rows_.capacity() * sizeof(std::string);
  for (const std::string& row : rows_) bytes += row.capacity();
  return bytes;
}

}  // namespace kelto::orchestrator

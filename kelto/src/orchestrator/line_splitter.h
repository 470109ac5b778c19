// Splits the byte stream of a connection into request lines, with a cap on a line's size. Whole
// lines inside one read are handed on without a copy; only a line split across reads is gathered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::orchestrator {

class LineSplitter {
 public:
  // `spare_bytes`: room kept after a gathered line, so that it can be handed on with that much
  // appended (a parser's padding) without being copied.
  explicit LineSplitter(size_t max_line_bytes, size_t spare_bytes = 0)
      : max_line_bytes_(max_line_bytes), spare_bytes_(spare_bytes) {}

  // Feeds received bytes. `on_line(std::string_view)` gets each complete line without its line
  // feed. `on_too_long(std::string_view head)` is called once for a line longer than the cap, as
  // soon as that is known, with the line's first bytes; the rest of that line is skipped.
  template <class OnLine, class OnTooLong>
  void feed(std::string_view bytes, OnLine&& on_line, OnTooLong&& on_too_long);

  // The end of the stream: a last line without a line feed, if any, is complete now.
  template <class OnLine>
  void finish(OnLine&& on_line);

  // How many bytes of a line's start on_too_long gets at most.
  static constexpr size_t kHeadBytes = 64;

  // The line on_line was given, as a string of its own: when it was gathered across reads, the
  // splitter's buffer itself (with its spare room), which the splitter then lets go; otherwise
  // a copy. Only inside on_line.
  std::string take_line(std::string_view line);

  // The bytes the splitter holds for a line not complete yet.
  size_t held_bytes() const { return partial_.capacity(); }

 private:
  void release_if_large();
  void gather(std::string_view bytes);

  size_t max_line_bytes_;
  size_t spare_bytes_;
  std::string partial_;    // the start of a line whose line feed has not come yet
  bool skipping_ = false;  // inside a line that was too long, until its line feed
};

template <class OnLine, class OnTooLong>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line, OnTooLong&& on_too_long) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (skipping_) {
      if (end == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(end + 1);
      continue;
    }
    if (end == std::string_view::npos) {
      if (partial_.size() + bytes.size() > max_line_bytes_) {
        std::string head = partial_.substr(0, kHeadBytes);
        head.append(bytes.substr(0, kHeadBytes - head.size()));
        partial_.clear();
        release_if_large();
        skipping_ = true;
        on_too_long(std::string_view(head));
        return;
      }
      gather(bytes);
      return;
    }
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!partial_.empty()) {
      gather(line);
      line = partial_;
    }
    if (line.size() > max_line_bytes_) {
      on_too_long(line.substr(0, kHeadBytes));
    } else {
      on_line(line);
    }
    partial_.clear();
    release_if_large();
  }
}

template <class OnLine>
void LineSplitter::finish(OnLine&& on_line) {
  if (!skipping_ && !partial_.empty()) on_line(std::string_view(partial_));
  partial_.clear();
  skipping_ = false;
  release_if_large();
}

}  // namespace kelto::orchestrator

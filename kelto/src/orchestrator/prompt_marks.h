// Finds the prompt marks a shell with shell integration writes into its output:
//
//   ESC ] 133 ; A ST      a prompt starts
//   ESC ] 133 ; B ST      the prompt ends and the command line starts
//   ESC ] 133 ; C ST      the command's output starts
//   ESC ] 133 ; D [; N] ST  the command ended, with exit code N
//
// ST is BEL or ESC \. Further `;key=value` parameters are allowed and skipped. Besides these, the
// first line feed after a B is reported as kind 'c': the end of the echoed command line, where a
// shell that cannot write C (a POSIX sh) starts its output. The scanner keeps its state between
// chunks, so a mark split across reads at any byte is found in the chunk where it ends. It only
// reads: the bytes still go to the emulator, which ignores these sequences.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::orchestrator {

struct PromptMark {
  char kind = 0;                     // 'A', 'B', 'C', 'D' or 'c'
  std::optional<int32_t> exit_code;  // D only, when it carries one
  bool operator==(const PromptMark&) const = default;
};

class PromptMarkScanner {
 public:
  // Calls found(size_t end, const PromptMark&) for each mark that ends in `bytes`, in order;
  // `end` is the offset just after the mark's last byte (after its terminator, or after the line
  // feed for 'c').
  template <class Found>
  void scan(std::string_view bytes, Found&& found);

 private:
  // Advances over bytes[pos..]; returns the offset after a completed mark, with the mark in
  // `mark`, or bytes.size() when the chunk ends first.
  size_t step(std::string_view bytes, size_t pos, PromptMark& mark);

  // Appends to the OSC collected so far, or gives up on it once it is too long to be a mark.
  void collect(const char* from, size_t size);
  // Ends the OSC; true, with `mark` set, when it was a mark.
  bool end_osc(PromptMark& mark);

  // The longest mark with parameters is far shorter; anything longer is skipped, not kept.
  static constexpr size_t kOscMax = 128;

  enum class State : uint8_t { text, escape, osc, osc_escape };
  State state_ = State::text;
  bool after_prompt_ = false;  // a B was seen, its line feed not yet
  bool osc_too_long_ = false;  // not a mark: skipped to its end
  uint8_t osc_size_ = 0;       // bytes of osc_ in use
  static_assert(kOscMax <= UINT8_MAX);
  std::array<char, kOscMax> osc_{};  // the OSC's bytes so far (only while it may still be a mark)
};

template <class Found>
void PromptMarkScanner::scan(std::string_view bytes, Found&& found) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    PromptMark mark;
    pos = step(bytes, pos, mark);
    if (mark.kind != 0) found(pos, mark);
  }
}

}  // namespace kelto::orchestrator

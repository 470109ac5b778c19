// The few modes that decide where text lands (autowrap, insert, newline, origin, scroll region,
// margins, character sets), followed from the escape sequences as the emulator ends them, so
// that the screen can tell when a run of printable ASCII, CR and LF has a fully predictable
// effect (the plain-output shortcut). Deliberately conservative: a sequence that could change
// those modes in a way it does not follow marks them unknown until a full reset (ESC c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelto::orchestrator {

class TextModes {
 public:
  // True when text is written as it comes: default modes, whole-screen scrolling and ASCII as
  // the character set in use.
  bool plain() const;

  // An escape sequence ended: ESC, its intermediates, its final byte (`overflow`: too long to
  // have been kept whole). True when it restores a saved cursor.
  bool escape(std::string_view intermediates, bool overflow, unsigned char final);
  // A CSI ended: its body (leader, parameters, intermediates) and its final byte.
  bool csi(std::string_view body, bool overflow, unsigned char final);
  // SO (1) or SI (0): which of the four character sets prints ASCII bytes.
  void shift(uint8_t set) { modes_.shifted_in = set; }

  // Whether the program may have set scrolling margins since a full reset or margins_reset().
  bool margins_may_be_set() const { return margins_set_ || unknown_; }
  // Told that the emulator's margins were reset to the whole screen.
  void margins_reset() {
    full_region_ = true;
    margins_set_ = false;
  }
  // True once a sequence may have switched to the alternate screen (DECSET 1047 or 1049, or a
  // private mode set that is not followed): the emulator must have its cells by then.
  bool alternate_screen_asked() const { return alternate_asked_; }
  // The scroll region is judged against the row count when it is set.
  void set_rows(uint16_t rows) { rows_ = rows; }

 private:
  struct Modes {
    bool autowrap = true;
    bool insert = false;
    bool newline = false;
    bool origin = false;
    uint8_t shifted_in = 0;      // which of the four character sets prints ASCII bytes
    uint8_t non_ascii_sets = 0;  // bit i: set i holds something other than ASCII
    bool operator==(const Modes&) const = default;
  };
  // The emulator keeps 16 parameters of a CSI.
  static constexpr size_t kMaxParameters = 16;
  // A CSI's parameters, a missing one as -1; `bad` when they do not read as numbers.
  struct CsiArgs {
    long values[kMaxParameters];
    size_t count = 0;
    bool bad = false;
  };
  // Whether `effect()` restored a saved cursor.
  template <class Effect>
  bool restores_cursor(Effect&& effect) {
    cursor_restored_ = false;
    effect();
    return cursor_restored_;
  }
  void escape_effect(std::string_view intermediates, bool overflow, unsigned char final);
  void csi_effect(std::string_view body, bool overflow, unsigned char final);
  void set_mode(bool is_private, unsigned number, bool on);
  void save() { saved_ = modes_; }
  // Whether a restore brings the modes back is not something we follow: only a restore that
  // changes nothing keeps them known.
  void restore() {
    cursor_restored_ = true;
    if (!(saved_ == modes_)) unknown_ = true;
  }
  void reset();

  Modes modes_;
  Modes saved_;
  bool full_region_ = true;
  bool margins_set_ = false;
  bool side_margins_ = false;
  bool unknown_ = false;
  bool alternate_asked_ = false;
  bool cursor_restored_ = false;  // by the sequence just ended
  uint16_t rows_ = 0;
};

}  // namespace kelto::orchestrator

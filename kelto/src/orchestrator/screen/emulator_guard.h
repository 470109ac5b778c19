// Stands between the program's output and the emulator, which crashes, loops forever or writes
// outside its buffers on some input: it follows the emulator's escape-sequence parser byte by
// byte and says what the emulator is to get for each byte (Action). The cases it shields the
// emulator from are each explained where they are handled: a repeat of nothing, a CSI with more
// than 16 parameters, a string ended by an ESC \ that came apart, a C1 control sent as UTF-8, a
// UTF-8 character that a control or a write cuts, a restored cursor left off the screen. It
// tells the modes that decide where text lands (TextModes) every sequence it sees end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orchestrator/screen/text_modes.h"

namespace kelto::orchestrator {

class EmulatorGuard {
 public:
  // True when the parser is between sequences and no UTF-8 character is under way: printable
  // ASCII is text, CR and LF are controls.
  bool at_text() const { return parse_ == Parse::text && utf8_left_ == 0; }
  // True when the emulator is inside an escape sequence or string.
  bool in_sequence() const { return parse_ != Parse::text; }
  // True when the byte just consumed ended an escape sequence other than a colour (SGR) or a
  // string: one that may move the cursor or change the rows.
  bool control_ended() const { return control_ended_; }
  // True when, besides, text is written as it comes (see TextModes).
  bool plain() const { return parse_ == Parse::text && modes_.plain(); }
  TextModes& modes() { return modes_; }
  const TextModes& modes() const { return modes_; }
  // What the emulator is to get for a byte.
  enum class Action : uint8_t {
    pass,      // the byte
    cancel,    // kCancel: the byte ends a sequence the emulator must not see whole (drop_repeat,
               // escape_apart_)
    withhold,  // nothing: the byte is part of a parameter the emulator cannot keep (kMaxParameters)
    restores,  // the byte, then kKeepCursorOnScreen: it restores a saved cursor
    // nothing, and nothing of the character the byte ends: a C1 control sent as UTF-8 (below)
    drop_character,
    // kReplacementCharacter in place of the bytes of the unfinished character that the byte
    // interrupts (below), then the byte
    replace_character,
  };
  // The emulator's UTF-8 decoder keeps an unfinished character across controls, escape sequences
  // and writes, and completes it with whatever continuation byte it decodes next. So that it
  // never does, it is given each character's bytes together, in one write, or U+FFFD for them.
  // A C1 control (U+0080 to U+009F) sent as UTF-8 it takes for a character that moves the cursor
  // a column back, off the screen at the start of a row, where it then writes outside its
  // buffers: such a control is ignored.
  static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
  // The emulator restores a saved cursor position as it was, though a resize since may have left
  // it off the screen, where the next character is written outside its buffers. This sequence
  // changes nothing (an unknown mode) but, like every CSI, brings the cursor back onto the screen.
  static constexpr std::string_view kKeepCursorOnScreen = "\x1b[?0h";
  // Takes one byte. Printable ASCII, CR and LF while at_text() change nothing and may be skipped,
  // provided skipped() hears of them.
  Action consume(unsigned char c);
  // Told that the bytes that follow reach the emulator in a new write.
  void new_write() {
    if (parse_ == Parse::string_escape) escape_apart_ = true;
  }
  // Told of skipped bytes (printable ASCII, CR and LF while at_text()).
  void skipped(std::string_view plain);
  // Ends any escape sequence in the emulator without effect.
  static constexpr char kCancel = 0x18;
  // Appends what takes the emulator back into the sequence under way, as far as it had it;
  // false when that cannot be done (a CSI longer than what is kept of it).
  bool append_open_sequence(std::string& out) const;

  // How many bytes of a UTF-8 character in text have come while more are awaited; 0 when none.
  uint8_t open_character_bytes() const { return utf8_left_ > 0 ? utf8_seen_ : 0; }
  static bool continues_character(unsigned char c) { return c >= 0x80 && c < 0xC0; }
  // The character under way is given up: its bytes went to the emulator as U+FFFD.
  void abandon_character() { utf8_left_ = 0; }

  // Length of the longest prefix of bytes made only of printable ASCII, CR and LF.
  static size_t plain_prefix(std::string_view bytes);

 private:
  enum class Parse : uint8_t { text, escape, csi, string, string_escape };

  // CSI ... b repeats the last character printed, and the emulator loops forever when that
  // character took no column or when none has been printed yet, and writes past the end of the
  // row when it took two. Such a repeat is dropped: it is let through only after a character
  // known to take one column, until a full reset.
  bool drop_repeat() const { return !repeatable_; }
  // The emulator keeps 16 parameters of a CSI and writes a 17th past the end of its array. From
  // the 16th separator to the end of the parameters, bytes are withheld: the emulator acts on the
  // first 16 and the rest are ignored.
  static constexpr uint8_t kMaxParameters = 16;
  enum class CsiPart : uint8_t { leader, parameters, intermediates };
  // A byte inside a CSI: part of it, part of a parameter beyond kMaxParameters, or one that ends
  // it unfinished.
  enum class CsiByte : uint8_t { keep, withhold, abandon };
  // Follows the emulator through a CSI's leader, parameters and intermediates.
  CsiByte csi_byte(unsigned char c);
  // consume() once a byte is known not to interrupt an unfinished character.
  Action consume_byte(unsigned char c);
  // What a byte does in each parse state (kStates holds one per Parse), once the bytes that act
  // alike in every state are dealt with.
  Action in_text(unsigned char c);
  Action in_escape(unsigned char c);
  Action in_csi(unsigned char c);
  Action in_string(unsigned char c);
  Action in_string_escape(unsigned char c);
  void begin_escape();
  // True when the byte ends a C1 control.
  bool text_byte(unsigned char c);
  // A full reset (ESC c): the parser's state as at the start, the modes reset themselves.
  void reset();

  Parse parse_ = Parse::text;
  std::string sequence_;  // intermediates of an escape, or the body of a CSI
  bool overflow_ = false;
  // The emulator ends a string at ESC \ by taking the string up to the byte before the '\', so
  // it reads before its input when that ESC came in an earlier write or a control came between
  // the two. Such a '\' is handed over as kCancel: the string is dropped.
  bool escape_apart_ = false;
  bool control_ended_ = false;
  char string_kind_ = ']';  // the byte after ESC that began the string under way
  CsiPart csi_part_ = CsiPart::leader;
  uint8_t separators_ = 0;  // of the CSI's parameters, counted up to kMaxParameters
  TextModes modes_;
  bool repeatable_ = false;  // the last character printed surely took one column
  uint32_t utf8_ = 0;        // code point being decoded from UTF-8
  uint8_t utf8_left_ = 0;    // continuation bytes it still needs
  uint8_t utf8_seen_ = 0;    // its bytes so far
};

}  // namespace kelto::orchestrator

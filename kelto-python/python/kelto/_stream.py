"""Output as a stream: which part of a terminal's output is new since a mark, and the pattern
that wakes a wait on the orchestrator as soon as the screen differs from a known one.

A mark is a point in the output, kept where it is cheapest to find again: on the screen seen
with it. Programs that write a stream (shells, REPLs, builds) only add text after the cursor and
scroll the lines above it up, so a later screen holds the rows up to the mark, moved up by the
lines that scrolled off; finding them takes the screen alone, which every wait returns anyway.
Only when the mark has scrolled off the screen, or the screen was redrawn, is the history (the
scrollback and the screen) read, and the mark found there by the text before it; when that
fails too, everything after the first change counts as new.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional, Pattern

__all__ = ["Mark", "follow", "screen_differs_pattern", "screen_pattern", "after_point_pattern"]

# How much text before a mark identifies it again once the history has shifted.
_ANCHOR_CHARS = 256


@dataclass(frozen=True)
class Mark:
    """A point in a terminal's output: `offset` into `history` (a read of the history) when
    that is given, else into `screen`. `screen` is the screen seen with the mark, which a wait
    for something new starts from."""

    screen: str
    offset: int
    history: Optional[str] = None

    @classmethod
    def beginning(cls) -> "Mark":
        """Before everything the program wrote."""
        return cls("", 0, "")

    @classmethod
    def screen_end(cls, screen: str) -> "Mark":
        return cls(screen, len(screen))

    @classmethod
    def at(cls, history: str, offset: int, screen: str) -> "Mark":
        """The point `offset` of `history`, kept on `screen` when it lies there."""
        screen_start = len(history) - len(screen)
        if history.endswith(screen) and offset >= screen_start:
            return cls(screen, offset - screen_start)
        return cls(screen, offset, history)

    def start_in(self, history: str, screen: str) -> int:
        """Where the text after this mark begins in `history`, a later read of the history
        that ends with `screen`."""
        if self.history is not None:
            before = self.history[:self.offset]
            if history.startswith(before):
                return len(before)
            anchor = before[-_ANCHOR_CHARS:]
            found = history.find(anchor) if len(anchor) == _ANCHOR_CHARS else -1
            if found >= 0:
                return found + len(anchor)
            return _changed_line_start(before, history, 0)
        # The screen's rows up to the mark, now above the screen: the latest place they are.
        before = self.screen[:self.offset]
        screen_start = len(history) - len(screen) if history.endswith(screen) else len(history)
        found = history.rfind(before, 0, screen_start) if before else -1
        if found >= 0:
            return found + len(before)
        return _changed_line_start(before, history, screen_start)


def follow(old: str, point: Optional[int], new: str) -> Optional[int]:
    """Where the point `point` of the screen `old` is on `new`, a later screen of the same
    terminal; None when it is not on it (it scrolled off, or the screen was redrawn).

    The whole of `old` finds it: its rows, moved up by the lines that scrolled off, begin `new`
    (its last row perhaps continued). Each screen a wait returns is followed from the one
    before, so that output which leaves the screen as it was (a line the same as the one that
    scrolled off) is still told apart by the screens in between.
    """
    if point is None:
        return None
    old_lines = old.split("\n")
    last = len(old_lines) - 1
    new_lines = new.split("\n")
    for scrolled in range(last + 1):  # fewest first: never take old text for new
        if last - scrolled < len(new_lines) and \
                new_lines[last - scrolled].startswith(old_lines[last]) and \
                new_lines[:last - scrolled] == old_lines[scrolled:last]:
            break
    else:
        return None
    before = old[:point]
    row = before.count("\n") - scrolled
    if row < 0:
        return None
    row_start = len("\n".join(new_lines[:row])) + 1 if row else 0
    return row_start + len(before) - before.rfind("\n") - 1


def _changed_line_start(before: str, history: str, start: int) -> int:
    """Where new text begins in `history` when the text `before` a mark is not found in it: at
    the first line, from `start` on, that differs from `before`. A whole line, since a line that
    only starts like an old one (output as repetitive as `yes`) is new all the same."""
    same = _common_prefix_length(before, history[start:])
    return start + before.rfind("\n", 0, same) + 1


def _common_prefix_length(a: str, b: str) -> int:
    low, high = 0, min(len(a), len(b))
    while low < high:  # the longest prefix of a that b starts with, by halving
        middle = (low + high + 1) // 2
        if b.startswith(a[:middle]):
            low = middle
        else:
            high = middle - 1
    return low


def screen_differs_pattern(screen: str) -> str:
    """An RE2 pattern that matches every screen text except `screen` itself.

    Line by line: the text differs at line i when lines 0..i-1 equal those of `screen` and line
    i does not, or when it has lines beyond the last. Each line's inequality is spelled out
    character by character, so the pattern grows linearly with the screen.
    """
    if not screen:
        return r"(?s)\A."
    pattern = ""
    for line in reversed(screen.split("\n")):
        # After an equal line: the last line must not be followed by more; any other line must
        # be followed by the next, so a text that ends there is shorter.
        after_equal = r"\n" if not pattern else rf"(?:\z|\n(?:{pattern}))"
        pattern = f"{_line_differs(line)}|{_escape(line)}{after_equal}"
    return r"\A(?:" + pattern + ")"


def after_point_pattern(screen: str, point: int, pattern: str) -> str:
    """An RE2 pattern for a later screen on which `pattern` appears after the point `point` of
    `screen`, or whose first line has changed (its rows scrolled, perhaps past the point).

    The rows up to the point are matched from the top, any number of the first ones having
    scrolled off: `(?:(?:L0\n)?L1\n)?L2` takes L0 L1 L2, L1 L2 or L2 alone.
    """
    lines = screen[:point].split("\n")
    rows = "(?:" * (len(lines) - 1) + "".join(_escape(line) + r"\n)?" for line in lines[:-1])
    first = screen.split("\n", 1)[0]
    return rf"\A(?:{rows}{_escape(lines[-1])}(?s:.*?){pattern}|{_line_differs(first)})"


def _line_differs(line: str) -> str:
    """A pattern for the start of a line that is not exactly `line`: it has another character
    somewhere, ends early, or goes on beyond it."""
    inner = r"[^\n]"  # after the whole line: one more character means a longer line
    for char in reversed(line):
        escaped = _escape_char(char)
        inner = f"[^\\n{escaped}]|\\n|\\z|{escaped}(?:{inner})"
    return f"(?:{inner})"


def _escape(text: str) -> str:
    return "".join(map(_escape_char, text))


def _escape_char(char: str) -> str:
    # Inside and outside a character class alike: escape every non-word ASCII character.
    if char.isalnum() or char == "_" or ord(char) > 127:
        return char
    return "\\" + char if char != "\n" else r"\n"


# Syntax that only one of Python's re and RE2 knows, or that they read differently:
# lookarounds, back references, \A \Z \g \u, POSIX classes, `{,n}`, comments and inline flags.
# An escape is one token, so that `\(?` is no group. \d \w \s \b are ASCII in RE2 and Unicode
# in Python: on a screen with other digits or letters the wait wakes late or early, and the
# match is always Python's.
_TOKENS = re.compile(r"\\(.)|(\(\?P=|\(\?[^:P]|\[:|\{,)", re.DOTALL)
_SHARED_ESCAPES = "ntrdwsbDWSB"
# As plain ints: arithmetic on re's flag enum costs microseconds per operation.
_IGNORECASE, _DOTALL, _MULTILINE, _UNICODE = (
    int(re.IGNORECASE), int(re.DOTALL), int(re.MULTILINE), int(re.UNICODE))
_FLAGS = ((_IGNORECASE, "i"), (_DOTALL, "s"), (_MULTILINE, "m"))


def screen_pattern(regex: "Pattern[str]") -> Optional[str]:
    """The RE2 spelling of `regex` when both engines read it alike, else None.

    A wait on the orchestrator for it returns once the pattern appears on the screen: the
    moment to look at the new output, without waking for each echo before.
    """
    pattern = regex.pattern
    flags = int(regex.flags) & ~_UNICODE
    if flags & ~(_IGNORECASE | _DOTALL | _MULTILINE) or not pattern.isascii():
        return None
    if not flags & _MULTILINE and "^" in pattern:  # the start of the new text, not the screen
        return None
    for token in _TOKENS.finditer(pattern):
        escaped, construct = token.groups()
        if construct or (escaped and escaped.isalnum() and escaped not in _SHARED_ESCAPES):
            return None
    inline = "".join(letter for flag, letter in _FLAGS if flags & flag)
    return f"(?{inline}:{pattern})" if inline else pattern

"""Output as a stream: which part of a terminal's history is new since a mark, and the pattern
that wakes a wait on the orchestrator as soon as the screen differs from a known one.

A mark is a point in the history text (scrollback and screen). Text after it is new. Programs
that write a stream (shells, REPLs, builds) only add text after the cursor, so the history up to
the mark stays as it was; when it does not (the scrollback dropped its oldest lines, or a
full-screen program redrew), the mark is found again by the text just before it, or else
everything after the first change counts as new.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = ["Mark", "screen_differs_pattern"]

# How much text before a mark identifies it again once the history has shifted.
_ANCHOR_CHARS = 256


@dataclass(frozen=True)
class Mark:
    """A point in a terminal's history: the history text up to it, and the screen seen with it
    (what a wait for something new starts from)."""

    before: str
    screen: str

    @classmethod
    def at_end(cls, history: str, screen: str) -> "Mark":
        return cls(history, screen)

    def moved_to(self, history: str, offset: int, screen: str) -> "Mark":
        return Mark(history[:offset], screen)

    def start_in(self, history: str) -> int:
        """Where the text after this mark begins in `history`, a later read of the history."""
        if history.startswith(self.before):
            return len(self.before)
        anchor = self.before[-_ANCHOR_CHARS:]
        found = history.find(anchor) if len(anchor) == _ANCHOR_CHARS else -1
        if found >= 0:
            return found + len(anchor)
        return _common_prefix_length(self.before, history)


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

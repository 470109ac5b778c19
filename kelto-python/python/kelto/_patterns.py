"""Python patterns as the orchestrator runs them: the RE2 spelling of a pattern that both
engines read alike, and whether its matches lie within one line."""

from __future__ import annotations

import functools
import re
from typing import List, Optional, Pattern, Tuple

__all__ = ["screen_pattern", "within_lines", "wait_pattern", "Alternatives"]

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

    A wait on the orchestrator for it returns once the pattern appears in the new output:
    the moment to look at it, without waking for each echo before.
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


# What can match a line feed: escapes for one (or for classes that hold it), negated classes and
# the dot under DOTALL. Text-based and so cautious: `[^\n]` counts as able to.
_SPANS_LINES = re.compile(r"\\[nsSDWvx0-7cpPu]|\[\^|\n")


def within_lines(regex: "Pattern[str]") -> bool:
    """Whether every match of `regex` lies within one line, so that a wait for it need look
    again only at the lines that changed."""
    return not int(regex.flags) & _DOTALL and not _SPANS_LINES.search(regex.pattern)


@functools.lru_cache(maxsize=256)
def wait_pattern(regex: "Pattern[str]") -> Tuple[Optional[str], str]:
    """What a wait on the orchestrator for `regex` takes: its RE2 spelling (None when RE2 reads
    it otherwise) and the flags of the `expect:` action. Patterns come back again and again."""
    spelled = screen_pattern(regex)
    return spelled, "l" if spelled is not None and within_lines(regex) else ""


class Alternatives:
    """Several patterns waited for at once, as `expect` with a list does: `search` finds the
    match that starts first (the first pattern's when several start there) and keeps in
    `index` which pattern it was."""

    def __init__(self, patterns: "List[Pattern[str]]") -> None:
        self.patterns = patterns
        self.index = -1
        waits = [wait_pattern(regex) for regex in patterns]
        spelled = [wanted for wanted, _ in waits]
        if all(wanted is not None for wanted in spelled):
            self.wait: Tuple[Optional[str], str] = (
                "|".join(f"(?:{wanted})" for wanted in spelled),
                "l" if all(flags == "l" for _, flags in waits) else "")
        else:
            self.wait = (None, "")

    def search(self, text: str, pos: int) -> "Optional[re.Match[str]]":
        best: "Optional[re.Match[str]]" = None
        for index, regex in enumerate(self.patterns):
            found = regex.search(text, pos)
            if found and (best is None or found.start() < best.start()):
                best, self.index = found, index
        return best

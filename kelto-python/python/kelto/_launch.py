"""The command line a terminal starts with, so that its program runs in the caller's working
directory and environment rather than the orchestrator's."""

from __future__ import annotations

import os
import shlex
from typing import Dict, Mapping, Optional, Tuple

__all__ = ["launch", "PRELUDE_LINE", "user_command"]

# The first line of every command the package spawns: it runs the prelude that the environment
# carries, so that the orchestrator's listing shows the user's command right after it.
_PRELUDE_VARIABLE = "__kelto_prelude"
PRELUDE_LINE = f'eval "${_PRELUDE_VARIABLE}"\n'

# Set by the orchestrator for the terminal it emulates, or dropped by it: never the caller's.
_TERMINAL_VARIABLES = ("TERM", "COLUMNS", "LINES")


def launch(command: Optional[str], cwd: Optional[str],
           env: Optional[Mapping[str, str]]) -> Tuple[str, Dict[str, str]]:
    """Returns the `/bin/sh -c` script and the environment overlay for a Spawn.

    The overlay is the caller's environment with `env` on top; the script unsets whatever else
    the orchestrator's environment holds, changes to `cwd` (the caller's by default) and then
    runs `command`, or the user's shell when there is none.
    """
    overlay = {name: value for name, value in os.environ.items()
               if name not in _TERMINAL_VARIABLES and "=" not in name and "\0" not in value}
    if env:
        overlay.update(env)
    keep = sorted(set(overlay) | {"TERM"})
    directory = os.fspath(cwd) if cwd is not None else os.getcwd()
    program = command if command is not None else (
        '[ -x "$SHELL" ] && exec "$SHELL"; exec /bin/sh')
    prelude = "\n".join((
        # awk lists every variable, whatever characters its value holds.
        "for __kelto_name in $(awk 'BEGIN { for (name in ENVIRON) print name }'); do",
        '  case "$__kelto_name" in',
        "    " + "|".join(_case_word(name) for name in keep) + ") ;;",
        '    *[!A-Za-z0-9_]*|[0-9]*) ;;',
        '    *) unset "$__kelto_name" ;;',
        "  esac",
        "done",
        f"unset __kelto_name {_PRELUDE_VARIABLE}",
        f"cd -- {shlex.quote(directory)} || exit 126",
    ))
    overlay[_PRELUDE_VARIABLE] = prelude
    return PRELUDE_LINE + program, overlay


def user_command(spawned: str) -> str:
    """The command as the caller gave it, from the command line the orchestrator lists."""
    return spawned[len(PRELUDE_LINE):] if spawned.startswith(PRELUDE_LINE) else spawned


def _case_word(name: str) -> str:
    return shlex.quote(name)

"""The command line a terminal starts with, so that its program runs in the caller's working
directory and environment rather than the orchestrator's."""

from __future__ import annotations

import os
import re
import shlex
import shutil
from typing import Dict, List, Mapping, Optional, Tuple

from ._errors import SpawnFailed

__all__ = ["launch", "PRELUDE_LINE", "EXEC_LINE", "user_command", "shell_of"]

# The first line of every command the package spawns: it runs the prelude that the environment
# carries, so that the orchestrator's listing shows the user's command right after it.
_PRELUDE_VARIABLE = "__kelto_prelude"
PRELUDE_LINE = f'eval "${_PRELUDE_VARIABLE}"\n'
# The same for a command that replaces the shell: `exec` and a line continuation, so that the
# command still starts the next line.
EXEC_LINE = f'eval "${_PRELUDE_VARIABLE}"; exec \\\n'

# Set by the orchestrator for the terminal it emulates, or dropped by it: never the caller's.
_TERMINAL_VARIABLES = ("TERM", "COLUMNS", "LINES")


# Shell integration: the shells the package knows write prompt marks (OSC 133: A prompt start,
# B command start, C output start, D;<code> command end), which the orchestrator records at their
# positions and `run` follows. Bash takes them from its environment: PS0 before each command's
# output, and a prompt command that wraps PS1 in the exit code of the command before and the
# prompt's start and end (again, should a startup file set PS1). The marks are part of the
# prompt, which the shell writes at once, and bash keeps $? across the prompt command. Zsh
# reads hooks of the package's through ZDOTDIR, and POSIX shells a script through $ENV, which
# do the same.
_BASH_MARKS = {
    "PS0": r"\033]133;C\007",
    "PROMPT_COMMAND": (
        r"""case "$PS1" in *'133;B'*) ;; *) PS1='\[\033]133;D;$?\007\033]133;A\007\]'"$PS1"'"""
        r"""\[\033]133;B\007\]' ;; esac"""),
}
_HERE = os.path.dirname(os.path.abspath(__file__))
_SH_MARKS_SCRIPT = os.path.join(_HERE, "_prompt_marks.sh")
_ZSH_MARKS_DIRECTORY = os.path.join(_HERE, "_zsh")
_POSIX_SHELLS = ("sh", "dash", "ash", "ksh", "mksh", "posh")


def shell_of(command: Optional[str], env: Mapping[str, str]) -> Optional[str]:
    """"bash", "zsh" or "sh" when `command` starts an interactive shell of that kind (None:
    the user's shell), else None."""
    if command is None:
        program = env.get("SHELL", "")
        if not program.startswith("/"):
            program = "/bin/sh"
        words = [program]
    else:
        try:
            words = shlex.split(command)
        except ValueError:
            return None
        if any(word in ("-c", "--command") or word.endswith(".sh") for word in words[1:]):
            return None
    if not words:
        return None
    name = os.path.basename(words[0])
    if name in ("bash", "zsh"):
        return name
    return "sh" if name in _POSIX_SHELLS else None


def _integration(shell: Optional[str], overlay: Dict[str, str]) -> None:
    if shell == "bash":
        overlay.update(_BASH_MARKS)
    elif shell == "zsh":
        if "ZDOTDIR" in overlay:
            overlay["__kelto_zdotdir"] = overlay["ZDOTDIR"]
        overlay["ZDOTDIR"] = _ZSH_MARKS_DIRECTORY
    elif shell == "sh":
        if "ENV" in overlay:
            overlay["__kelto_user_env"] = overlay["ENV"]
        overlay["ENV"] = _SH_MARKS_SCRIPT


# Words that make a command line more than one program with its arguments, or that name no
# program of their own: such a line is left to the shell as it is.
_OPERATORS = re.compile(r"^[();<>|&]+$")
_SHELL_WORDS = frozenset((
    "!", "{", "}", "[[", "case", "do", "done", "elif", "else", "esac", "fi", "for", "function",
    "if", "in", "select", "then", "time", "until", "while", ".", ":", "alias", "bg", "break",
    "cd", "command", "continue", "eval", "exec", "exit", "export", "fg", "getopts", "hash",
    "jobs", "local", "read", "readonly", "return", "set", "shift", "source", "times", "trap",
    "type", "ulimit", "umask", "unalias", "unset", "wait"))
# A program's name that means the same to the shell as it reads: no expansion, no quoting.
_PLAIN_WORD = re.compile(r"^[A-Za-z0-9_./+@%,-]+$")


def _program_words(command: str) -> Optional[List[str]]:
    """The words of `command` when it is one program with its arguments, else None."""
    if "\n" in command:
        return None
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    try:
        words = list(lexer)
    except ValueError:
        return None
    if not words or words[0] in _SHELL_WORDS or "=" in words[0]:
        return None
    if any(_OPERATORS.match(word) for word in words):
        return None
    return words


def _check_directory(directory: str) -> None:
    if not os.path.exists(directory):
        raise SpawnFailed(f"cannot start in {directory!r}: no such directory")
    if not os.path.isdir(directory):
        raise SpawnFailed(f"cannot start in {directory!r}: not a directory")
    if not os.access(directory, os.X_OK):
        raise SpawnFailed(f"cannot start in {directory!r}: permission denied")


def _check_program(program: str, directory: str, path: str) -> None:
    """Raises SpawnFailed naming `program` when the shell would not find it to run."""
    if not _PLAIN_WORD.match(program):
        return  # expansions and quoting: only the shell knows what it names
    if "/" in program:
        found = os.path.join(directory, program)
        if not os.path.exists(found):
            raise SpawnFailed(f"cannot start {program!r}: no such file")
        if os.path.isdir(found) or not os.access(found, os.X_OK):
            raise SpawnFailed(f"cannot start {program!r}: not an executable file")
    elif shutil.which(program, path=path) is None:
        raise SpawnFailed(f"cannot start {program!r}: no such program on PATH")


def launch(command: Optional[str], cwd: Optional[str],
           env: Optional[Mapping[str, str]]) -> Tuple[str, Dict[str, str]]:
    """Returns the `/bin/sh -c` script and the environment overlay for a Spawn.

    The overlay is the caller's environment with `env` on top; the script unsets whatever else
    the orchestrator's environment holds, changes to `cwd` (the caller's by default) and then
    runs `command`, or the user's shell when there is none. A command that is one program with
    its arguments replaces the shell (`exec`), so that the terminal's process is the program.
    A shell the package knows is set up to write prompt marks.

    Raises SpawnFailed when `cwd` is no directory to run in, or when the program of such a
    command is not found.
    """
    overlay = {name: value for name, value in os.environ.items()
               if name not in _TERMINAL_VARIABLES and "=" not in name and "\0" not in value}
    if env:
        overlay.update(env)
    _integration(shell_of(command, overlay), overlay)
    keep = sorted(set(overlay) | {"TERM"})
    directory = os.path.abspath(os.fspath(cwd)) if cwd is not None else os.getcwd()
    _check_directory(directory)
    words: Optional[List[str]] = None
    if command is None:
        program = '[ -x "$SHELL" ] && exec "$SHELL"; exec /bin/sh'
    else:
        words = _program_words(command)
        if words is not None:
            _check_program(words[0], directory, overlay.get("PATH", os.defpath))
        program = command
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
    replaces = command is not None and words is not None
    return (EXEC_LINE if replaces else PRELUDE_LINE) + program, overlay


def user_command(spawned: str) -> str:
    """The command as the caller gave it, from the command line the orchestrator lists."""
    for line in (PRELUDE_LINE, EXEC_LINE):
        if spawned.startswith(line):
            return spawned[len(line):]
    return spawned


def _case_word(name: str) -> str:
    return shlex.quote(name)

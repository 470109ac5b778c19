"""The options of `spawn`, stated once for `kelto.spawn`, `Client.spawn` and their kelto.aio
faces: each takes `command_line` and `**options` typed by these records (`Client.spawn`'s
docstring says what each does), shows them in its signature and refuses any other keyword as
Python does."""

from __future__ import annotations

import inspect
import os
import sys
from typing import TYPE_CHECKING, Any, Callable, Mapping, Optional, TypedDict, TypeVar, Union

from ._transcript import TranscriptSink

if sys.version_info >= (3, 11):
    from typing import Unpack
elif TYPE_CHECKING:  # the annotations are never evaluated on older Pythons
    from typing_extensions import Unpack

__all__ = ["SpawnOptions", "ClientSpawnOptions", "DEFAULTS", "spawn_signature", "check",
           "Unpack"]

F = TypeVar("F", bound=Callable[..., Any])


# In three parts, so that each face lists its options in the same order, `own` among them
# where the client's faces take it.
class _Where(TypedDict, total=False):
    title: Optional[str]
    cwd: Optional[Union[str, "os.PathLike[str]"]]
    env: Optional[Mapping[str, str]]
    cols: Optional[int]
    rows: Optional[int]
    scrollback: Optional[int]


class _Owning(TypedDict, total=False):
    own: bool


class _Starting(TypedDict, total=False):
    ready: bool
    log: Optional[TranscriptSink]


class SpawnOptions(_Where, _Starting, total=False):
    """The options of `kelto.spawn` and `kelto.aio.spawn`, on the default client."""


class ClientSpawnOptions(_Where, _Owning, _Starting, total=False):
    """The options of `Client.spawn` and `kelto.aio.Client.spawn`."""


# Every option not listed defaults to None.
DEFAULTS: ClientSpawnOptions = {"own": True, "ready": False}


def _annotation(hint: Any) -> Any:
    return getattr(hint, "__forward_arg__", hint)  # the annotation as written


def _signature(options: Any, method: bool) -> inspect.Signature:
    keyword = inspect.Parameter.KEYWORD_ONLY
    first = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)] if method else []
    command_line = inspect.Parameter("command_line", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                     default=None, annotation="Optional[str]")
    rest = [inspect.Parameter(name, keyword, default=DEFAULTS.get(name),
                              annotation=_annotation(hint))
            for name, hint in options.__annotations__.items()]
    return inspect.Signature([*first, command_line, *rest])


def spawn_signature(options: Any, method: bool = False) -> Callable[[F], F]:
    """Shows the options of `options` (SpawnOptions or ClientSpawnOptions) in the signature
    of the function it decorates, as help() and inspect see it."""
    signature = _signature(options, method)

    def decorate(function: F) -> F:
        function.__signature__ = signature  # type: ignore[attr-defined]
        return function
    return decorate


def check(function: str, options: Mapping[str, Any], allowed: Any) -> None:
    """Raises TypeError, as Python does, for a keyword that is none of `allowed`'s options."""
    for name in options:
        if name not in allowed.__annotations__:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")

from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union, final

__all__ = ["KeltoClient"]

# A command as `execute` and `batch` take it: {"type": <variant name>, "payload": {...}}.
_Command = Mapping[str, Any]
# A whole reply: "status" and "duration_ms" always, every other member only when present.
_Result = Dict[str, Any]

@final
class KeltoClient:
    def __init__(self) -> None: ...
    def spawn(
        self,
        title: str,
        command: Optional[str] = None,
        timeout_ms: Optional[int] = None,
        max_lines: Optional[int] = None,
        visible: Optional[bool] = None,
        cols: Optional[int] = None,
        rows: Optional[int] = None,
        env: Optional[Dict[str, str]] = None,
        wait: Optional[bool] = None,
        semantic: Optional[bool] = None,
        extract_pattern: Optional[str] = None,
        callback: Optional[Callable[[_Result], Any]] = None,
    ) -> Union[int, _Result, str]:
        """Spawns a new terminal session. Returns the terminal ID (or full result if wait=true)."""
    def get_info(self, assurance: bool = False) -> _Result:
        """Returns version and build metadata for this keltohub instance."""
    def write(self, id: int, text: str) -> None:
        """Writes keystrokes or text to a terminal."""
    def read(self, id: int, history: bool = False) -> str:
        """Reads the current contents of the terminal screen."""
    def wait_until(self, id: int, pattern: str, timeout_ms: int) -> str:
        """Waits until a regex pattern appears on the screen."""
    def wait_until_stable(self, id: int, stable_ms: int, timeout_ms: int) -> str:
        """Blocks until the screen buffer remains unchanged for `stable_ms`."""
    def screen_diff(self, id: int) -> str:
        """Returns only the visual delta since the last observation."""
    def extract(self, id: int, pattern: str, history: bool = True) -> List[Dict[str, str]]:
        """Extracts structured data from terminal history using a regex with named groups."""
    def close(self, id: int) -> None:
        """Closes a terminal session."""
    def execute(self, command: _Command) -> _Result:
        """Low-level entry point for any SkillCommand."""
    def batch(
        self,
        commands: Sequence[_Command],
        stop_on_error: Optional[bool] = None,
        parallel: Optional[bool] = None,
        visible: Optional[bool] = None,
    ) -> _Result:
        """Batch multiple commands together."""

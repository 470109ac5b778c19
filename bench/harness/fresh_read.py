"""One Python contender in a process of its own: connect, then time the first `read` of the
given size and print its nanoseconds. Started anew for every round, so the figure includes what
a user's first large reply pays (first-touch page faults, cold allocator) that a long-lived
process has already paid.

    python -m harness.fresh_read (module|plain) SOCKET SIZE
"""

from __future__ import annotations

import sys
import time


def main() -> int:
    kind, socket_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "module":
        from kelto_python import KeltoClient  # found through PYTHONPATH and XDG_RUNTIME_DIR

        client = KeltoClient()
    else:
        from harness.plain_client import PlainClient

        client = PlainClient(socket_path)
    start = time.perf_counter_ns()
    got = len(client.read(size))
    elapsed = time.perf_counter_ns() - start
    if got != size:
        print(f"read({size}) returned {got} characters", file=sys.stderr)
        return 1
    print(elapsed)
    return 0


if __name__ == "__main__":
    sys.exit(main())

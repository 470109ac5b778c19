"""Drive a Python REPL the way an agent would: type an expression, wait for the next prompt,
read the answer off the screen; recover from an exception and from a runaway loop."""

import sys
import time

import kelto_python

PROMPT = r"(?m)^>>>$"  # the prompt ">>> " on a line of its own (trailing blanks are trimmed)


def evaluate(client, repl, line, timeout_ms=10_000):
    """Types one line and returns what the REPL printed for it."""
    # Counted over the history, so that a screen that scrolls does not shift the lines.
    before = client.read(repl, True).count("\n")
    client.write(repl, line + "\r")
    client.wait_until_stable(repl, 150, timeout_ms)
    client.wait_until(repl, PROMPT, timeout_ms)
    lines = client.read(repl, True).splitlines()
    return "\n".join(lines[before + 1:-1])


def main():
    client = kelto_python.KeltoClient()
    repl = client.spawn("python", command=f"exec {sys.executable} -q -i", rows=40)
    client.wait_until(repl, PROMPT, 10_000)

    print("2 ** 100 ->", evaluate(client, repl, "2 ** 100"))
    print("sorted    ->", evaluate(client, repl, "sorted({'b': 1, 'a': 2})"))
    print("error     ->", evaluate(client, repl, "1 / 0").splitlines()[-1])

    # A loop that never ends: interrupt it like Ctrl+C, then carry on.
    client.write(repl, "while True: pass\r\r")
    client.execute({"type": "ScreenControl", "payload": {"id": repl, "action": "interrupt"}})
    client.wait_until(repl, r"KeyboardInterrupt", 10_000)
    client.wait_until(repl, PROMPT, 10_000)
    print("after ^C  ->", evaluate(client, repl, "'still alive'"))

    client.write(repl, "exit(3)\r")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        state = client.execute({"type": "GetProcessState", "payload": {"id": repl}})
        if not state["running"]:
            print("REPL exited with code", state["exit_code"])
            break
        time.sleep(0.05)
    client.close(repl)


if __name__ == "__main__":
    main()

"""Drive a Python REPL the way an agent would, with the `kelto` package: type a line, wait for
the next prompt, take what was printed in between; recover from an exception and from a runaway
loop."""

import sys

import kelto

PROMPT = r"^(>>>|\.\.\.) ?$"  # the prompt on a line of its own (trailing blanks are trimmed)


def evaluate(repl, line, timeout=10.0):
    """Types one line and returns what the REPL printed for it.

    `expect` only looks at output after the line was typed, so the prompt that was already on
    the screen (after an empty line, say) is never taken for the answer's end.
    """
    repl.write(line + "\r")
    found = repl.expect(PROMPT, timeout)
    printed = found.string[:found.start()].split("\n")
    return "\n".join(printed[1:]).rstrip("\n")  # the first line is the echo of `line`


def main():
    with kelto.spawn(f"{sys.executable} -q -i", rows=40) as repl:
        repl.expect(PROMPT)
        print("2 ** 100 ->", evaluate(repl, "2 ** 100"))
        print("sorted    ->", evaluate(repl, "sorted({'b': 1, 'a': 2})"))
        print("error     ->", evaluate(repl, "1 / 0").splitlines()[-1])
        print("empty     ->", repr(evaluate(repl, "")))
        print("6 * 7     ->", evaluate(repl, "6 * 7"))

        # A loop that never ends: interrupt it like Ctrl+C, then carry on.
        repl.write("exec(\"print('looping')\\nwhile True: pass\")\r")
        repl.expect("^looping$")  # the loop runs: Ctrl+C stops it, not the reading of the line
        repl.interrupt()
        repl.expect("KeyboardInterrupt")
        repl.expect(PROMPT)
        print("after ^C  ->", evaluate(repl, "'still alive'"))

        repl.write("exit(3)\r")
        print("REPL exited with code", repl.wait_exit())


if __name__ == "__main__":
    main()

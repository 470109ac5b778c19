"""A curses program that shows the key codes it receives, for tests of named keys.

Usage: key_reporter.py keypad|normal

In keypad mode curses turns on the terminal's application cursor-key and keypad modes and
decodes escape sequences into KEY_* codes; in normal mode it hands over every byte as it comes.
The screen shows "ready <mode>" on its first line once the mode is set, then one line
"got: ..." listing what arrived so far: KEY_* names for decoded keys, numbers for bytes.
"""

import curses
import os
import sys


def main(screen):
    keypad = sys.argv[1] == "keypad"
    curses.raw()
    curses.nonl()
    curses.noecho()
    screen.keypad(keypad)
    screen.addstr(0, 0, "ready " + sys.argv[1])
    screen.refresh()
    received = []
    while True:
        code = screen.getch()
        if code >= curses.KEY_MIN:
            received.append(curses.keyname(code).decode())
        else:
            received.append(str(code))
        screen.move(1, 0)
        screen.clrtobot()
        screen.addstr(1, 0, "got: " + " ".join(received) + " .")
        screen.refresh()


if __name__ == "__main__":
    os.environ.setdefault("ESCDELAY", "25")
    curses.wrapper(main)

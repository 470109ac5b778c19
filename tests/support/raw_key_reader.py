"""A program in raw mode that shows the bytes it reads, for tests of named keys.

Usage: raw_key_reader.py normal|cursor|keypad

It turns on the application cursor-key mode (cursor) or the application keypad mode (keypad),
shows "ready <mode>", then reads its input byte by byte as a raw-mode program does. Each "!" ends
a group: the bytes read since the one before are shown as a line "<n>: <hex bytes>", n counting
the groups from 0.
"""

import os
import sys
import termios
import tty

MODES = {"normal": "", "cursor": "\x1b[?1h", "keypad": "\x1b="}


def main():
    mode = sys.argv[1]
    tty.setraw(0, termios.TCSANOW)
    os.write(1, (MODES[mode] + "ready " + mode + "\r\n").encode())
    group, count = bytearray(), 0
    while True:
        data = os.read(0, 4096)
        if not data:
            return
        for byte in data:
            if byte == ord("!"):
                os.write(1, f"{count}: {group.hex(' ')}\r\n".encode())
                group.clear()
                count += 1
            else:
                group.append(byte)


if __name__ == "__main__":
    main()

"""Quickstart: drive a shell through a real terminal.

Spawns a shell, runs a command, waits for its output, reads the screen, extracts records with
named groups, and closes the session. The orchestrator is found and started automatically when
none is running (run this from the repository's root after building, e.g. `make demo`).
"""

import kelto_python


def main():
    client = kelto_python.KeltoClient()

    # An interactive shell with a prompt we can recognise.
    shell = client.spawn("quickstart", command="exec sh -i", env={"PS1": "demo$ "}, cols=100)
    client.wait_until(shell, r"(?m)^demo\$$", 10_000)

    # Type a command; "\r" is the Enter key. Then wait for what it prints.
    client.write(shell, "for f in alpha beta gamma; do echo \"file=$f size=${#f}\"; done\r")
    screen = client.wait_until(shell, r"file=gamma size=5", 10_000)
    print("The screen after the command:")
    print(screen)
    print()

    # The screen as it is now (read does not wait).
    print("Last line on the screen:", repr(client.read(shell).splitlines()[-1]))

    # Structured data: one dict per match, keyed by the named groups.
    records = client.extract(shell, r"file=(?P<name>\w+) size=(?P<size>\d+)")
    for record in records:
        print(f"{record['name']:>6}: {record['size']} characters")

    client.close(shell)


if __name__ == "__main__":
    main()

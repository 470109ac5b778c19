"""Another local user: cannot reach a user's orchestrator, cannot lock the user out by taking
/tmp/keltohub-<uid> first, and finds nothing of the terminals' content on disk. Spawned
programs hold no descriptor of the orchestrator's. Needs root to act as another user."""

import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import kelto_python

from orchestrator_fixtures import find_kelto, kc, orchestrator, wait_for  # noqa: F401

OTHER_USER = "kelto-rel-probe"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")


def other_uid():
    """A user to act as: created once when the system can, else a uid nobody has."""
    import pwd
    try:
        return pwd.getpwnam(OTHER_USER).pw_uid
    except KeyError:
        pass
    if shutil.which("useradd"):
        subprocess.run(["useradd", "--no-create-home", "--home-dir", f"/nonexistent/{OTHER_USER}",
                        OTHER_USER], check=False, capture_output=True)
        try:
            return pwd.getpwnam(OTHER_USER).pw_uid
        except KeyError:
            pass
    return 54_321


def system_python():
    """A Python another user can run (the test's own may live in root's home)."""
    for candidate in ("/usr/bin/python3", "/usr/local/bin/python3"):
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.skip("no system Python for another user")


def as_user(uid, argv, env=None, timeout=20):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=lambda: (os.setgroups([]), os.setgid(uid), os.setuid(uid)))


CONNECT = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
except OSError as error:
    print("refused", error.errno)
    sys.exit()
try:
    s.sendall(b'{"req_id":1,"type":"Hello","payload":{"client_version":"x"}}\\n')
    print("answered" if s.recv(4096) else "disconnected")
except (BrokenPipeError, ConnectionResetError):
    print("disconnected")
"""


@needs_root
def test_another_user_cannot_connect_or_read(orchestrator):
    uid = other_uid()
    path = str(orchestrator.socket_path)
    assert stat.S_IMODE(os.stat(orchestrator.runtime_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    outcome = as_user(uid, [system_python(), "-c", CONNECT, path])
    assert outcome.stdout.split()[0] == "refused", outcome
    # Even through permissions opened by mistake, the orchestrator sends nothing to another uid.
    os.chmod(orchestrator.runtime_dir, 0o711)
    os.chmod(path, 0o666)
    try:
        outcome = as_user(uid, [system_python(), "-c", CONNECT, path])
    finally:
        os.chmod(orchestrator.runtime_dir, 0o700)
        os.chmod(path, 0o600)
    assert outcome.stdout.strip() == "disconnected", outcome


def clear_leftover(shared, uid):
    """What a run of the other user itself left at `shared` (its lock file) is ours to remove;
    anything else there is somebody's, and the test cannot take its place."""
    if shared.is_dir() and not shared.is_symlink() and shared.stat().st_uid == uid:
        shutil.rmtree(shared)
    if shared.exists() or shared.is_symlink():
        pytest.skip(f"{shared} exists already")


@needs_root
def test_a_taken_shared_directory_is_refused_with_the_reason():
    """Root plays the other user, taking /tmp/keltohub-<uid> of a user with no home. The cases
    run one after the other: they share that one path."""
    uid = other_uid()
    shared = pathlib.Path(f"/tmp/keltohub-{uid}")
    clear_leftover(shared, uid)
    for squat in ["directory_0700", "directory_0777", "symlink"]:
        target = tempfile.mkdtemp()
        try:
            if squat == "symlink":
                shared.symlink_to(target)
            else:
                shared.mkdir(mode=0o700)
                os.chmod(shared, int(squat[-4:], 8))
            env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
            orchestrator_run = as_user(uid, [str(find_kelto()), "--headless"], env=env)
            client_run = as_user(uid, [system_python(), "-c", "import kelto_python\n"
                                       "try:\n    kelto_python.KeltoClient()\n"
                                       "except Exception as error:\n    print(error)"], env=env)
        finally:
            if shared.is_symlink() or shared.is_file():
                shared.unlink()
            elif shared.exists():
                shared.rmdir()
            os.rmdir(target)
        assert orchestrator_run.returncode == 1, squat
        assert client_run.stdout.startswith("Failed to connect to orchestrator: "), squat
        for message in (orchestrator_run.stderr, client_run.stdout):
            assert str(shared) in message, message
            if squat == "symlink":
                assert "is a symbolic link owned by root (uid 0)" in message
            else:
                assert "is owned by root (uid 0), not by you" in message
            assert "XDG_RUNTIME_DIR" in message, message


@needs_root
def test_an_orchestrator_of_another_user_is_refused_at_once_with_the_reason(runtime_dir,
                                                                          monkeypatch):
    """The kernel records a listener's user when it starts listening: the socket is bound here
    and listened on by a child that has become the other user."""
    monkeypatch.setenv("KELTO_ORCHESTRATOR", str(runtime_dir / "nothing-to-start"))
    path = str(runtime_dir / "keltohub-skill")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    ready, release = os.pipe(), os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.setgid(other_uid())
            os.setuid(other_uid())
            listener.listen(4)
            os.write(ready[1], b"x")
            os.read(release[0], 1)
        finally:
            os._exit(0)
    try:
        assert os.read(ready[0], 1) == b"x"
        started = time.monotonic()
        with pytest.raises(RuntimeError) as caught:
            kelto_python.KeltoClient()
        took = time.monotonic() - started
    finally:
        os.write(release[1], b"x")
        os.waitpid(child, 0)
        listener.close()
        for end in ready + release:
            os.close(end)
    assert str(caught.value) == ("Failed to connect to orchestrator: the server on " + path +
                                 " runs as another user; not using it")
    assert took < 1


def fd_targets(pid):
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            pass
    return out


def test_programs_inherit_only_their_terminal(kc):
    terminal = kc.spawn("fds", command="echo pid=$$; exec sleep 600")
    pid = int(re.search(r"pid=(\d+)", kc.wait_until(terminal, r"pid=\d+", 10_000)).group(1))
    # While `sleep` starts, its dynamic loader briefly holds the files it maps; a descriptor that
    # leaked from the orchestrator stays open, so the last look decides.
    deadline = time.monotonic() + 5
    targets = fd_targets(pid)
    while sorted(targets) != [0, 1, 2] and time.monotonic() < deadline:
        time.sleep(0.01)
        targets = fd_targets(pid)
    assert sorted(targets) == [0, 1, 2]
    assert len(set(targets.values())) == 1 and targets[0].startswith("/dev/pts/"), targets


def test_nothing_of_the_terminals_is_written_to_disk(kc, orchestrator):
    terminal = kc.spawn("secret", command="echo s3cr3t-content; exec sleep 600")
    kc.wait_until(terminal, "s3cr3t-content", 10_000)
    kc.read(terminal, history=True)
    writable = []
    for fd, target in fd_targets(orchestrator.pid).items():
        if not target.startswith("/") or target.startswith(("/dev/pts/", "/dev/ptmx", "/dev/null")):
            continue
        flags = int(open(f"/proc/{orchestrator.pid}/fdinfo/{fd}").read().split("flags:")[1]
                    .split()[0], 8)
        if flags & (os.O_WRONLY | os.O_RDWR):
            writable.append(target)
    lock = orchestrator.runtime_dir / "keltohub-skill.lock"
    assert set(writable) <= {str(lock)}, writable
    # The lock file keeps the last terminal id handed out, and nothing else.
    assert lock.read_text().strip() == str(terminal)
    assert sorted(os.listdir(orchestrator.runtime_dir)) == ["keltohub-skill",
                                                            "keltohub-skill.lock"]

"""The orchestrator's output as positions (ScreenControl output:, expect: and marks:)."""

import json
import threading

import pytest

from orchestrator_fixtures import kc, orchestrator  # noqa: F401

MARK = "\\033]133;{}\\007"  # as printf writes an OSC 133 mark


def control(kc, terminal, action):
    """The result of one action, failed or not: content, summary (parsed) and error."""
    result = kc.batch([{"type": "ScreenControl",
                        "payload": {"id": terminal, "action": action}}])["sub_results"][0]
    summary = json.loads(result["summary"]) if "summary" in result else None
    return result.get("content"), summary, result.get("error")


def quiet_cat(kc, **options):
    """A terminal that shows exactly the bytes written to it."""
    terminal = kc.spawn("cat", command="stty raw -echo; exec cat", **options)
    kc.wait_until_stable(terminal, 50, 10_000)
    return terminal


def test_lines_keep_their_numbers_and_lost_lines_are_counted(kc):
    terminal = kc.spawn("seq", command="seq 1 60; exec cat", rows=5, max_lines=10)
    kc.wait_until(terminal, r"(?m)^60$", 10_000)
    # 60 lines and the empty row of the cursor: 56 scrolled off, the oldest 46 of them lost.
    content, summary, _ = control(kc, terminal, "output:0.0")
    assert summary["top"] == 56 and summary["cursor"] == [60, 0]
    assert summary["line"] == 46 and summary["lost"] == 46
    assert content.split("\n") == [str(n) for n in range(47, 61)]
    # Line N holds the number N+1, on the screen and in the scrollback alike.
    content, summary, _ = control(kc, terminal, "output:57.1")
    assert (content, summary["line"], summary["start"], summary["lost"]) == ("58\n59\n60", 57, 1, 0)
    assert control(kc, terminal, "output:50.0")[0].split("\n")[0] == "51"
    # Past the text: nothing, from where the text ends.
    content, summary, _ = control(kc, terminal, "output:90.3")
    assert (content, summary["line"], summary["start"]) == ("", 90, 0)


def test_lines_the_terminal_wrapped_are_listed_with_their_blanks(kc):
    terminal = quiet_cat(kc, cols=10, rows=4, max_lines=10)
    # 25 characters, a space where the first row ends, then a line as wide as the screen.
    kc.write(terminal, "first row second row end\r\n0123456789\r\nlast")
    kc.wait_until(terminal, "last", 5000)
    content, summary, _ = control(kc, terminal, "output:0.0")
    assert content == "first row\nsecond row\n end\n0123456789\nlast"
    assert summary["wrapped"] == [[0, 1], [1, 0]]
    assert control(kc, terminal, "output:1.0")[1]["wrapped"] == [[1, 0]]
    kc.write(terminal, "\r\n" * 4)  # the wrapped lines scroll into the scrollback with their marks
    kc.wait_until_stable(terminal, 50, 5000)
    assert control(kc, terminal, "output:0.0")[1]["wrapped"] == [[0, 1], [1, 0]]


def test_expect_matches_only_after_its_position_and_says_where_the_match_ends(kc):
    terminal = quiet_cat(kc)
    kc.write(terminal, "ab\r\nab\r\n")
    # From column 1 of line 0: the first "ab" starts before it, the second one matches.
    content, summary, error = control(kc, terminal, "expect:0.1;2000;l;ab")
    assert error is None and summary["end"] == [1, 2] and content == "ab\nab"
    # `^` sees the line before a changed line, so that it cannot match in its middle.
    kc.write(terminal, "yx")
    _, summary, error = control(kc, terminal, "expect:1.2;200;l;(?m)^x")
    assert error == f"timed out after 200 ms: the pattern did not appear in the output on " \
        f"terminal {terminal}" and "end" not in summary
    kc.write(terminal, "\r\nx")
    _, summary, error = control(kc, terminal, "expect:1.2;2000;l;(?m)^x")
    assert error is None and summary["end"] == [3, 1]


@pytest.mark.parametrize("flags", ["l", ""])
def test_expect_waits_for_output_that_comes_later_and_across_lines(kc, flags):
    terminal = quiet_cat(kc, rows=4)
    _, start, _ = control(kc, terminal, "output:0.0+")
    for n in range(30):  # each write is looked at once; the match spans lines when allowed
        kc.write(terminal, f"n{n}\r\n")
    pattern = r"(?m)^n28$" if flags else r"n27\nn28"
    _, summary, error = control(kc, terminal, f"expect:{start['from'][0]}.0;5000;{flags};{pattern}")
    assert error is None and summary["end"] == [28, 3]


def test_the_cursor_floor_leaves_out_what_was_there_before(kc):
    terminal = quiet_cat(kc)
    kc.write(terminal, "old\r\n")
    kc.wait_until(terminal, "old", 5000)
    _, summary, error = control(kc, terminal, "expect:0.0+;200;l;old")
    assert error.startswith("timed out") and summary["from"] == [1, 0]
    _, summary, error = control(kc, terminal, "expect:0.0;200;l;old")
    assert error is None and summary["from"] == [0, 0]


def test_prompt_marks_are_recorded_where_they_were_written_and_never_shown(kc):
    script = (f"printf 'out\\n{MARK.format('D;7')}{MARK.format('A')}$ {MARK.format('B')}'; "
              "exec cat")
    terminal = kc.spawn("marks", command=f"stty -echo; {script}")
    content, summary, error = control(kc, terminal, "marks:0.1;5000;DB")
    assert error is None and content == "out\n$"
    assert summary["marks"] == [["D", 1, 0, 7], ["A", 1, 0, None], ["B", 1, 2, None]]
    # Those after a position: one right there ended what came before it.
    assert control(kc, terminal, "output:1.0")[1]["marks"] == [["B", 1, 2, None]]
    assert summary["prompt"] is True
    assert kc.read(terminal, True) == "out\n$"
    # The first line feed after the end of the prompt: where a shell's output starts.
    kc.write(terminal, "typed\r")
    _, summary, _ = control(kc, terminal, "marks:1.2;5000;c")
    assert summary["marks"][-1] == ["c", 2, 0, None] and summary["prompt"] is False


def test_a_mark_split_across_writes_is_recorded(kc):
    # The program writes the mark in two pieces, a pause between them, so that the orchestrator
    # reads them apart.
    script = ("printf '\\033]13'; sleep 0.3; printf '3;D;42\\033'; sleep 0.3; printf '\\\\done'; "
              "exec cat")
    terminal = kc.spawn("split", command=f"stty -echo; {script}")
    content, summary, error = control(kc, terminal, "marks:0.0;5000;D")
    assert error is None and summary["marks"] == [["D", 0, 0, 42]]
    kc.wait_until(terminal, "done", 5000)
    assert kc.read(terminal, True) == "done"


def test_a_wait_counts_marks_that_come_while_it_waits_wherever_they_are(kc):
    # A command that clears the screen writes its end above where it started.
    terminal = quiet_cat(kc, rows=5)
    kc.write(terminal, "1\r\n2\r\n3\r\n4\r\n")
    kc.wait_until(terminal, "4", 5000)
    started = control(kc, terminal, "output:0.0+")[1]["from"]
    results = kc.batch([
        {"type": "ScreenControl",
         "payload": {"id": terminal, "action": f"marks:{started[0]}.{started[1]}+;5000;D"}},
        {"type": "ScreenWrite", "payload": {"id": terminal, "text": "\x1b[H\x1b[2J\x1b]133;D;0\x07"}},
    ], parallel=True)["sub_results"]
    assert results[0]["status"] == "success"
    assert json.loads(results[0]["summary"])["marks"] == [["D", 0, 0, 0]]


def test_marks_written_before_a_clear_still_count_where_they_stand(kc):
    # The newest mark stands above an older one, which still lies after the position asked about.
    terminal = quiet_cat(kc, rows=5)
    kc.write(terminal, "1\r\n2\r\n3\r\n4\r\n\x1b]133;D;1\x07\x1b[H\x1b[2J\x1b]133;D;2\x07x")
    kc.wait_until(terminal, "x", 5000)
    assert control(kc, terminal, "output:2.0")[1]["marks"] == [["D", 4, 0, 1]]
    assert control(kc, terminal, "output:0.0")[1]["marks"] == [["D", 4, 0, 1]]
    assert control(kc, terminal, "output:4.0")[1]["marks"] == []


@pytest.mark.parametrize("action, message", [
    ("output:1", "expected output:LINE.COL"),
    ("expect:0.0;x;l;a", "expected expect:LINE.COL;TIMEOUT_MS;FLAGS;PATTERN"),
    ("expect:0.0;10;l;(", "invalid pattern: missing ): ("),
    ("marks:0.0;10;", "expected marks:LINE.COL;TIMEOUT_MS;KINDS"),
    ("expect:0.0;10;lw9;ab;a", "expected expect:"),  # less text than the count says
    ("expect:0.0;10;lw1;ab;a", "expected expect:"),  # no ';' after the text
    ("expect:0.0;10;lw;a", "expected expect:"),
])
def test_malformed_actions_are_refused(kc, action, message):
    terminal = quiet_cat(kc)
    assert message in control(kc, terminal, action)[2]


def test_a_wait_types_its_own_text_once_it_has_its_start(kc):
    terminal = quiet_cat(kc)
    kc.write(terminal, "ab;c ")
    kc.wait_until(terminal, "ab;c", 5000)
    # The count says where the text ends, so it may hold ';'; the old "ab;c" is before the
    # cursor, so only the typed one matches.
    content, summary, error = control(kc, terminal, "expect:0.0+;5000;lw4;ab;c;ab;c")
    assert error is None and content == "ab;c ab;c" and summary["end"] == [0, 9]
    _, summary, error = control(kc, terminal, "marks:0.0+;5000;D;\x1b]133;D;5\x07")
    assert error is None and summary["marks"] == [["D", 0, 9, 5]]
    # Typed even when the pattern does not compile, as a ScreenWrite beside it would be.
    assert "invalid pattern" in control(kc, terminal, "expect:0.0+;100;w2;zz;(")[2]
    kc.wait_until(terminal, "zz", 5000)


def test_a_wait_ends_with_the_program_or_the_terminal(kc):
    terminal = kc.spawn("short", command="sleep 0.2; exit 5")
    _, summary, error = control(kc, terminal, "expect:0.0;5000;l;never")
    assert error == f"the program of terminal {terminal} exited with code 5 before the pattern " \
        "appeared"
    assert summary is not None
    assert control(kc, 999, "output:0.0")[2] == "no terminal with id 999"


def test_a_changed_line_that_ends_empty_brings_no_old_match(kc):
    # The wait looks again from the line before the first changed one; when the changed lines
    # end up empty, nothing of that line before the position may match.
    terminal = quiet_cat(kc)
    kc.write(terminal, "ab")
    kc.wait_until(terminal, "ab", 5000)
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(
        control(kc, terminal, "expect:0.2;1500;l;a")))
    waiter.start()
    kc.write(terminal, "\r\nx")
    kc.wait_until(terminal, "x", 5000)
    kc.write(terminal, "\x1b[2K")  # line 1 empty again
    kc.wait_until(terminal, r"\Aab\z", 5000)
    waiter.join()
    assert outcome[0][2].startswith("timed out after 1500 ms")

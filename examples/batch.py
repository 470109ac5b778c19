"""A batch across several sessions: start a few jobs, wait for all of them at once with one
parallel batch, then collect each job's result in a second batch that stops at the first error."""

import kelto_python

JOBS = {
    "lines": "seq 1 100000 | wc -l",
    "kernel": "uname -sr",
    "words": "printf 'one two three\\n' | wc -w",
}


def main():
    client = kelto_python.KeltoClient()

    # One terminal per job; each prints a marker when done so we know what to wait for.
    ids = {}
    for name, command in JOBS.items():
        ids[name] = client.spawn(name, command=f"{command}; echo '== done =='; exec sleep 60")

    # Wait for every job at once: the batch takes as long as the slowest job, not the sum.
    waited = client.batch(
        [{"type": "WaitUntil", "payload": {"id": i, "pattern": "== done ==", "timeout_ms": 10_000}}
         for i in ids.values()],
        parallel=True)
    for name, result in zip(ids, waited["sub_results"]):
        print(f"{name:>7}: {result['status']} after {result['duration_ms']} ms")

    # Read every screen in one round trip; stop at the first failure.
    reads = client.batch(
        [{"type": "ScreenRead", "payload": {"id": i}} for i in ids.values()],
        stop_on_error=True)
    for name, result in zip(ids, reads["sub_results"]):
        output = result.get("content", "").split("\n== done ==")[0]
        print(f"{name:>7}: {output}")

    # Close the terminals this script opened, in one round trip. (Target "all" would also close
    # the terminals of every other client of the orchestrator.)
    client.batch([{"type": "ScreenClose", "payload": {"id": i, "target": "single"}}
                  for i in ids.values()], parallel=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What keeping a journal costs a run now that no post goes out before a synced record names its
recipient: notifier with NOTIFIER_JOURNAL_DIR in a directory on this machine's disk (not a tmpfs),
beside the same run without a journal, against bench.py's stand-ins (nginx over TLS in front of
answer.py, which answers each post D ms after it came; a real memcached), every run checked as
bench.py checks it (exit 0, "200" alone on standard output, nothing on standard error, every
recipient posted to exactly once with its own body, one token read a post).

Rows (alternated, the one that opens swapping from round to round):
  - N = 20,000, D = 100 ms, C = 256, with a journal and without: wall time over N x D / C, the
    network's limit (start-up and preparation are in the wall time);
  - N = 500, D = 100 ms, C = 1 (one after the other), with a journal and without: wall time with
    over without, the median of the rounds' ratios.

    bench/journal_rows.py --notifier BIN --encipher BIN --floor-get BIN
                          [--journal-parent /var/tmp] [--rounds 3] [--recipients N]
                          [--before BIN [--before-name NAME]] [--only-c C]

With --before (a build of an earlier revision), the C = 256 row also runs that build with a
journal, in the same rotation: what the change costs beside what the journal cost before it.

bench/run.sh --journal-rows builds what it needs and runs this.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402

D_MS = 100
ROWS = [  # (N, C, target)
    (20000, 256, "wall / (N x D / C) with a journal at most 1.08"),
    (500, 1, "wall with a journal / without at most 1.05 (median of the rounds' ratios)"),
]
WITH, WITHOUT = "journal", "no journal"


class JournalBench(bench.Bench):
    """bench.py's stand-ins and checks; each run with a journal gets a fresh directory."""

    journal_parent = None
    journaled = False

    def env(self, config_file, latency_ms=0, concurrency=None, system_authorities=False):
        env = super().env(config_file, latency_ms, concurrency, system_authorities)
        if self.journaled:
            directory = tempfile.mkdtemp(prefix="notifier-journal-", dir=self.journal_parent)
            os.chmod(directory, 0o700)
            self.directories.append(directory)
            env["NOTIFIER_JOURNAL_DIR"] = directory
        return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifier", required=True)
    parser.add_argument("--encipher", required=True)
    parser.add_argument("--floor-get", required=True)
    parser.add_argument("--journal-parent", default="/var/tmp",
                        help="a directory on the disk to measure (not a tmpfs)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--recipients", type=int,
                        help="run every row on N recipients (to try the script out)")
    parser.add_argument("--before", help="an earlier revision's build, run with a journal at C > 1")
    parser.add_argument("--before-name", default="before")
    parser.add_argument("--only-c", type=int, help="run only the row of this C")
    args = parser.parse_args()
    before = args.before_name + ", journal"
    # What bench.Bench reads of its arguments.
    args.wrap, args.no_tls_resumption, args.delay_proxy = "", False, None

    results = {}
    with tempfile.TemporaryDirectory(prefix="notifier-bench-journal-") as work:
        runner = JournalBench(args, work, [D_MS])
        runner.journal_parent = args.journal_parent
        runner.directories = []
        try:
            for n, c, _ in ROWS:
                if args.only_c and c != args.only_c:
                    continue
                n = args.recipients or n
                programs = [(WITH, None, True), (WITHOUT, None, False)]
                if args.before and c > 1:
                    programs.append((before, args.before, True))
                for round_index in range(args.rounds):
                    shift = round_index % len(programs)
                    for name, binary, journaled in programs[shift:] + programs[:shift]:
                        print(f"N = {n}, D = {D_MS} ms, C = {c}, round {round_index + 1}: "
                              f"{name} ...", file=sys.stderr, flush=True)
                        runner.journaled = journaled
                        result = runner.run(n, concurrency=c if c > 1 else None,
                                            latency_ms=D_MS, floor=False, notifier=binary,
                                            most_cache_connections=bench.MOST_CACHE_CONNECTIONS)
                        results.setdefault((n, c), {}).setdefault(name, []).append(result)
        finally:
            runner.stop()
            for directory in runner.directories:
                shutil.rmtree(directory, ignore_errors=True)

    print(f"machine: {os.cpu_count()} CPUs; journal under {args.journal_parent}; "
          f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    invalid = False
    print("| N | C | run | round | wall ms | N x D / C ms | wall / (N x D / C) | CPU ms "
          "| load 1 min | valid |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (n, c), runs in results.items():
        limit_ms = n * D_MS / c
        for name in runs:
            for index, r in enumerate(runs[name], start=1):
                invalid = invalid or bool(r["faults"])
                valid = "yes" if not r["faults"] else "NO: " + "; ".join(r["faults"])
                print(f"| {n} | {c} | {name} | {index} | {r['wall'] * 1e3:.0f} | {limit_ms:.0f} "
                      f"| {r['wall'] * 1e3 / limit_ms:.3f} | {r['cpu'] * 1e3:.0f} "
                      f"| {r['load']:.2f} | {valid} |")
    print()
    for (n, c), runs in results.items():
        limit_ms = n * D_MS / c
        with_walls = [r["wall"] * 1e3 for r in runs[WITH]]
        without_walls = [r["wall"] * 1e3 for r in runs[WITHOUT]]
        ratios = [w / o for w, o in zip(with_walls, without_walls)]
        print(f"N = {n}, C = {c}: median wall with a journal {statistics.median(with_walls):.0f} ms"
              f" ({statistics.median(with_walls) / limit_ms:.3f} x N x D / C), without "
              f"{statistics.median(without_walls):.0f} ms "
              f"({statistics.median(without_walls) / limit_ms:.3f} x); with / without, round by "
              f"round: {', '.join(f'{x:.3f}' for x in ratios)}, median "
              f"{statistics.median(ratios):.3f}")
        if before in runs:
            befores = [r["wall"] * 1e3 for r in runs[before]]
            print(f"  {before}: median {statistics.median(befores):.0f} ms "
                  f"({statistics.median(befores) / limit_ms:.3f} x); this build's journal / "
                  f"{args.before_name}'s, round by round: "
                  f"{', '.join(f'{w / b:.3f}' for w, b in zip(with_walls, befores))}")
        if c > 1:
            figure = statistics.median(with_walls) / limit_ms
            ok = figure <= 1.08
        else:
            figure = statistics.median(ratios)
            ok = figure <= 1.05
        target = next(t for rn, rc, t in ROWS if rc == c)
        note = " (the target is for the row's own N)" if args.recipients else ""
        print(f"  target: {target}: {figure:.3f} {bench.verdict(ok)}{note}")
    return 1 if invalid else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        print("interrupted; everything started was stopped", file=sys.stderr)
        sys.exit(130)

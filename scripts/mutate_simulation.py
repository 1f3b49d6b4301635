#!/usr/bin/env python3
"""Plants faults in the program, one at a time, and shows that the operator-life simulation's CI
seeds catch every one: for each fault, the first seed whose history failed and how long the
simulation took to get there.

The tree (tracked files, as they stand in the working copy) is copied to a scratch directory and
built there (RelWithDebInfo, through ccache); the repository itself is never touched. First the
simulation runs over the seeds unchanged, and must pass; then each fault is planted by a small
textual patch to the production code, the simulation rebuilt and run until its first failing
history, and the patch taken out again. A patch that no longer applies (its text is not found
exactly once) stops the script with an error, checked for every fault before anything is built:
the code moved, and the patch must be brought to where the fault now belongs.

    scripts/mutate_simulation.py [--seeds 1-20000] [--only NAME[,NAME...]] [--list]
                                 [--tolerate scopes,stops,cuts] [--keep]

--tolerate runs the simulation with NOTIFIER_SIM_TOLERATE (see tests/simulation/truth_model.h),
for a build that lacks those rules. Exits 1 when the unchanged tree fails or any fault survives
every seed, 2 when a patch does not apply or the patched tree does not build. Not part of CI (a
few minutes for the faults that are caught early, about as long as the simulation's full run for
one that survives).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Patch:
    """Replaces `old` by `new` in `path`; `old` must occur exactly once."""

    def __init__(self, path, old, new):
        self.path, self.old, self.new = path, old, new


# Each fault: a name, what it is, and the patches that plant it.
FAULTS = [
    (
        "held-back-advice",
        "the advice naming --resume for a held-back run with only unknown recipients",
        [
            Patch(
                "notifier/run/run_lines.cpp",
                '" of this notice and list is unfinished: " + adviceFor(counts) +',
                '" of this notice and list is unfinished: " +\n'
                "         (counts.notStarted == 0 && counts.unknown > 0\n"
                '              ? "notifier --resume sends to " + std::to_string(counts.unknown) +\n'
                '                    " not started"\n'
                "              : adviceFor(counts)) +",
            )
        ],
    ),
    (
        "count-below-zero",
        "a count going below zero (a new segment keeps the last one's recipients as its own)",
        [
            Patch(
                "notifier/journal/journal_ledger.cpp",
                "    for (std::uint8_t& byte : bytes_) byte = static_cast<std::uint8_t>(byte & ~kTakenBit);\n",
                "",
            )
        ],
    ),
    (
        "ended-as-retryable",
        "an ended send (its post out, no answer to say what became of it) recorded as a retryable failure",
        [
            Patch(
                "notifier/run/run_ledger.cpp",
                ".retryable = result.error().retry == Retry::kMayPass,\n"
                "                           .uncertain = result.error().retry == Retry::kUncertain,",
                ".retryable = result.error().retry != Retry::kNever,\n"
                "                           .uncertain = false,",
            )
        ],
    ),
    (
        "start-after-post",
        "a start recorded after its post",
        [
            Patch(
                "notifier/delivery/delivery_engine.cpp",
                "      if (!observer_.starting(send->send.position())) {\n"
                "        outcome_.stopped = true;\n"
                "        return;\n"
                "      }\n",
                "",
            ),
            Patch(
                "notifier/delivery/delivery_engine.cpp",
                "            onPosted(slot, std::move(answer));\n"
                "          }\n"
                "        });\n",
                "            onPosted(slot, std::move(answer));\n"
                "          }\n"
                "        });\n"
                "    if (send.attempts() == 1) static_cast<void>(observer_.starting(send.position()));\n",
            ),
        ],
    ),
    (
        "not-sent-forgets",
        "a not-sent refusal that forgets a retryable or unknown standing",
        [
            Patch(
                "notifier/journal/journal_ledger.cpp",
                "return current == Standing::kInFlight ? beforeStart : current;",
                "return current == Standing::kInFlight && beforeStart != Standing::kDelivered\n"
                "                 ? Standing::kNotStarted\n"
                "                 : current;",
            )
        ],
    ),
    (
        "45009-for-good",
        "45009 recorded as the follower's final failure",
        [
            Patch(
                "notifier/delivery/limit_policy.cpp",
                "return {.kind = Verdict::Kind::kNotSent, .stopAll = failure.cause};",
                "return {.kind = Verdict::Kind::kOutcome, .stopAll = failure.cause};",
            )
        ],
    ),
    (
        "post-before-sync",
        "a post released before its start is synced",
        [
            Patch(
                "notifier/run/run_journal.cpp",
                "  if (writer_.syncedThrough() < cover->second) return false;\n",
                "",
            )
        ],
    ),
    (
        "unsent-as-unknown",
        "a send that never went out (a token read, the pause before the retry) recorded as unknown "
        "at a stop",
        [
            Patch(
                "notifier/delivery/delivery_engine.cpp",
                "WechatTransport::Progress progress = WechatTransport::Progress::kUnsent;",
                "WechatTransport::Progress progress = WechatTransport::Progress::kBodyOut;",
            )
        ],
    ),
    (
        "unposted-as-unknown",
        "a post still waiting for its connection recorded as unknown at a stop",
        [
            Patch(
                "notifier/delivery/delivery_engine.cpp",
                "if (send.step() == Send::Step::kPost) progress = engine_.transport_.progress(slot);",
                "if (send.step() == Send::Step::kPost) progress = WechatTransport::Progress::kBodyOut;",
            )
        ],
    ),
]


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def copy_tree(destination):
    """The tracked files of the working copy, as they stand."""
    files = subprocess.run(
        ["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True
    ).stdout.split(b"\0")
    for name in files:
        if not name:
            continue
        relative = name.decode()
        source = os.path.join(ROOT, relative)
        if not os.path.isfile(source):
            continue
        target = os.path.join(destination, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)


def build(tree):
    environment = dict(os.environ)
    environment.setdefault("CCACHE_DIR", "/work/ccache" if os.path.isdir("/work/ccache") else "")
    environment.setdefault("CCACHE_BASEDIR", os.path.dirname(tree))
    environment.setdefault("CCACHE_NOHASHDIR", "1")
    if not environment["CCACHE_DIR"]:
        del environment["CCACHE_DIR"]
    build_dir = os.path.join(tree, "build")
    if not os.path.isdir(build_dir):
        run(
            [
                "cmake", "-S", tree, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache",
            ],
            stdout=subprocess.DEVNULL, env=environment,
        )
    run(
        ["cmake", "--build", build_dir, "-j2", "--target", "simulation_tests"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment,
    )
    return os.path.join(build_dir, "tests", "simulation_tests")


def simulate(binary, seeds, tolerate):
    """Runs the simulation until its first failing history: (seed or None, seconds, output)."""
    environment = dict(os.environ, NOTIFIER_SIM_SEEDS=seeds, NOTIFIER_SIM_FIRST_FAULT="1")
    environment.pop("NOTIFIER_SIM_TOLERATE", None)
    if tolerate:
        environment["NOTIFIER_SIM_TOLERATE"] = tolerate
    began = time.monotonic()
    done = subprocess.run([binary], env=environment, capture_output=True, text=True)
    seconds = time.monotonic() - began
    found = re.search(r"seed (\d+) \(", done.stdout)
    if done.returncode != 0 and not found:
        sys.exit("the simulation failed without naming a seed:\n" + done.stdout[-3000:])
    return (int(found.group(1)) if found else None), seconds, done.stdout


def check_patches(tree, faults):
    """Every fault's patches apply, each to exactly one place, before anything is built."""
    for name, _, patches in faults:
        texts = {}
        for patch in patches:
            if patch.path not in texts:
                with open(os.path.join(tree, patch.path), encoding="utf-8") as f:
                    texts[patch.path] = f.read()
            found = texts[patch.path].count(patch.old)
            if found != 1:
                raise LookupError(
                    f"{name}: {patch.path}: the text to patch occurs {found} times, not once:\n"
                    f"{patch.old}"
                )
            texts[patch.path] = texts[patch.path].replace(patch.old, patch.new)


def plant(tree, patches):
    """Applies `patches`; returns the files' original texts, to put back."""
    originals = {}
    for patch in patches:
        path = os.path.join(tree, patch.path)
        text = originals.get(patch.path)
        if text is None:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            originals[patch.path] = text
        with open(path, encoding="utf-8") as f:
            current = f.read()
        if current.count(patch.old) != 1:
            restore(tree, originals)
            raise LookupError(
                f"{patch.path}: the text to patch occurs {current.count(patch.old)} times, not "
                f"once:\n{patch.old}"
            )
        with open(path, "w", encoding="utf-8") as f:
            f.write(current.replace(patch.old, patch.new))
    return originals


def restore(tree, originals):
    for relative, text in originals.items():
        with open(os.path.join(tree, relative), "w", encoding="utf-8") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", default="1-20000")
    parser.add_argument("--only", default="", help="comma-separated fault names")
    parser.add_argument("--list", action="store_true", help="list the faults and exit")
    parser.add_argument("--tolerate", default="", help="NOTIFIER_SIM_TOLERATE for every run")
    parser.add_argument("--keep", action="store_true", help="keep the scratch tree")
    args = parser.parse_args()

    if args.list:
        for name, what, _ in FAULTS:
            print(f"{name:20} {what}")
        return 0
    chosen = [f for f in FAULTS if not args.only or f[0] in args.only.split(",")]
    if not chosen:
        sys.exit("no fault of that name (--list names them)")

    scratch = tempfile.mkdtemp(prefix="notifier-mutate-")
    tree = os.path.join(scratch, "tree")
    try:
        copy_tree(tree)
        try:
            check_patches(tree, chosen)
        except LookupError as error:
            print(f"PATCH DOES NOT APPLY: {error}", file=sys.stderr, flush=True)
            return 2
        print(f"building the unchanged tree in {tree}", flush=True)
        binary = build(tree)
        seed, seconds, output = simulate(binary, args.seeds, args.tolerate)
        if seed is not None:
            print(f"the unchanged tree fails seed {seed} ({seconds:.0f} s): "
                  "no fault can be told apart", flush=True)
            print(output[-4000:])
            return 1
        print(f"unchanged: seeds {args.seeds} pass in {seconds:.0f} s", flush=True)

        survived = []
        for name, what, patches in chosen:
            try:
                originals = plant(tree, patches)
            except LookupError as error:
                print(f"{name}: PATCH DOES NOT APPLY: {error}", file=sys.stderr, flush=True)
                return 2
            try:
                binary = build(tree)
                seed, seconds, _ = simulate(binary, args.seeds, args.tolerate)
            except subprocess.CalledProcessError:
                print(f"{name}: THE PATCHED TREE DOES NOT BUILD", file=sys.stderr, flush=True)
                return 2
            finally:
                restore(tree, originals)
            if seed is None:
                survived.append(name)
                print(f"{name:20} SURVIVED seeds {args.seeds} ({seconds:.0f} s): {what}", flush=True)
            else:
                print(f"{name:20} caught by seed {seed} after {seconds:.1f} s: {what}", flush=True)
        return 1 if survived else 0
    finally:
        if args.keep:
            print(f"scratch tree kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

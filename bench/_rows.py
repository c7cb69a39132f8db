"""The hot rows of a benchmark against their floors, and the same rows of
another build side by side.

A benchmark calls `main_rows(argv, cases)`, `cases()` giving a list of
(row, n, {column: (statement, names), ...}):

    bench_x.py --rows              the rows of the modules on the path, JSON
    bench_x.py --against DIR       those rows of this tree and of the build in
                                   DIR (another checkout, built in place), in
                                   alternating processes (--passes N pairs of
                                   them, 2 by default), as one table
    bench_x.py --instructions DIR  the same table in instructions per call,
                                   counted by valgrind's callgrind

Every time is ns per execution of the statement, the median of 5 rounds
of n whose columns alternate (so that load from elsewhere falls on all of
them alike), less the bare loop's own cost.  Instruction counts are those
of n // 100 executions (at least 50) after as many to warm up, less those
of a function that does nothing, divided by their number: repeatable to a
few instructions from run to run.
"""
import glob
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5


def _loop(stmt, names):
    ns = dict(names)
    exec(compile("def _f(_n):\n    for _ in range(_n):\n        %s\n" % stmt, "<row>", "exec"), ns)
    return ns["_f"]


def median_ns(cols, n):
    """Median ns per statement of each column over ROUNDS alternating rounds."""
    loops = {k: _loop(stmt, names) for k, (stmt, names) in cols.items()}
    loops[None] = _loop("pass", {})
    for f in loops.values():
        f(max(1, n // 10))
    got = {k: [] for k in loops}
    for _ in range(ROUNDS):
        for k, f in loops.items():
            t0 = time.perf_counter_ns()
            f(n)
            got[k].append((time.perf_counter_ns() - t0) / n)
    bare = statistics.median(got.pop(None))
    return {k: statistics.median(v) - bare for k, v in got.items()}


def _call(stmt, names):
    ns = dict(names)
    exec(compile("def _g():\n    %s\n" % stmt, "<row>", "exec"), ns)
    return ns["_g"]


def counted_rows(cases):
    """Runs every column of every row between the zeroing and the dump of
    callgrind's counters (one dump each, in the order returned)."""
    import _bench_floors
    order = []
    for row, n, cols in cases():
        k = max(50, n // 100)
        for col, (stmt, names) in list(cols.items()) + [(None, ("pass", {}))]:
            f = _call(stmt, names)
            for _ in range(k):
                f()
            _bench_floors.instructions(f, k)
            order.append((row, col, k))
    return order


def _count(script, root):
    """{row: {column: instructions per call}} of the build in `root`."""
    # One seed for every run: the probing of the dicts searched is the same.
    env = dict(os.environ, PYTHONPATH=str(root), PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg")
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                               sys.executable, script, "--counted"], env=env, check=True,
                              capture_output=True, text=True)
        order = json.loads(proc.stdout.splitlines()[-1])
        dumps = sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
        totals = [int(re.search(r"^summary: (\d+)", open(p).read(), re.M).group(1))
                  for p in dumps]
    got, bare = {}, {}
    for (row, col, k), total in zip(order, totals):
        if col is None:
            bare[row] = total / k
        else:
            got.setdefault(row, {})[col] = total / k
    return {row: {col: v - bare[row] for col, v in cols.items()} for row, cols in got.items()}


def _run(script, root, passes):
    env = dict(os.environ, PYTHONPATH=str(root))
    out = subprocess.run([sys.executable, script, "--rows"], env=env, check=True,
                         capture_output=True, text=True).stdout
    passes.append(json.loads(out))


def main_rows(argv, cases):
    """Handles --rows, --against and --instructions; False when none was
    asked for."""
    if "--rows" in argv:
        print(json.dumps({row: median_ns(fns, n) for row, n, fns in cases()}))
        return True
    if "--counted" in argv:
        print(json.dumps(counted_rows(cases)))
        return True
    flag = "--against" if "--against" in argv else "--instructions"
    if flag not in argv:
        return False
    other = pathlib.Path(argv[argv.index(flag) + 1]).resolve()
    here = pathlib.Path(__file__).resolve().parents[1]
    script = str(pathlib.Path(sys.argv[0]).resolve())
    before, after = [], []
    if flag == "--instructions":
        before.append(_count(script, other))
        after.append(_count(script, here))
        print("instructions per call (callgrind); before = %s, after = %s" % (other, here))
    else:
        passes = int(argv[argv.index("--passes") + 1]) if "--passes" in argv else 2
        for _ in range(passes):  # alternate the builds, median of the passes' medians
            _run(script, other, before)
            _run(script, here, after)
        print("ns per call, median of %d rounds; before = %s, after = %s" % (ROUNDS, other, here))
    print("%-40s %8s %8s %8s %8s %7s %7s %7s %7s" % (
        "row", "Python", "before", "after", "floor", "bef/fl", "aft/fl", "py/bef", "py/aft"))
    for row in before[0]:
        def fig(passes, col):
            vals = [p[row][col] for p in passes if col in p[row]]
            return statistics.median(vals) if vals else float("nan")
        b, a, f = fig(before, "ravu"), fig(after, "ravu"), fig(after, "floor")
        # Python beside each build from the same processes as that build.
        pb, pa = fig(before, "python"), fig(after, "python")
        print("%-40s %8.0f %8.0f %8.0f %8.0f %6.2fx %6.2fx %6.2fx %6.2fx" % (
            row, pa, b, a, f, b / f, a / f, pb / b, pa / a))
        for col in sorted(set(before[0][row]) - {"python", "ravu", "floor"}):
            print("  %-42s %10.0f" % (col, fig(after, col)))
    return True

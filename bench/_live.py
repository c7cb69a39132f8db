"""Shared by the live-stream benchmarks: the sender of the tests, the plain
threaded "latest frame" reader a user without ravu writes, ravu's reader set
up as a user does, the child processes that run a reader with the ravu of a
given tree, and the figures made from what the readers read.

Each reader runs in a child process of its own, so that its CPU time is its
own; the child imports ravu from the tree given (PYTHONPATH), the sender
and these helpers from this checkout.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cv2

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests"))
from _live_sender import Sender, frame_number  # noqa: E402  (the tests' sender, by path)

PY = "/usr/bin/python3"
# Bounded waits for the plain reader, as a user who knows live streams sets them.
BOUNDED = [cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, 5000, cv2.CAP_PROP_READ_TIMEOUT_MSEC, 5000]

__all__ = ["Sender", "frame_number", "PlainLatest", "ravu_reader", "run_child", "child_main",
           "figures", "load"]


class PlainLatest:
    """The usual threaded reader: a thread loops cap.read() into a variable;
    read() waits for a frame newer than the caller's last one and returns a
    copy of the newest.  With `reopen`, a failed read makes a new capture
    (what a user does for a stream that may end)."""

    def __init__(self, url, reopen=False):
        self.url, self.reopen = url, reopen
        self.cap = cv2.VideoCapture(url, cv2.CAP_FFMPEG, BOUNDED)
        self.frame, self.num, self.failures = None, 0, 0
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            ok, frame = self.cap.read()
            if not ok:
                self.failures += 1
                if self.reopen:
                    self.cap.release()
                    self.cap = cv2.VideoCapture(self.url, cv2.CAP_FFMPEG, BOUNDED)
                time.sleep(0.1)
                continue
            with self.cond:
                self.frame, self.num = frame, self.num + 1
                self.cond.notify_all()

    def read(self, last=0, timeout=8):
        """(copy of the newest frame, its count) once the count passes `last`;
        (None, last) after `timeout` seconds without."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.num > last, timeout):
                return None, last
            return self.frame.copy(), self.num

    def close(self):
        self.running = False
        self.thread.join(15)
        self.cap.release()


def ravu_reader(key, url, callback=None):
    """A reader of `url` by ravu, with the process logger set up first."""
    from ravu.utils.logging import init_logger
    import ravu.cv.stream_reader as sr
    try:
        init_logger(appname="bench_live", open_console=False, open_localfile=False)
    except Exception:
        pass  # set up already in this process
    return sr.create_cap(key, url, None, args=(cv2.CAP_FFMPEG,), read_timeout_callback=callback)


def run_child(script, tree, **kwargs):
    """Starts `script --child JSON` (child_main calls its function with
    `kwargs`) with ravu from `tree`; returns the Popen.  Its error output
    goes to a file (`proc.errors()` reads its end): FFmpeg writes a line per
    failed connection, which would fill a pipe nobody reads and stop the
    child."""
    env = dict(os.environ, PYTHONPATH=str(tree))
    env.pop("PYTHONSTARTUP", None)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([PY, str(script), "--child", json.dumps(kwargs)], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                            start_new_session=True)

    def errors():
        log.seek(0)
        return log.read()[-3000:].decode("utf-8", "replace")
    proc.errors = errors
    return proc


def collect(proc, timeout):
    """The JSON a child printed last; kills its group (by its PID) when it
    outlives `timeout`."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.communicate()
        raise RuntimeError(f"child {proc.args[2:]} timed out:\n{proc.errors()}")
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if proc.returncode or not lines:
        raise RuntimeError(f"child {proc.args[2:]} failed ({proc.returncode}):\n{proc.errors()}")
    return json.loads(lines[-1])


def child_main(fn):
    """Runs fn(**json args) and prints its JSON result."""
    result = fn(**json.loads(sys.argv[sys.argv.index("--child") + 1]))
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    os._exit(0)  # grabber and reader threads are daemons: no waiting on them


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def figures(samples, t0, fps, window=5.0):
    """From one consumer's reads [(time, frame number or None), ...]: delivered
    fps (distinct numbers per second from its first frame on), the median and
    p95 age of the frame read, the median age in the first and in the last
    `window` seconds, frames without a readable number, and the longest gap
    between two reads."""
    good = [(t, k) for t, k in samples if k is not None]
    if len(good) < 2:
        return {"fps": 0.0, "reads": len(samples), "unreadable": len(samples) - len(good)}
    start, end = good[0][0], samples[-1][0]
    ages = [t - (t0 + k / fps) for t, k in good]
    first = [a for (t, _), a in zip(good, ages) if t < start + window]
    last = [a for (t, _), a in zip(good, ages) if t >= end - window]
    times = [t for t, _ in samples]
    return {
        "fps": len({k for _, k in good}) / max(1e-9, end - start),
        "reads": len(samples),
        "unreadable": len(samples) - len(good),
        "repeats": len(good) - len({k for _, k in good}),
        "age_median": statistics.median(ages),
        "age_p95": pct(ages, 0.95),
        "age_first": statistics.median(first),
        "age_last": statistics.median(last),
        "growth": statistics.median(last) - statistics.median(first),
        "max_gap": max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else 0.0,
    }


def load():
    """The load averages, as text to print beside every figure."""
    return "load %.2f %.2f %.2f" % os.getloadavg()

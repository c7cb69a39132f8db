"""Live streams: ravu's reader beside the plain threaded "latest frame"
reader, each on a live ffmpeg sender of its own (the same kind of stream,
all running at the same time), each reader in a child process of its own.

    /usr/bin/python3 bench/bench_live.py [--seconds 60] [--http | --mjpeg]
                                         [--readers 4] [--callback] [--tree DIR]...

Default: UDP, H.264 in MPEG-TS, 1280x720 at 25 fps, one consumer thread per
reader, 60 s.  --http: H.264 in MPEG-TS over HTTP (ffmpeg -listen 1);
--mjpeg: MJPEG over HTTP.  --readers N: N consumer threads of one endpoint
(ravu: N readers of one key; plain: N threads on one capture).  --callback:
ravu's readers get a time-out callback that does nothing, so that a read
that times out does not stop the grabber.  --tree DIR: ravu from the build
in DIR (another checkout, built in place) instead of this one; given more
than once, a ravu reader of each build runs at the same time (before and
after side by side, under the same load).

Each consumer loops on a blocking read (ravu: read(); plain: wait for a frame
newer than its last) and reads the frame number the sender burned in.
Reported per reader: delivered fps (distinct frame numbers per second), the
median and p95 age of the frame read (read time minus the time the sender
made the frame), the median age in the first and in the last 5 s and their
difference (growth), CPU of the reading process (share of one core), frames
without a readable number, exceptions from reads.  Goals: ravu >= 97% of the
plain reader's fps, p95 age within 150 ms of the plain reader's, growth
below 200 ms, CPU within 1.2x.
"""
import argparse
import collections
import pathlib
import sys
import threading
import time

import _live

SCRIPT = pathlib.Path(__file__).resolve()


def read_for(kind, url, t0, fps, seconds, readers, callback):
    """Child: `readers` consumers of one reader of `kind` for `seconds`."""
    cpu0, wall0 = time.process_time(), time.time()
    samples = [[] for _ in range(readers)]
    errors = collections.Counter()
    stopped = []
    if kind == "ravu":
        cb = (lambda endpoint: None) if callback else None
        made = [_live.ravu_reader("live", url, cb) for _ in range(readers)]
        import ravu
        where = ravu.__file__
    else:
        plain = _live.PlainLatest(url)
        where = "cv2 " + _live.cv2.__version__
    deadline = time.time() + seconds

    def consume(i):
        last = 0
        while time.time() < deadline:
            try:
                if kind == "ravu":
                    frame = made[i].read()
                else:
                    frame, last = plain.read(last)
                    if frame is None:
                        raise Exception("plain read timed out")
            except Exception as e:
                errors[str(e)] += 1
                if str(e).endswith(" is stop"):
                    stopped.append(time.time() - wall0)
                    return
                continue
            samples[i].append((time.time(), _live.frame_number(frame)))

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu, wall = time.process_time() - cpu0, time.time() - wall0
    if kind == "ravu":
        made[0].bound_grabber.stop()
    else:
        plain.close()
    return {"samples": samples, "cpu": cpu, "wall": wall, "errors": dict(errors),
            "stopped": min(stopped) if stopped else None, "where": where}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    proto = ap.add_mutually_exclusive_group()
    proto.add_argument("--http", action="store_true", help="H.264 in MPEG-TS over HTTP")
    proto.add_argument("--mjpeg", action="store_true", help="MJPEG over HTTP")
    ap.add_argument("--readers", type=int, default=1)
    ap.add_argument("--callback", action="store_true",
                    help="ravu readers with a time-out callback that does nothing")
    ap.add_argument("--tree", action="append",
                    help="the ravu build to run (another checkout, built in place); given "
                         "twice or more, each build reads at the same time")
    ap.add_argument("--fps", type=int, default=25)
    opts = ap.parse_args()
    proto, codec = ("http", "mjpeg") if opts.mjpeg else ("http", "h264") if opts.http \
        else ("udp", "h264")
    window = min(5.0, opts.seconds / 6)
    trees = [pathlib.Path(t).resolve() for t in opts.tree or [_live.ROOT]]
    kinds = {("ravu" if len(trees) == 1 else f"ravu:{t.name}"): ("ravu", t) for t in trees}
    kinds["plain"] = ("plain", _live.ROOT)

    print(f"{codec} over {proto}, 1280x720 at {opts.fps} fps, {opts.seconds:g} s, "
          f"{opts.readers} consumer(s) per reader; all readers at once, each on its own "
          f"sender; ravu from {', '.join(map(str, trees))}; {_live.load()}")
    senders = {k: _live.Sender(proto, codec, opts.fps) for k in kinds}
    results = {}
    try:
        for s in senders.values():
            s.start()
        procs = {k: _live.run_child(SCRIPT, kinds[k][1], kind=kinds[k][0], url=s.url, t0=s.t0,
                                    fps=s.fps, seconds=opts.seconds, readers=opts.readers,
                                    callback=opts.callback)
                 for k, s in senders.items()}
        for k, p in procs.items():
            results[k] = _live.collect(p, opts.seconds + 90)
    finally:
        for s in senders.values():
            s.stop()
    print(f"after the run: {_live.load()}")

    print("%-16s %7s %8s %8s %8s %8s %8s %6s %6s %6s %7s" % (
        "reader", "fps", "age med", "age p95", "first", "last", "growth", "CPU%", "unread",
        "repeat", "max gap"))
    worst = {}
    for k, res in results.items():
        rows = [_live.figures(s, senders[k].t0, opts.fps, window) for s in res["samples"]]
        for i, f in enumerate(rows):
            name = k if opts.readers == 1 else f"{k}#{i}"
            if f["fps"] == 0:
                print(f"{name:<16} no frames ({f['reads']} reads)")
                continue
            print("%-16s %7.2f %7.0fms %7.0fms %7.0fms %7.0fms %7.0fms %6.1f %6d %6d %6.2fs" % (
                name, f["fps"], 1e3 * f["age_median"], 1e3 * f["age_p95"],
                1e3 * f["age_first"], 1e3 * f["age_last"], 1e3 * f["growth"],
                100 * res["cpu"] / res["wall"], f["unreadable"], f["repeats"], f["max_gap"]))
        live = [f for f in rows if f["fps"]]
        worst[k] = {
            "fps": min((f["fps"] for f in rows), default=0.0),
            "p95": max((f["age_p95"] for f in live), default=float("inf")),
            "growth": max((f["growth"] for f in live), default=float("inf")),
            "cpu": res["cpu"] / res["wall"],
        }
        if res["errors"]:
            print(f"  {k} read errors: " + ", ".join(f"{n} x {m!r}"
                                                     for m, n in res["errors"].items()))
        if res["stopped"] is not None:
            print(f"  {k} reader stopped (' is stop') {res['stopped']:.1f} s into the run")
        print(f"  {k}: {res['where']}")
    p = worst["plain"]
    for k in kinds:
        if k == "plain":
            continue
        r = worst[k]
        goals = [
            ("fps >= 97% of plain", r["fps"] / p["fps"] if p["fps"] else 0.0, ">=", 0.97,
             "%.3f"),
            ("p95 age - plain's <= 150 ms", 1e3 * (r["p95"] - p["p95"]), "<=", 150, "%.0f ms"),
            ("growth < 200 ms", 1e3 * r["growth"], "<", 200, "%.0f ms"),
            ("CPU <= 1.2x plain's", r["cpu"] / p["cpu"] if p["cpu"] else float("inf"), "<=",
             1.2, "%.2fx"),
        ]
        for name, value, op, bound, fmt in goals:
            ok = {">=": value >= bound, "<=": value <= bound, "<": value < bound}[op]
            print("%-16s goal %-28s %10s  %s" % (k, name, fmt % value,
                                                 "met" if ok else "MISSED"))


if __name__ == "__main__":
    if "--child" in sys.argv:
        _live.child_main(read_for)
    else:
        main()

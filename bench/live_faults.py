"""Live-stream faults of a ravu build, measured on a real ffmpeg sender.

    /usr/bin/python3 bench/live_faults.py SUBCOMMAND [options] [--tree DIR]

Every measurement runs ravu (from --tree DIR, default this checkout) in a
child process of its own; the sender runs in this process (outage) or in the
child (stop).

disconnect [--seconds 60] [--http | --mjpeg] [--callback] [--shared]
    A healthy stream: one thread loops on a blocking read(), one polls
    read_non_blocking() 4 times a second, each through a reader of its own
    (--shared: both through one reader, which a user may well share).  Counts the reads that raise
    " is disconnect" or " is stop" and how long each failing read waited.
    With the defaults the first time-out stops the grabber; --callback gives
    the readers a time-out callback that does nothing, so that every false
    time-out of the run is counted.

outage [--mjpeg] [--downs 3,10,30] [--cycles 10] [--reader ravu|plain|both]
    An HTTP sender (H.264 in MPEG-TS, or MJPEG) killed for each time in
    --downs, --cycles times each, and started again on the same port.  The
    reader polls for new frames (ravu: read_non_blocking(); plain: the
    threaded reader that reopens its capture after a failed read).  Reports,
    per down time, in how many cycles a new frame (a number above the last
    one before the outage) came, and how long after the sender's return;
    and the reading process's threads, open descriptors and RSS before the
    cycles and after them (Python threads, from inside), and after each
    cycle (OS threads, from outside).  With both, ravu and plain run at once, each on
    its own sender.

stop [--repeat 3] [--wait 3]
    For UDP H.264, HTTP H.264 and HTTP MJPEG: a reader reads, the sender is
    killed, `--wait` seconds later the grabber's stop() and join() are timed.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import _live

SCRIPT = pathlib.Path(__file__).resolve()
TRANSPORTS = {"udp": ("udp", "h264"), "http": ("http", "h264"), "mjpeg": ("http", "mjpeg")}


def _payload():
    return json.loads(sys.argv[sys.argv.index("--child") + 1])


def _emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def _snapshot():
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return {"threads": threading.active_count(), "fds": len(os.listdir("/proc/self/fd")),
            "rss_kb": rss}


def _proc_snapshot(pid):
    """Seen from outside: the OS threads (FFmpeg's own among them), open
    descriptors and RSS of process `pid`."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return {"threads": int(fields["Threads"][0]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_kb": int(fields["VmRSS"][0])}


def _on_stdin_line():
    """An event set when a line comes on stdin; the thread that waits for it
    stays (so that thread counts before and after it match)."""
    came = threading.Event()

    def watch():
        sys.stdin.readline()
        came.set()
        threading.Event().wait()
    threading.Thread(target=watch, daemon=True).start()
    return came


# ---------------------------------------------------------------- disconnect


def child_disconnect(url, seconds, callback, shared=False):
    timeouts = []
    reader = _live.ravu_reader("live", url, (lambda e: timeouts.append(time.time()))
                               if callback else None)
    poller = reader if shared else _live.ravu_reader("live", url)
    t_start = time.time()
    deadline = t_start + seconds
    fails, reads, stopped = [], [0, 0], []

    def blocking():
        while time.time() < deadline:
            t = time.time()
            try:
                reader.read()
                reads[0] += 1
            except Exception as e:
                fails.append((str(e), t - t_start, time.time() - t))
                if str(e).endswith(" is stop"):
                    stopped.append(t - t_start)
                    return

    def polling():
        while time.time() < deadline and not stopped:
            try:
                poller.read_non_blocking()
                reads[1] += 1
            except Exception as e:
                fails.append(("poll: " + str(e), time.time() - t_start, 0.0))
                return
            time.sleep(0.25)

    threads = [threading.Thread(target=blocking), threading.Thread(target=polling)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    reader.bound_grabber.stop()
    return {"fails": fails, "reads": reads, "stopped": stopped[0] if stopped else None,
            "callbacks": len(timeouts)}


def disconnect(opts):
    proto, codec = TRANSPORTS[opts.transport]
    print(f"disconnect: {codec} over {proto}, {opts.seconds:g} s, callback={opts.callback}, "
          f"{'one reader for both threads' if opts.shared else 'a reader per thread'}, "
          f"ravu from {opts.tree}; {_live.load()}")
    with _live.Sender(proto, codec) as s:
        res = _live.collect(_live.run_child(SCRIPT, opts.tree, cmd="disconnect", url=s.url,
                                            seconds=opts.seconds, callback=opts.callback,
                                            shared=opts.shared),
                            opts.seconds + 60)
    fails = [f for f in res["fails"] if not f[0].startswith("poll: ")]
    discon = [f for f in fails if f[0].endswith(" is disconnect")]
    stops = [f for f in res["fails"] if f[0].endswith(" is stop")]
    print(f"  blocking reads {res['reads'][0]}, polls {res['reads'][1]}; "
          f"' is disconnect' {len(discon)}, ' is stop' {len(stops)}, "
          f"callbacks {res['callbacks']}; {_live.load()}")
    for msg, at, waited in res["fails"]:
        print(f"    {at:6.1f} s into the run: {msg!r} after waiting {waited:.3f} s")
    if res["stopped"] is not None:
        print(f"  the grabber stopped: readers get ' is stop' from {res['stopped']:.1f} s on")


# ---------------------------------------------------------------- outage


def child_outage(kind, url):
    """Reports each new frame number as it comes ("f" lines), the snapshot
    after the first frame, and the snapshot when told to end (a line on
    stdin)."""
    if kind == "ravu":
        reader = _live.ravu_reader("live", url, lambda e: None)
        get = lambda: reader.read_non_blocking()  # noqa: E731
    else:
        plain = _live.PlainLatest(url, reopen=True)
        get = lambda: plain.frame  # noqa: E731
    ending = _on_stdin_line()
    last, before = -1, None
    errors = {}
    while not ending.is_set():
        try:
            frame = get()
        except Exception as e:
            errors[str(e)] = errors.get(str(e), 0) + 1
            time.sleep(0.5)
            continue
        k = _live.frame_number(frame) if frame is not None else None
        if k is not None and k != last:
            last = k
            if before is None:
                before = _snapshot()
                _emit(ready=before)
            _emit(f=[time.time(), k])
        time.sleep(0.01)
    after = _snapshot()
    return {"before": before, "after": after, "errors": errors}


def _outage_run(kind, codec, downs, cycles, tree, settle, out):
    try:
        _outage_cycles(kind, codec, downs, cycles, tree, settle, out)
    except Exception as e:
        out[kind] = {"failed": repr(e)}


def _outage_cycles(kind, codec, downs, cycles, tree, settle, out):
    sender = _live.Sender("http", codec).start()
    proc = _live.run_child(SCRIPT, tree if kind == "ravu" else _live.ROOT, cmd="outage",
                           kind=kind, url=sender.url)
    frames, events, result, trace = [], [], {}, []
    ready = threading.Event()

    def lines():
        for line in proc.stdout:
            msg = json.loads(line)
            if "f" in msg:
                frames.append(tuple(msg["f"]))
            elif "ready" in msg:
                ready.set()
            else:
                result.update(msg)
    reader = threading.Thread(target=lines, daemon=True)
    reader.start()
    try:
        if not ready.wait(30):
            raise RuntimeError(f"{kind}: no first frame\n{proc.errors()}")
        trace.append(_proc_snapshot(proc.pid))
        for down in downs:
            for c in range(cycles):
                time.sleep(2)
                sender.stop()
                t_down = time.time()
                # frames in flight may still come; any numbered above this one
                # comes from the sender started again
                last = sender.frame_due(t_down)
                time.sleep(down)
                sender.start()
                t_back = time.time()
                events.append((down, t_down, t_back, last))
                deadline = time.monotonic() + settle
                while time.monotonic() < deadline and not (frames and frames[-1][1] > last
                                                           and frames[-1][0] > t_back):
                    time.sleep(0.05)
                trace.append(_proc_snapshot(proc.pid))
        time.sleep(3)
        proc.stdin.write("end\n")
        proc.stdin.flush()
        reader.join(60)
        proc.wait(30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
        sender.stop()
    rows = {}
    for down, t_down, t_back, last in events:
        new = [t for t, k in frames if k > last]
        rows.setdefault(down, []).append(new[0] - t_back if new else None)
    out[kind] = {"rows": rows, "trace": trace, **result}


def outage(opts):
    codec = "mjpeg" if opts.transport == "mjpeg" else "h264"
    downs = [float(d) for d in opts.downs.split(",")]
    kinds = ["ravu", "plain"] if opts.reader == "both" else [opts.reader]
    print(f"outage: {codec} over http, downs {downs} s x {opts.cycles} cycles, "
          f"readers {kinds} at once, ravu from {opts.tree}; {_live.load()}")
    out = {}
    runs = [threading.Thread(target=_outage_run, args=(k, codec, downs, opts.cycles, opts.tree,
                                                      opts.settle, out)) for k in kinds]
    for t in runs:
        t.start()
    for t in runs:
        t.join()
    print(f"  after the run: {_live.load()}")
    for kind in kinds:
        res = out[kind]
        if "failed" in res:
            print(f"  {kind}: failed: {res['failed']}")
            continue
        for down, rec in res["rows"].items():
            got = [r for r in rec if r is not None]
            fig = (f"median {statistics.median(got):.2f} s, max {max(got):.2f} s" if got
                   else "no frame")
            print(f"  {kind:5} down {down:4.0f} s: recovered {len(got)}/{len(rec)} "
                  f"(within {opts.settle:g} s), {fig}")
        b, a = res.get("before"), res.get("after")
        if b and a:
            print(f"  {kind:5} threads {b['threads']} -> {a['threads']}, fds {b['fds']} -> "
                  f"{a['fds']}, RSS {b['rss_kb'] / 1024:.1f} -> {a['rss_kb'] / 1024:.1f} MiB")
        trace = res["trace"]
        print(f"  {kind:5} seen from outside, at the start and after each cycle: OS threads "
              f"{trace[0]['threads']} -> {trace[-1]['threads']} (max "
              f"{max(t['threads'] for t in trace)}), fds {trace[0]['fds']} -> "
              f"{trace[-1]['fds']} (max {max(t['fds'] for t in trace)}), RSS MiB "
              + " ".join(f"{t['rss_kb'] / 1024:.0f}" for t in trace))
        if res.get("errors"):
            print(f"  {kind:5} read errors: {res['errors']}")


# ---------------------------------------------------------------- stop


def child_stop(transport, wait):
    proto, codec = TRANSPORTS[transport]
    sender = _live.Sender(proto, codec).start()
    try:
        reader = _live.ravu_reader("live", sender.url, lambda e: None)
        for _ in range(10):
            reader.read()
    finally:
        sender.stop()
    time.sleep(wait)
    g = reader.bound_grabber
    t = time.monotonic()
    g.stop()
    g.join(120)
    return {"seconds": time.monotonic() - t, "alive": g.is_alive()}


def stop(opts):
    print(f"stop: stop() + join() with the sender gone {opts.wait:g} s, ravu from {opts.tree}; "
          f"{_live.load()}")
    for transport in TRANSPORTS:
        times = []
        for _ in range(opts.repeat):
            res = _live.collect(_live.run_child(SCRIPT, opts.tree, cmd="stop",
                                                transport=transport, wait=opts.wait), 200)
            times.append(res["seconds"] if not res["alive"] else float("inf"))
        print(f"  {transport:5}: " + ", ".join(f"{t:.2f} s" for t in times) +
              f"   ({_live.load()})")


def child(cmd, **kw):
    return {"disconnect": child_disconnect, "outage": child_outage, "stop": child_stop}[cmd](**kw)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("disconnect", "outage", "stop"):
        p = sub.add_parser(name)
        p.add_argument("--tree", default=str(_live.ROOT), help="the ravu build to run")
        if name != "stop":
            proto = p.add_mutually_exclusive_group()
            proto.add_argument("--http", dest="transport", action="store_const", const="http")
            proto.add_argument("--mjpeg", dest="transport", action="store_const", const="mjpeg")
    sub.choices["disconnect"].set_defaults(transport="udp")
    sub.choices["disconnect"].add_argument("--seconds", type=float, default=60)
    sub.choices["disconnect"].add_argument("--callback", action="store_true")
    sub.choices["disconnect"].add_argument("--shared", action="store_true",
                                           help="both threads read through one reader")
    sub.choices["outage"].set_defaults(transport="http")
    sub.choices["outage"].add_argument("--downs", default="3,10,30")
    sub.choices["outage"].add_argument("--cycles", type=int, default=10)
    sub.choices["outage"].add_argument("--reader", choices=("ravu", "plain", "both"),
                                       default="both")
    sub.choices["outage"].add_argument("--settle", type=float, default=20,
                                       help="seconds to wait for the first new frame")
    sub.choices["stop"].add_argument("--repeat", type=int, default=3)
    sub.choices["stop"].add_argument("--wait", type=float, default=3)
    opts = ap.parse_args()
    {"disconnect": disconnect, "outage": outage, "stop": stop}[opts.cmd](opts)


if __name__ == "__main__":
    if "--child" in sys.argv:
        _live.child_main(child)
    else:
        main()

"""A live ffmpeg sender on a free loopback port, for the stream tests and the
live benchmarks, and `frame_number`, which reads the frame number the sender
burns into each picture.

The sender is a small feeder process (this file run as a script) that makes
the pictures with numpy and writes them, paced on the wall clock as a live
camera is, into the stdin of an ffmpeg child that encodes and sends them.
Frame k is the one due at ``t0 + k / fps``; a feeder that falls behind skips
to the frame due now rather than sending old ones, so that a frame's number
tells its age to whoever reads it.

The number is a strip of black and white cells across the top of the picture:
40 cells of width/40 pixels (32 px at 1280, never under 16 px, so that the
H.264 and MJPEG coding keep them), a start pattern, 24 bits of the number,
an 8-bit check and an end pattern.
"""
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

PY = "/usr/bin/python3"
CELLS = 40
MIN_CELL = 16
_START = (1, 1, 0, 1)
_END = (0, 1, 0, 1)
_NUM_BITS = 24
_CHECK_BITS = 8
assert len(_START) + _NUM_BITS + _CHECK_BITS + len(_END) == CELLS

# What each (proto, codec) sends: the muxer and the encoder options.
_FORMATS = {
    ("udp", "h264"): ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                      "-f", "mpegts"],
    ("http", "h264"): ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                       "-f", "mpegts"],
    ("http", "mjpeg"): ["-c:v", "mjpeg", "-q:v", "4", "-f", "mpjpeg"],
}


def _check8(n):
    """CRC-8 (polynomial 0x07) of the number's three bytes."""
    crc = 0
    for byte in n.to_bytes(3, "big"):
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def _bits(n):
    num = [(n >> (_NUM_BITS - 1 - i)) & 1 for i in range(_NUM_BITS)]
    check = _check8(n)
    chk = [(check >> (_CHECK_BITS - 1 - i)) & 1 for i in range(_CHECK_BITS)]
    return list(_START) + num + chk + list(_END)


def _cell_edges(width):
    return [round(i * width / CELLS) for i in range(CELLS + 1)]


def burn(picture, n):
    """Paints the strip of frame number `n` across the top of `picture`."""
    width = picture.shape[1]
    edges = _cell_edges(width)
    height = max(MIN_CELL, edges[1])
    for i, bit in enumerate(_bits(n % (1 << _NUM_BITS))):
        picture[:height, edges[i]:edges[i + 1]] = 255 if bit else 0


def frame_number(frame):
    """The number burned into `frame` (a BGR or grey numpy picture of any size
    it was scaled to), or None when no strip is readable there."""
    if frame is None or frame.ndim not in (2, 3) or frame.shape[1] < CELLS * 2:
        return None
    width = frame.shape[1]
    edges = _cell_edges(width)
    cell = edges[1]
    # The middle half of each cell, away from the coding's ringing at the edges.
    band = frame[cell // 4:max(cell // 4 + 1, (3 * cell) // 4)]
    line = band.reshape(band.shape[0], width, -1).mean(axis=(0, 2))
    sums = np.concatenate(([0.0], np.cumsum(line)))
    bits = []
    for i in range(CELLS):
        q = (edges[i + 1] - edges[i]) // 4
        a, b = edges[i] + q, edges[i + 1] - q
        level = (sums[b] - sums[a]) / max(1, b - a)
        if 80 < level < 175:
            return None
        bits.append(1 if level >= 128 else 0)
    if tuple(bits[:len(_START)]) != _START or tuple(bits[-len(_END):]) != _END:
        return None
    body = bits[len(_START):len(_START) + _NUM_BITS + _CHECK_BITS]
    n = int("".join(map(str, body[:_NUM_BITS])), 2)
    check = int("".join(map(str, body[_NUM_BITS:])), 2)
    return n if check == _check8(n) else None


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(proto="udp"):
    """A loopback port free now, below the range the kernel picks client
    ports from: a reader that keeps connecting to a port in that range while
    the sender is away may be given that very port as its own end (a TCP
    connection to itself), which then keeps the sender from listening there
    again."""
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    low = min(_ephemeral_low(), 65536)
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free loopback port below the ephemeral range")


def _serving(pid, port):
    """Whether process `pid` has a TCP socket on 127.0.0.1:port: listening,
    or already connected to its one client (ffmpeg -listen 1 closes the
    listening socket once a client came).  Read from /proc, since a probe
    connection would take that one client."""
    try:
        inodes = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        want = "0100007F:%04X" % port
        with open("/proc/net/tcp") as f:
            next(f)
            return any(fields[1] == want and fields[9] in inodes
                       for fields in (line.split() for line in f))
    except OSError:
        return False


def _alive(pid):
    """Whether `pid` runs (a zombie waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Sender:
    """A live ffmpeg sender on a free loopback port."""

    START_WAIT = 15.0   # seconds start() waits for the sender to run
    STOP_WAIT = 3.0     # seconds stop() gives SIGTERM before SIGKILL

    def __init__(self, proto="udp", codec="h264", fps=25, size=(1280, 720), port=None,
                 gop=None):
        if (proto, codec) not in _FORMATS:
            raise ValueError(f"no sender for {codec} over {proto}")
        width, height = size
        if width < CELLS * MIN_CELL or height < 2 * MIN_CELL or width % 2 or height % 2:
            raise ValueError(f"size {size}: at least {CELLS * MIN_CELL}x{2 * MIN_CELL}, even")
        self.proto, self.codec, self.fps, self.size = proto, codec, int(fps), (width, height)
        self.gop = int(gop) if gop else self.fps  # a key frame a second, as cameras send
        self.port = port if port is not None else free_port(proto)
        self.url = (f"udp://127.0.0.1:{self.port}" if proto == "udp"
                    else f"http://127.0.0.1:{self.port}/")
        self.t0 = None
        self.proc = None
        self.ffmpeg_pid = None
        self._log = None

    def frame_time(self, k):
        return self.t0 + k / self.fps

    def frame_due(self, at=None):
        """The number of the frame due at `at` (now by default)."""
        return int(((time.time() if at is None else at) - self.t0) * self.fps)

    def _ffmpeg_args(self):
        w, h = self.size
        out = (f"udp://127.0.0.1:{self.port}?pkt_size=1316" if self.proto == "udp"
               else f"http://127.0.0.1:{self.port}/")
        args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}", "-r", str(self.fps),
                "-i", "-", *_FORMATS[(self.proto, self.codec)], "-flush_packets", "1"]
        if self.codec == "h264":
            args += ["-g", str(self.gop), "-pix_fmt", "yuv420p"]
        if self.proto == "http":
            args += ["-listen", "1"]
        return args + [out]

    def start(self):
        """Starts the sender; returns once it runs (ffmpeg has taken the first
        frame, or listens for its client over HTTP)."""
        if self.proc is not None:
            raise RuntimeError("the sender runs already")
        if self.t0 is None:
            self.t0 = time.time()
        self._log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [PY, os.path.abspath(__file__), repr(self.t0), str(self.fps),
             str(self.size[0]), str(self.size[1]), *self._ffmpeg_args()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log,
            start_new_session=True)
        try:
            self.ffmpeg_pid = int(self._line())
            if self.proto == "udp":
                self._line()  # the first frame went into ffmpeg
            else:
                self._wait(lambda: _serving(self.ffmpeg_pid, self.port), "listen")
        except BaseException:
            self.stop()
            raise
        return self

    def _line(self):
        deadline = time.monotonic() + self.START_WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.05)
            if ready:
                line = self.proc.stdout.readline()
                if line:
                    return line.decode().strip()
                break
        raise RuntimeError("sender did not start: " + self.errors())

    def _wait(self, cond, what):
        deadline = time.monotonic() + self.START_WAIT
        while not cond():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                state = (f"feeder ended ({self.proc.returncode})" if self.proc.returncode
                         is not None else f"ffmpeg {'runs' if _alive(self.ffmpeg_pid) else 'ended'}")
                raise RuntimeError(f"sender did not {what} on port {self.port} ({state}): "
                                   + self.errors())
            time.sleep(0.02)

    def errors(self):
        """What the feeder and ffmpeg wrote on their error output."""
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")[-2000:]

    def pids(self):
        """The feeder's and ffmpeg's process ids (those known)."""
        return [p for p in (self.proc and self.proc.pid, self.ffmpeg_pid) if p]

    def stop(self):
        """Ends the feeder and ffmpeg (their own process group): SIGTERM, then
        SIGKILL after STOP_WAIT; waits for both.  Idempotent."""
        proc, self.proc = self.proc, None
        if proc is None:
            return
        pgid = proc.pid  # start_new_session: the feeder leads its group
        for sig, wait in ((signal.SIGTERM, self.STOP_WAIT), (signal.SIGKILL, 10.0)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(wait)
            except subprocess.TimeoutExpired:
                continue
            deadline = time.monotonic() + wait
            while self.ffmpeg_pid and _alive(self.ffmpeg_pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            if not (self.ffmpeg_pid and _alive(self.ffmpeg_pid)):
                break
        for f in (proc.stdin, proc.stdout):
            f.close()
        self.ffmpeg_pid = None

    def restart(self):
        """stop(), then start() again on the same port and the same frame clock."""
        self.stop()
        return self.start()

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()

    def __del__(self):
        if self.proc is not None:
            self.stop()


# ---------------------------------------------------------------- the feeder process

def _background(width, height):
    """A static gradient with vertical bars, wider than the picture by one
    period of the bars so that a moving window over it gives the encoder
    motion to code, as a camera does."""
    period = 64
    x = np.arange(width + period)
    y = np.arange(height)[:, None]
    bars = ((x // (period // 2)) % 2) * 60
    bg = np.empty((height, width + period, 3), np.uint8)
    bg[..., 0] = 40 + 150 * y / height
    bg[..., 1] = 40 + bars + 100 * x / (width + period)
    bg[..., 2] = 200 - 120 * y / height
    return bg, period


def _feed(t0, fps, width, height, ffmpeg_args):
    # Unbuffered, so that closing the pipe never waits on a flush.
    child = subprocess.Popen(ffmpeg_args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             bufsize=0)

    def end(*_):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, end)

    def parent_gone():
        # The parent holds our stdin; its end (even a crash) ends the sender.
        while os.read(0, 4096):
            pass
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=parent_gone, daemon=True).start()

    out = sys.stdout
    out.write(f"{child.pid}\n")
    out.flush()
    bg, period = _background(width, height)
    picture = np.empty((height, width, 3), np.uint8)
    k = max(0, int((time.time() - t0) * fps))
    first = True
    try:
        while True:
            due = t0 + k / fps
            now = time.time()
            if now < due:
                time.sleep(due - now)
            elif now - due >= 1.0 / fps:
                k = int((now - t0) * fps)  # behind: the frame due now, not old ones
            shift = (k * 4) % period
            np.copyto(picture, bg[:, shift:shift + width])
            burn(picture, k)
            view = picture.data.cast("B")
            while view:
                view = view[child.stdin.write(view):]
            if first:
                out.write("running\n")
                out.flush()
                first = False
            k += 1
    except (BrokenPipeError, SystemExit):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        # The end of its input ends ffmpeg blocked in a read (its SIGTERM
        # does not interrupt that); one waiting for a client ends by the signal.
        try:
            child.stdin.close()
        except OSError:
            pass
        child.terminate()
        try:
            child.wait(2)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        sys.stdout.flush()
        os._exit(0)  # no interpreter shutdown beside the thread blocked on stdin


if __name__ == "__main__":
    _feed(float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
          sys.argv[5:])

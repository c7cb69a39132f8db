"""The live sender the stream tests use: the frame number survives the coding
of every transport and a plain OpenCV capture reads it increasing; the number
is read back from pictures of any size and nothing is read from a picture
without it; restart keeps the port and the frame clock; stop leaves no
process behind."""
import socket
import threading
import time

import cv2
import numpy as np
import pytest

from tests._live_sender import Sender, burn, frame_number
from tests._proc import run_py

BOUNDED = [cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, 10000, cv2.CAP_PROP_READ_TIMEOUT_MSEC, 10000]


def read_numbers(url, count):
    cap = cv2.VideoCapture(url, cv2.CAP_FFMPEG, BOUNDED)
    try:
        assert cap.isOpened(), url
        got = []
        for _ in range(count):
            ok, frame = cap.read()
            assert ok, f"{url}: read failed after {got}"
            got.append(frame_number(frame))
        return got
    finally:
        cap.release()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("n", [0, 1, 25, 0x5A5A5A, (1 << 24) - 1])
@pytest.mark.parametrize("size, read_size", [
    ((1280, 720), None),         # as sent
    ((640, 360), None),          # the smallest cells
    ((1280, 720), (640, 360)),   # scaled down by a reader
    ((1280, 720), (1920, 1080)),  # scaled up
])
def test_frame_number_read_back(n, size, read_size):
    picture = np.full((size[1], size[0], 3), 128, np.uint8)
    burn(picture, n)
    if read_size:
        picture = cv2.resize(picture, read_size, interpolation=cv2.INTER_LINEAR)
    assert frame_number(picture) == n
    assert frame_number(cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY)) == n


def test_frame_number_none_without_a_strip():
    grey = np.full((720, 1280, 3), 128, np.uint8)
    assert frame_number(grey) is None
    assert frame_number(np.zeros((720, 1280, 3), np.uint8)) is None
    assert frame_number(np.zeros((4, 4, 3), np.uint8)) is None
    assert frame_number(None) is None
    # one flipped cell of the number is caught by the check bits
    picture = grey.copy()
    burn(picture, 1000)
    cell = 1280 // 40
    x = 10 * cell
    picture[:cell, x:x + cell] = 255 - picture[:cell, x:x + cell]
    assert frame_number(picture) is None


@pytest.mark.parametrize("proto, codec", [("udp", "h264"), ("http", "h264"), ("http", "mjpeg")])
def test_numbers_come_through_increasing(proto, codec):
    with Sender(proto, codec) as s:
        got = read_numbers(s.url, 40)
        late = s.frame_due()
    assert None not in got, got
    assert got == sorted(got) and len(set(got)) == len(got), got
    # live: the numbers are those of the wall clock, not counted from the reader's start
    assert 0 <= got[-1] <= late


def test_restart_keeps_port_and_clock_stop_leaves_nothing():
    s = Sender("http", "h264")
    s.start()
    port, t0 = s.port, s.t0
    first = read_numbers(s.url, 5)
    pids = s.pids()
    assert len(pids) == 2
    s.restart()
    assert (s.port, s.t0) == (port, t0)
    assert all(gone(p) for p in pids)
    again = read_numbers(s.url, 5)
    assert min(again) > max(first)
    pids = s.pids()
    s.stop()
    s.stop()  # idempotent
    assert all(gone(p) for p in pids)


def test_a_sender_whose_parent_dies_ends(tmp_path):
    _, out, _ = run_py(tmp_path, """
        import os, sys
        sys.path.insert(0, os.environ["PYTHONPATH"])
        from tests._live_sender import Sender
        s = Sender("udp").start()
        print(*s.pids())
        os._exit(0)  # no stop(): the feeder sees its stdin end
    """)
    pids = [int(p) for p in out.split()]
    assert len(pids) == 2
    deadline = time.monotonic() + 10
    while not all(gone(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(gone(p) for p in pids)


def test_http_start_returns_when_a_client_is_there_at_once():
    # ffmpeg -listen 1 stops listening once its client came: a reader that
    # keeps trying to connect may take it before start() looks.
    with Sender("http", "mjpeg") as s:
        s.stop()
        conns = []

        def connect():
            while not conns:
                c = socket.socket()
                try:
                    c.connect(("127.0.0.1", s.port))
                    conns.append(c)
                except OSError:
                    c.close()
                    time.sleep(0.001)
        t = threading.Thread(target=connect, daemon=True)
        t.start()
        s.start()
        t.join(10)
        assert conns
        conns[0].close()

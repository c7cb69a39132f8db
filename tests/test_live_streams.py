"""Live network streams from a real ffmpeg sender on loopback, read through
create_cap and the default capture source: frames keep coming while a second
thread reads the same endpoint, the stream comes back after its sender ended
and started again (a UDP outage is logged once, and its end), stop() ends
the grabber promptly while the sender is away, and the source reports what
it had once closed."""
import itertools
import threading
import time

import pytest

import ravu.cv.stream_reader as sr
from tests._live_sender import Sender, frame_number
from tests._stream_fakes import logs  # noqa: F401

SIZE = (640, 360)
_keys = itertools.count()

SOURCES = [("udp", "h264"), ("http", "h264"), ("http", "mjpeg")]


@pytest.fixture
def live(logs):
    """Starts a sender and the grabber of a new key on it; at the end every
    grabber is stopped and joined and every sender ended."""
    made = []

    def start(proto, codec, **kw):
        sender = Sender(proto, codec, size=SIZE)
        made.append((sender, None))
        sender.start()
        reader = sr.create_cap(f"live-{proto}-{codec}-{next(_keys)}", sender.url, **kw)
        made.append((sender, reader.bound_grabber))
        return sender, reader
    yield start
    for _, g in made:
        if g is not None:
            g.stop()
    for sender, g in made:
        if g is not None:
            g.join(10)
            assert not g.is_alive()
        sender.stop()


def read_until(reader, done, limit=20.0):
    """Blocking reads until done(number burned into the frame) is true, or
    `limit` seconds have passed; the numbers read, in order."""
    seen = []
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            got = reader.read(timeout=2)
        except Exception as exc:  # a time-out while the sender is away
            assert "is disconnect" in str(exc), exc
            continue
        seen.append(frame_number(got))
        if done(seen[-1]):
            break
    return seen


@pytest.mark.parametrize("proto, codec", SOURCES)
def test_frames_keep_coming_while_another_thread_reads(live, logs, proto, codec):
    # No time-out callback: one false time-out would stop the grabber.
    sender, reader = live(proto, codec)
    stop = threading.Event()
    polled = []

    def poll():
        other = sr.StreamReader(reader.endpoint)
        while not stop.is_set():
            polled.append(other.read_non_blocking(is_copy=False) is not None)
            time.sleep(0.001)
    poller = threading.Thread(target=poll)
    poller.start()
    try:
        numbers = []
        for _ in range(50):  # 2 s of stream
            numbers.append(frame_number(reader.read()))
    finally:
        stop.set()
        poller.join()
    assert None not in numbers
    assert numbers == sorted(set(numbers))  # each read a newer frame
    assert reader.bound_grabber.is_run is True and any(polled)
    assert logs.messages("ERROR") == []


@pytest.mark.parametrize("proto, codec", SOURCES)
def test_the_stream_comes_back_after_its_sender_ended(live, logs, proto, codec):
    sender, reader = live(proto, codec, read_timeout_callback=lambda key: None)
    g = reader.bound_grabber
    read_until(reader, lambda n: n is not None)
    sender.stop()
    gone = sender.frame_due()  # frames after this one come from the new sender
    time.sleep(3)
    sender.start()  # the same port and frame clock
    back = read_until(reader, lambda n: n is not None and n > gone)
    assert back and back[-1] is not None and back[-1] > gone
    assert g.is_run is True and g.is_alive()
    errors = logs.messages("ERROR")
    if proto == "http":  # the ended connection was logged, then reopened
        assert any("OSError: " + sender.url in e for e in errors), errors
    else:  # udp listens again by itself
        assert errors == []


@pytest.mark.parametrize("proto, codec", SOURCES[:2])
def test_stop_while_the_sender_is_away(live, proto, codec):
    sender, reader = live(proto, codec)
    reader.read()
    g = reader.bound_grabber
    sender.stop()
    time.sleep(1)  # the grabber now waits on the source, or in its recovery
    g.stop()
    g.join(6)
    assert not g.is_alive()
    # what the source had when it opened, not the fallbacks of a closed one
    assert (reader.fps, reader.width, reader.height) == (25.0, *SIZE)


def test_a_udp_outage_is_logged_once_and_its_end_too(live, logs):
    sender, reader = live("udp", "h264", read_timeout_callback=lambda key: None)
    read_until(reader, lambda n: n is not None)

    def outage_lines():
        return ([m for m in logs.messages("WARNING") if sender.url in m],
                [m for m in logs.messages("INFO") if sender.url in m and "frames again" in m])

    assert outage_lines() == ([], [])
    sender.stop()
    gone = sender.frame_due()
    # Three read time-outs and more: the source listens again after each,
    # and the outage still gives one line.
    time.sleep(10)
    warned, back = outage_lines()
    assert len(warned) == 1 and back == [], (warned, back)
    assert "no frame for" in warned[0] and "listening again" in warned[0]
    sender.start()
    numbers = read_until(reader, lambda n: n is not None and n > gone)
    assert numbers and numbers[-1] is not None and numbers[-1] > gone
    warned, back = outage_lines()
    assert len(warned) == 1 and len(back) == 1, (warned, back)
    assert logs.messages("ERROR") == []

"""Files and streams read with OpenCV's `cv2.VideoCapture`."""
import logging
import math
import os
import re
import time

from typing import Any, Iterable, List, Optional, Tuple

import cv2  # type: ignore[import]  # OpenCV ships no type information
import numpy.typing as npt

from ravu.utils.logging import log

from .feed_base import FeedBase

__all__ = ["PlainFeed"]

# "scheme://...": a source OpenCV reads over the network through FFmpeg.
_URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")

# Sources without a connection.  A capture that waited out its read time-out
# is spent (FFmpeg keeps the error), so the source listens again at once with
# a new capture: a sender that comes back is then caught from its first
# packets, with the key frame a restarted sender begins with.  Reopening
# after the grabber's 5 s recovery pause would wait for the sender's next
# key frame instead (x264's default: every 10 s at 25 fps).
_LISTENING = {"udp", "rtp"}


class PlainFeed(FeedBase):
    """A path that exists is a file source; anything else (a URL, a device
    number) a stream.  `args` are passed on to `cv2.VideoCapture` after the
    source, e.g. ``(cv2.CAP_FFMPEG,)``.  With `out_width` and/or
    `out_height`, frames are resized (one of them alone keeps the aspect).

    A network stream ("scheme://...", given no `args` or only
    ``(cv2.CAP_FFMPEG,)``) is opened through FFmpeg with bounded waits, so
    that a grabber stops promptly when the sender is gone: OPEN_TIMEOUT_MS
    to open and READ_TIMEOUT_MS for each read.  A udp:// or rtp:// source
    opens with LISTEN_OPEN_TIMEOUT_MS the first time, since its first
    picture comes with the sender's next key frame.

    A read of a stream that gives no frame (the sender ended, broke off or
    went silent, or the source is not open) raises OSError, so that the
    grabber logs it and reopens the source.  A udp:// or rtp:// source
    instead listens again with a new capture and returns None: it comes
    back by itself when the sender does.  Its outage is logged through
    `log()` once: a warning when it first gives no frame, an info line when
    frames come back (nothing while it stays silent, nothing when the
    process logger is not set up).

    `fps()`, `width()` and `height()` report what the source had when it
    last opened, also after `close()`."""

    # Used when the source reports no usable rate (many streams report 0).
    DEFAULT_FPS = 25.0
    OPEN_TIMEOUT_MS = 3000
    LISTEN_OPEN_TIMEOUT_MS = 12000
    READ_TIMEOUT_MS = 3000

    def __init__(self, device_name: Any, out_width: Optional[int] = None,
                 out_height: Optional[int] = None, args: Optional[Iterable[Any]] = ()) -> None:
        super().__init__(device_name, out_width, out_height, args)
        is_path = isinstance(device_name, (str, bytes, os.PathLike))
        self._kind = "file" if is_path and os.path.exists(device_name) else "stream"
        url = _URL.match(device_name) if isinstance(device_name, str) else None
        self._scheme = url.group(1).lower() if url else None
        self._listening = self._kind == "stream" and self._scheme in _LISTENING
        default_backend = not self.args or (
            len(self.args) == 1 and type(self.args[0]) is int and self.args[0] == cv2.CAP_FFMPEG)
        # Opened through FFmpeg with bounded waits (see the class).
        self._bounded = (self._kind == "stream" and self._scheme not in (None, "file")
                         and default_backend)
        self._fps = self.DEFAULT_FPS
        self._size = (0, 0)
        self._cap = self._open(self.LISTEN_OPEN_TIMEOUT_MS if self._listening
                               else self.OPEN_TIMEOUT_MS)
        # A listening source's outage: when it last gave a frame (or first
        # opened), and whether its silence has been logged.
        self._last_frame_at = time.monotonic()
        self._silent = False

    def _open_args(self, open_timeout_ms: int) -> Tuple[Any, ...]:
        """What cv2.VideoCapture is given: the source, then `args`; for a
        network stream the FFmpeg backend with its time-outs."""
        if self._bounded:
            params: List[int] = [cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, int(open_timeout_ms),
                                 cv2.CAP_PROP_READ_TIMEOUT_MSEC, int(self.READ_TIMEOUT_MS)]
            return (self.device_name, cv2.CAP_FFMPEG, params)
        return (self.device_name, *self.args)

    def _open(self, open_timeout_ms: int) -> Any:
        cap = cv2.VideoCapture(*self._open_args(open_timeout_ms))
        if cap.isOpened():
            rate = cap.get(cv2.CAP_PROP_FPS)
            # Some streams report their time base (90000) or nothing at all.
            usable = math.isfinite(rate) and 0 < rate <= 1000
            self._fps = float(rate) if usable else self.DEFAULT_FPS
            self._size = (int(cap.get(cv2.CAP_PROP_FRAME_WIDTH)),
                          int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT)))
        return cap

    def is_open(self) -> bool:
        return bool(self._cap.isOpened())

    def file_or_stream(self) -> str:
        return self._kind

    def fps(self) -> float:
        return self._fps

    def _out_size(self) -> Optional[Tuple[int, int]]:
        """(width, height) of delivered frames, or None for the source's."""
        w, h = self.out_width, self.out_height
        if w is not None and h is not None:
            return int(w), int(h)
        if w is None and h is None:
            return None
        sw, sh = self._size
        if not sw or not sh:
            return None
        if h is not None:
            return max(1, round(sw * h / sh)), int(h)
        assert w is not None
        return int(w), max(1, round(sh * w / sw))

    def width(self) -> int:
        size = self._out_size()
        return size[0] if size else self._size[0]

    def height(self) -> int:
        size = self._out_size()
        return size[1] if size else self._size[1]

    def _no_frame(self) -> None:
        """A read gave no frame: a stream raises, or listens again (see the
        class); a file is at its end."""
        if self._kind == "file":
            return
        if self._listening:
            if not self._silent:
                self._silent = True
                silent_for = time.monotonic() - self._last_frame_at
                self._log(logging.WARNING, f"{self.device_name}: no frame for {silent_for:.1f} s; "
                                           f"listening again until the sender is back")
            self.reopen()
            return
        if not self._cap.isOpened():
            raise OSError(f"{self.device_name}: the stream is not open")
        raise OSError(f"{self.device_name}: no frame from the stream (it ended, broke off "
                      f"or sent nothing in time)")

    def _deliver(self, ok: bool,
                 frame: Optional[npt.NDArray[Any]]) -> Optional[npt.NDArray[Any]]:
        if not ok or frame is None:
            self._no_frame()
            return None
        if self._listening:
            now = time.monotonic()
            if self._silent:
                self._silent = False
                self._log(logging.INFO, f"{self.device_name}: frames again after "
                                        f"{now - self._last_frame_at:.1f} s without")
            self._last_frame_at = now
        size = self._out_size()
        if size and (frame.shape[1], frame.shape[0]) != size:
            frame = cv2.resize(frame, size, interpolation=cv2.INTER_LINEAR)
        return frame

    @staticmethod
    def _log(level: int, text: str) -> None:
        """One line through the process logger, when there is one: a feed
        read outside a grabber must not fail for want of it."""
        try:
            logger = log()
        except Exception:  # noqa: BLE001  # raised until init_logger has run
            return
        logger.log(level, text)

    def read(self) -> Optional[npt.NDArray[Any]]:
        return self._deliver(*self._cap.read())

    def grab(self) -> bool:
        if self._cap.grab():
            return True
        self._no_frame()
        return False

    def retrieve(self) -> Optional[npt.NDArray[Any]]:
        return self._deliver(*self._cap.retrieve())

    def reopen(self) -> None:
        """Opens the source anew.  Never raises: a source that cannot be
        opened yet leaves a closed capture, whose reads fail until the next
        reopen succeeds."""
        self._cap.release()
        try:
            self._cap = self._open(self.OPEN_TIMEOUT_MS)
        except Exception:  # noqa: BLE001  # e.g. cv2.error from a backend
            self._cap = cv2.VideoCapture()

    def close(self) -> None:
        self._cap.release()

"""An exception a signal handler raises (an interrupt) reaches the caller,
wherever in our calls it lands: in the Python code they run (a werkzeug
Local's __getattr__, a queue's qsize(), a caller's .dtype attribute), our
code lets through what no `except Exception` would catch.

Each case runs in a child: a timer signal at pseudo-random short intervals
raises a KeyboardInterrupt subclass into a loop of calls, and every one
raised must come out of the call.  The collection server must print every
interrupt and go on serving."""
import json
import os
import signal
import time

import pytest

from tests._proc import run_py
from tests._redis import RedisServer
from tests.test_journal_hub import Hub, datagram, record

# The handler raises only while the loop is inside its `try`, so that an
# interrupt that escapes the call is always seen by the loop; `raised`
# counts those raised, `caught` those the loop saw.
LOOP = """
import json, random, signal
import numpy as np
{setup}

class Tick(KeyboardInterrupt):
    pass

rng = random.Random({seed})
raised = caught = calls = 0
inside = False

def on_timer(signum, frame):
    global raised
    delay = rng.uniform(50e-6, 500e-6)
    signal.setitimer(signal.ITIMER_REAL, delay)
    if inside:
        raised += 1
        raise Tick()

signal.signal(signal.SIGALRM, on_timer)
signal.setitimer(signal.ITIMER_REAL, 1e-3)
while raised < {target} and calls < 2_000_000:
    calls += 1
    try:
        inside = True
        {call}
        inside = False
    except Tick:
        inside = False
        caught += 1
signal.setitimer(signal.ITIMER_REAL, 0)
{teardown}
print(json.dumps({{"raised": raised, "caught": caught}}))
"""

REDIS = "from ravu.utils.kv_link import redis_conn_local, redis_conn_pool\nconf = {conf!r}"
# A method of our own that locks through the wrapper, as a service writes it.
LOCKED = """
from ravu.utils.lock import lock_class_func, lock_func

@lock_func()
def work():
    for _ in range(20):
        pass

class Service:
    def step(self):
        for _ in range(20):
            pass

service = Service()
lock_class_func(service, service.step)
"""
RING = "from ravu.utils.datakit import CircularQueue\nring = CircularQueue(8)"
# The same with a key in its dict that hashes as "size" and compares in
# Python: every search for the ring's size runs it.
RING_KEY = RING + """

class Key(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        for _ in range(20):
            pass
        return False

fields = dict(vars(ring))
ring.__dict__ = {Key("size"): None}  # searched before the real entry
ring.__dict__.update(fields)
"""
# A pooled array borrowed and given back: the pool's queue runs Python code.
POOLED = "from ravu.mem_array import mem_array as M"
DRAIN = """
for pool in M.MemArrayOncePool._pool_dict.values():
    while not pool.pool.empty():
        pool.pool.get_nowait().release()
"""
# (case, setup, call, teardown)
CASES = [
    ("redis_conn_local", REDIS, "redis_conn_local(conf)", ""),
    ("redis_conn_pool", REDIS, "redis_conn_pool(conf)", ""),
    ("lock_func wrapper", LOCKED, "work()", ""),
    ("lock_class_func method", LOCKED, "service.step()", ""),
    ("CircularQueue", RING, "ring.put(calls); ring.getall(); ring[-1]", ""),
    ("CircularQueue, a key comparing in Python", RING_KEY,
     "ring.put(calls); ring.getall(); ring[-1]", ""),
    ("pooled shared array", POOLED, "M.new_mem_array((4, 4), np.uint8, 2).release()", DRAIN),
]


@pytest.fixture(scope="module")
def redis_port():
    with RedisServer() as srv:
        yield srv.port


@pytest.mark.parametrize("setup, call, teardown", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_every_interrupt_reaches_the_caller(request, tmp_path, setup, call, teardown):
    if "{conf" in setup:
        setup = setup.format(conf={"port": request.getfixturevalue("redis_port")})
    source = LOOP.format(setup=setup, call=call, teardown=teardown, seed=26, target=400)
    _, out, _ = run_py(tmp_path, source, timeout=120)
    counts = json.loads(out.splitlines()[-1])
    assert counts["raised"] == 400
    assert counts["caught"] == counts["raised"]


# The server's child raises a Tick at pseudo-random short intervals and
# writes one "r" to a file for each, from SIGUSR2 (once it serves) until
# SIGUSR1, which answers "stopped".  Every Tick must be printed as a traceback on stderr.
TICKING = """
import os, random, signal, threading, traceback

class Tick(KeyboardInterrupt):
    pass

OUT = os.open({out!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
rng = random.Random(26)

# Not raised in two places where Python itself does not survive one: the
# printing of a traceback (which ends the loop, as in Python) and a
# Condition's __enter__, which can leave the queue's lock held.
SPARED = (traceback.__file__, threading.__file__)

# Nor inside one of the handlers below: Python runs a handler that comes due
# in the middle of another, so a Tick raised there would leave in place of
# the outer handler's own (two written, one raised), or keep on_stop from
# stopping the ticks.
def spared(frame):
    while frame is not None:
        if frame.f_code.co_filename in SPARED or frame.f_code in HANDLERS:
            return True
        frame = frame.f_back
    return False

stopped = False

def on_timer(signum, frame):
    if stopped:  # a tick already due when SIGUSR1 came
        return
    if spared(frame):
        signal.setitimer(signal.ITIMER_REAL, 1e-4)
        return
    os.write(OUT, b"r")
    signal.setitimer(signal.ITIMER_REAL, rng.uniform(200e-6, 2e-3))
    raise Tick()

def on_start(signum, frame):
    signal.setitimer(signal.ITIMER_REAL, 1e-3)

def on_stop(signum, frame):
    global stopped
    stopped = True
    signal.setitimer(signal.ITIMER_REAL, 0)
    os.write(OUT, b"stopped\\n")

HANDLERS = {on_timer.__code__, on_start.__code__, on_stop.__code__}
signal.signal(signal.SIGALRM, on_timer)
signal.signal(signal.SIGUSR1, on_stop)
signal.signal(signal.SIGUSR2, on_start)
"""


def printed(err, name):
    """Tracebacks on `err` that end with the exception `name`."""
    return sum(1 for line in err.splitlines() if line in (name, "__main__." + name))


def test_server_prints_every_interrupt_and_goes_on(tmp_path):
    out_path = tmp_path / "hub.out"
    out_path.touch()
    hub = Hub(tmp_path, prelude=TICKING.replace("{out!r}", repr(str(out_path))))
    try:
        # A steady stream, so that the interrupts land in every step of
        # the loop's passes, the writer's back-log test included.
        payload = datagram(record(name="stream"))
        hub.proc.send_signal(signal.SIGUSR2)
        for i in range(8000):
            hub.send(payload)
            if i % 200 == 0:
                time.sleep(0.01)
        hub.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 20
        while b"stopped" not in out_path.read_bytes():
            assert time.monotonic() < deadline and hub.proc.poll() is None, hub.stderr()
            time.sleep(0.01)
        hub.served("after the ticks")  # everything before it was handled
        raised = out_path.read_bytes().count(b"r")
        assert raised > 100
        assert printed(hub.stderr(), "Tick") == raised

        # Ctrl-C, a few times: each one printed, and the server goes on.
        for n in range(1, 4):
            hub.proc.send_signal(signal.SIGINT)
            deadline = time.monotonic() + 10
            while printed(hub.stderr(), "KeyboardInterrupt") < n:
                assert time.monotonic() < deadline and hub.proc.poll() is None, hub.stderr()
                time.sleep(0.01)
            hub.served(f"after Ctrl-C {n}")
        assert printed(hub.stderr(), "KeyboardInterrupt") == 3
    finally:
        hub.close()


# traceback.print_exception, as the server binds it, raising an interrupt.
FAILING_PRINT = """
import traceback

class Stop(KeyboardInterrupt):
    pass

def print_exception(exc, *args, **kwargs):
    raise Stop("while printing")

traceback.print_exception = print_exception
"""


def test_an_interrupt_while_printing_ends_the_server(tmp_path):
    # As an exception raised in the catch-all's `except` block: out of the
    # loop, with the failure being reported as its context.
    hub = Hub(tmp_path, prelude=FAILING_PRINT)
    try:
        hub.send(b"abc")
        deadline = time.monotonic() + 10
        while "Stop: while printing" not in hub.stderr():
            assert time.monotonic() < deadline, hub.stderr()
            time.sleep(0.01)
        err = hub.stderr()
        assert err.index("struct.error") < err.index("During handling") < err.index("Stop")
    finally:
        hub.close()


# An interrupt raised once, by Python code a call runs where our code used
# to drop every error and look again: the look-up done again succeeds, so
# only a call that lets the interrupt through shows it.
ONCE = """
import os, sys
import numpy as np

class Stop(KeyboardInterrupt):
    pass

class Once:
    armed = True

    def fire(self):
        if Once.armed:
            Once.armed = False
            raise Stop()

once = Once()

class Key(str):
    # Hashes as the name it stands for; compared first, it raises once.
    __hash__ = str.__hash__

    def __eq__(self, other):
        once.fire()
        return False

def trap(obj, name):
    Once.armed = False
    fields = dict(vars(obj))
    obj.__dict__ = {{Key(name): None}}  # searched before the real entry
    obj.__dict__.update(fields)
    Once.armed = True

{setup}
try:
    {call}
    print("lost")
except Stop:
    print("reached")
"""

LOCAL = """
import ravu.utils.kv_link as kv
real = vars(kv)["__local"]

class Local:
    def __getattr__(self, name):
        once.fire()
        return getattr(real, name)

    def __setattr__(self, name, value):
        setattr(real, name, value)

vars(kv)["__local"] = Local()
"""
FSPATH = """
from ravu.utils.working import kill_other

class Name:
    def __fspath__(self):
        once.fire()
        return "no-such-service-" + os.urandom(8).hex()
"""
# (case, setup, call)
ONE_SHOT = [
    ("the thread's client cache", LOCAL, "kv.redis_conn_local({'port': 1})"),
    ("the ring's state", "from ravu.utils.datakit import CircularQueue\n"
     "o = CircularQueue(4)\ntrap(o, 'size')", "o.put(1)"),
    ("Direction.angle's method test", "from ravu.cv.direction import Direction\n"
     "o = Direction(0, 0, 3, 4)\ntrap(o, 'horizontal_projection_len')", "o.angle(1, 2)"),
    ("Direction.angle's unit vector", "from ravu.cv.direction import Direction\n"
     "o = Direction(0, 0, 3, 4)\ntrap(o, '_x')", "o.angle(1, 2)"),
    ("a pid file name's __fspath__", FSPATH,
     "kill_other(Name(), 'no-such-key-' + os.urandom(8).hex(), False)"),
    # At import: the configuration read and the segment class's import.
    ("kv_link's configuration read", "import ravu._internal.path as p\n"
     "p.relative_conf_path = lambda *parts: once.fire()", "import ravu.utils.kv_link"),
    ("mem_array's segment class", "import types\n"
     "m = types.ModuleType('multiprocessing.shared_memory')\n"
     "m.__getattr__ = lambda name: once.fire()\n"
     "sys.modules['multiprocessing.shared_memory'] = m", "import ravu.mem_array.mem_array"),
]


@pytest.mark.parametrize("setup, call", [c[1:] for c in ONE_SHOT], ids=[c[0] for c in ONE_SHOT])
def test_an_interrupt_raised_once_is_not_dropped(tmp_path, setup, call):
    _, out, _ = run_py(tmp_path, ONCE.format(setup=setup, call=call))
    assert out.split() == ["reached"]

"""A method that calls another through the object does the other's work in
C only while the class still holds the member it was made with.  The test
compares with that original, so the module holds it: a replacement may
take the class's entry, the original dies, and a new object made right
then lands at the very address the original had.  Each case here makes
replacements until one lands there (as one does, as a rule, when the
original was freed) and checks that the call runs the replacement, as
the Python rules look it up.  Each runs in a child: the classes of a
module are the process' own and the original cannot be put back."""
import pytest

from tests._proc import run_py

READER = ("from tests._stream_fakes import FakeFeed\n"
          "from ravu.utils.logging import init_logger\n"
          "init_logger(appname='stock', open_console=False, open_localfile=False)\n"
          "import ravu.cv.stream_reader as sr\n"
          "cls = sr.StreamReader\n"
          "r = sr.create_cap('stock', 'cam', FakeFeed())\n"
          "r.bound_grabber.update_frame(np.zeros((2, 2, 3), np.uint8))")

# A staticmethod replaces a staticmethod; a partial (not a descriptor: it
# is called with the call's own arguments) is of the size class of a
# method descriptor.  (case, setup binding `cls` and what the call uses,
# member, replacement, call, its result by the Python rules).
CASES = [
    ("Direction.unit_vector",
     "from ravu.cv.direction import Direction as cls\no = cls(0, 0, 1, 0)",
     "unit_vector", "staticmethod(lambda x, y: (0.0, 1.0))", "o.angle(3, 4)", "90.0"),
    ("Direction.horizontal_projection_len",
     "from ravu.cv.direction import Direction as cls\no = cls(0, 0, 1, 0)",
     "horizontal_projection_len", "partial(lambda x, y: 0.0)", "o.angle(3, 4)", "90.0"),
    ("Tripwire.horizontal_position",
     "from ravu.cv.tripwire import Tripwire as cls\no = cls(0, 0, 10, 5)",
     "horizontal_position", "partial(lambda x, y: 7)", "o.hor_or_ver_position(3, 4)", "7"),
    ("Tripwire.vertical_position",
     "from ravu.cv.tripwire import Tripwire as cls\no = cls(0, 0, 10, 0)",
     "vertical_position", "partial(lambda x, y: 7)", "o.hor_or_ver_position(3, 4)", "7"),
    ("Box.to_ltrb", "from ravu.cv.box import Box as cls\no = cls(0, 0, 2, 2)",
     "to_ltrb", "partial(lambda: [0, 0, 1, 1])", "o.inter_area(cls(0, 0, 2, 2))", "1"),
    ("Box.area", "from ravu.cv.box import Box as cls\no = cls(0, 0, 2, 2)",
     "area", "partial(lambda: 1)", "o.iou(cls(0, 0, 2, 2))", "-2.0"),
    ("Box.inter_area", "from ravu.cv.box import Box as cls\no = cls(0, 0, 2, 2)",
     "inter_area", "partial(lambda box: 2)", "o.iou(cls(0, 0, 2, 2))", "0.3333333333333333"),
    ("ZoneShape.has",
     "from ravu.cv.zone_shape import ZoneShape as cls\n"
     "o = cls(30, 20, [(0, 0), (10, 0), (10, 10), (0, 10)])",
     "has", "partial(lambda x, y: 'replaced')", "o.crop_has(1, 1)", "'replaced'"),
    ("StreamReader._read", READER, "_read", "partial(lambda *a: 'replaced')",
     "r.read_non_blocking(is_copy=False)", "'replaced'"),
]


@pytest.mark.parametrize("setup, name, new, call, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_replacement_at_the_originals_address_is_called(tmp_path, setup, name, new, call,
                                                        expected):
    source = (
        "from functools import partial\nimport numpy as np\n" + setup + "\n"
        f"old = id(cls.__dict__[{name!r}])\n"
        f"setattr(cls, {name!r}, None)\n"
        "made = []\n"
        "for _ in range(100000):\n"
        f"    new = {new}\n"
        "    if id(new) == old:\n"
        "        break\n"
        "    made.append(new)\n"
        f"setattr(cls, {name!r}, new)\n"
        f"print(repr({call}))\n"
        + ("r.bound_grabber.stop()\n" if setup is READER else ""))
    _, out, _ = run_py(tmp_path, source)
    assert out.split()[-1] == expected

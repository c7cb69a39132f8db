"""An array in shared memory, attached and written from a second process.

The array descriptor that info() gives travels by the service's own means;
here as JSON text on the second process's command line.
"""
import json
import operator
import subprocess
import sys
from typing import Any, Mapping

import numpy as np

from ravu.mem_array.mem_array import make_mem_array


def descriptor_json(info: Mapping[str, Any]) -> str:
    """The descriptor as JSON text, for any element type the module takes.

    "dtype" is what the array was made with: a numpy type, a dtype or a type
    name.  str() of it is no answer (str(np.uint8) is "<class
    'numpy.uint8'>", which load_mem_array refuses); numpy's own code for the
    type (np.dtype(...).str: "|u1", "<f4", ">u2") is understood by the
    reader for every type and keeps the byte order.  The dimensions go as
    plain ints (numpy ints are no JSON).
    """
    return json.dumps({"uuid": info["uuid"],
                       "shape": [operator.index(d) for d in info["shape"]],
                       "dtype": np.dtype(info["dtype"]).str})


# The second process: gets only the JSON text and attaches without copying.
CHILD = """
import json
import sys

from ravu.mem_array.mem_array import load_mem_array

with load_mem_array(json.loads(sys.argv[1])) as seen:
    print("child sees row 0:", seen.data[0].tolist())
    seen.data[1] = 255
"""


def main() -> None:
    frame = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    with make_mem_array(frame) as shared:
        info = shared.info()
        print("descriptor:", info)
        text = descriptor_json(info)
        print("as JSON:", text, flush=True)
        subprocess.run([sys.executable, "-c", CHILD, text], check=True)
        print("parent sees row 1 after the child wrote it:", shared.data[1].tolist())
    print("released: the segment is unlinked")


if __name__ == "__main__":
    main()

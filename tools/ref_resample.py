#!/usr/bin/python3
"""Reference resizes made by Pillow, for the resampler's golden tests.

Usage: ref_resample.py CASES.json

CASES.json holds a list of cases, each an object with:
  input, output   paths of raw little-endian arrays, rows × columns × channels, row-major
  width, height, channels
  type            "u8" or "f32"
  kind            "lanczos" or "bicubic"
  size            [new width, new height]
  box             [x0, y0, x1, y1] in source pixels (fractions allowed) or null

8-bit pictures with 1 or 3 channels are resized as Pillow "L" or "RGB" images; float pictures
one channel at a time as "F" images. Exits with 3 when Pillow or numpy is missing, so a caller
can skip instead of failing.
"""
import json
import sys

try:
    import numpy as np
    from PIL import Image
except ImportError as exc:  # the caller skips its test
    print(f"missing module: {exc}", file=sys.stderr)
    sys.exit(3)

try:
    FILTERS = {"lanczos": Image.Resampling.LANCZOS, "bicubic": Image.Resampling.BICUBIC}
except AttributeError:  # Pillow before 9.1
    FILTERS = {"lanczos": Image.LANCZOS, "bicubic": Image.BICUBIC}


def resize_case(case):
    w, h, c = case["width"], case["height"], case["channels"]
    size = tuple(case["size"])
    box = tuple(case["box"]) if case.get("box") else None
    flt = FILTERS[case["kind"]]
    if case["type"] == "u8":
        data = np.fromfile(case["input"], dtype=np.uint8).reshape(h, w, c)
        mode = {1: "L", 3: "RGB"}[c]
        img = Image.fromarray(data[:, :, 0] if c == 1 else data, mode)
        out = np.asarray(img.resize(size, flt, box=box), dtype=np.uint8).reshape(size[1], size[0], c)
    elif case["type"] == "f32":
        data = np.fromfile(case["input"], dtype="<f4").reshape(h, w, c)
        planes = []
        for ch in range(c):
            img = Image.fromarray(np.ascontiguousarray(data[:, :, ch]), "F")
            planes.append(np.asarray(img.resize(size, flt, box=box), dtype=np.float32))
        out = np.stack(planes, axis=-1).astype("<f4")
    else:
        raise ValueError(f"unknown type {case['type']!r}")
    np.ascontiguousarray(out).tofile(case["output"])


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    for case in cases:
        resize_case(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

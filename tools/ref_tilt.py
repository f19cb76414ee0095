#!/usr/bin/python3
"""Reference tilts made by Pillow's affine transform, for the framing's golden tests.

Usage: ref_tilt.py CASES.json

CASES.json holds a list of cases, each an object with:
  input, output   paths of raw little-endian arrays, rows × columns × channels, row-major
  width, height, channels
  type            "u8" or "f32"
  quarter         clockwise quarter turns made before the tilt (0..3)
  size            [output width, output height]
  coefficients    [a0, a1, a2, a3, a4, a5]: output pixel centre (X, Y) to the turned picture

Pillow's affine transform with BICUBIC samples at pixel centres with cubic convolution a = -1,
edge pixels repeated and black outside. 8-bit pictures of 3 channels go through as "RGB" images;
float pictures one channel at a time as "F" images, clipped to 0..1 afterwards. Exits with 3 when
Pillow or numpy is missing, so a caller can skip instead of failing.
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
    AFFINE, BICUBIC = Image.Transform.AFFINE, Image.Resampling.BICUBIC
except AttributeError:  # Pillow before 9.1
    AFFINE, BICUBIC = Image.AFFINE, Image.BICUBIC


def tilt(case):
    dtype = np.uint8 if case["type"] == "u8" else np.float32
    shape = (case["height"], case["width"], case["channels"])
    picture = np.fromfile(case["input"], dtype=dtype).reshape(shape)
    turned = np.ascontiguousarray(np.rot90(picture, k=-case["quarter"]))  # negative k turns clockwise
    size = tuple(case["size"])
    data = tuple(case["coefficients"])
    if dtype == np.uint8:
        out = Image.fromarray(turned, "RGB").transform(size, AFFINE, data, resample=BICUBIC)
        return np.asarray(out, dtype=np.uint8)
    planes = []
    for c in range(turned.shape[2]):
        plane = Image.fromarray(np.ascontiguousarray(turned[:, :, c]), "F")
        planes.append(np.asarray(plane.transform(size, AFFINE, data, resample=BICUBIC), dtype=np.float32))
    return np.clip(np.stack(planes, axis=2), 0.0, 1.0).astype(np.float32)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        tilt(case).tofile(case["output"])
    return 0


if __name__ == "__main__":
    sys.exit(main())

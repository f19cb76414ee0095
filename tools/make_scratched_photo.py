#!/usr/bin/python3
"""Draws white scratches and specks on a real black-and-white photo, for the restoration bench.

Writes into OUTPUT_DIR:
  clean.png      the photo as it is (8-bit RGB, three equal channels)
  scratched.png  the same with thin white scratches (1-2 pixels, gently curved) and dust specks
  marks.png      the pixels drawn on: 255 where a scratch or speck was drawn, 0 elsewhere

The photo is one of scikit-image's data photos (python3-skimage), "camera" by default; the
scratches come from a fixed seed, so the files are the same on every run.

Usage: make_scratched_photo.py OUTPUT_DIR [--photo camera|moon|coins|text|page] [--seed N]
"""
import argparse
import os

import numpy as np
from PIL import Image, ImageDraw
from skimage import data

PHOTOS = ("camera", "moon", "coins", "text", "page")


def save(array, path):
    tmp = path + ".part"
    Image.fromarray(array).save(tmp, format="PNG")
    os.replace(tmp, path)


def draw_marks(height, width, rng):
    """A mask (PIL "L", 255 = drawn) of a few long scratches and small specks."""
    marks = Image.new("L", (width, height), 0)
    pen = ImageDraw.Draw(marks)
    for _ in range(7):
        # A scratch runs across much of the photo, mostly up and down as on a strip of film.
        x = rng.uniform(0.05, 0.95) * width
        y0, y1 = sorted(rng.uniform(0.0, 1.0, 2) * height)
        y1 = max(y1, y0 + 0.3 * height)
        points = []
        for t in np.linspace(0.0, 1.0, 8):
            points.append((x + rng.uniform(-0.02, 0.02) * width + t * rng.uniform(-0.05, 0.05) * width,
                           y0 + t * (y1 - y0)))
        pen.line(points, fill=255, width=int(rng.integers(1, 3)))
    for _ in range(2):
        # A few across, as a scratch from the scanner's glass.
        y = rng.uniform(0.1, 0.9) * height
        pen.line([(0.1 * width, y), (0.9 * width, y + rng.uniform(-0.05, 0.05) * height)], fill=255, width=1)
    for _ in range(12):
        r = rng.uniform(1.0, 2.5)
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        pen.ellipse([cx - r, cy - r, cx + r, cy + r], fill=255)
    return np.asarray(marks)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output_dir")
    ap.add_argument("--photo", default="camera", choices=PHOTOS)
    ap.add_argument("--seed", type=int, default=12)
    args = ap.parse_args()
    grey = getattr(data, args.photo)()
    if grey.ndim != 2:
        raise SystemExit(f"{args.photo} is not a black-and-white photo")
    grey = grey.astype(np.uint8)
    marks = draw_marks(*grey.shape, np.random.default_rng(args.seed))
    scratched = np.where(marks > 0, 255, grey).astype(np.uint8)
    os.makedirs(args.output_dir, exist_ok=True)
    save(np.stack([grey] * 3, axis=-1), os.path.join(args.output_dir, "clean.png"))
    save(np.stack([scratched] * 3, axis=-1), os.path.join(args.output_dir, "scratched.png"))
    save(marks.astype(np.uint8), os.path.join(args.output_dir, "marks.png"))
    print(f"make_scratched_photo: {args.photo} {grey.shape[1]}x{grey.shape[0]}, "
          f"{int((marks > 0).sum())} pixels drawn, in {args.output_dir}")


if __name__ == "__main__":
    main()

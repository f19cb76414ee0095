#!/usr/bin/python3
"""Times brisora_bench resize against Pillow and vips on the same pictures, in one run.

Usage: bench_resize_compare.py BUILD_DIR [--repeat N] [--threads N]

For each case (6000x4000 -> 3000x2000, 1500x1000 -> 6000x4000, Lanczos, 8-bit RGB) prints one
JSON line with the best time of each tool in milliseconds and the ratios of Pillow's and vips'
times to ours. Pillow is timed in this process (Image.resize only); vips through its command
line on a .v file in a temporary folder, less the time of a plain `vips copy` of the same file,
so that reading, writing and start-up are left out as far as they can be.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

CASES = [((6000, 4000), (3000, 2000)), ((1500, 1000), (6000, 4000))]


def photo_like(w, h):
    """Gradients, hard-edged blocks and noise, like bench_resize's synthetic picture."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:h, 0:w]
    chans = [(x * 255 // w + y * 128 // h + c * 40) % 256 for c in range(3)]
    img = np.stack(chans, axis=-1).astype(np.int32)
    blocks = ((x >> 6) + (y >> 6)) % 5 == 0
    img[blocks] = [235, 20, 235]
    img += rng.integers(-12, 13, size=img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, (time.perf_counter() - t0) * 1000.0)
    return best


def run_ms(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    bench = os.path.join(args.build_dir, "brisora_bench")
    have_vips = shutil.which("vips") is not None
    with tempfile.TemporaryDirectory() as tmp:
        for (sw, sh), (dw, dh) in CASES:
            png = os.path.join(tmp, f"src{sw}.png")
            arr = photo_like(sw, sh)
            img = Image.fromarray(arr, "RGB")
            img.save(png, compress_level=1)
            out = subprocess.run([bench, "resize", png, str(dw), str(dh), "--repeat", str(args.repeat),
                                  "--threads", str(args.threads)], check=True, capture_output=True, text=True)
            ours = json.loads(out.stdout.strip().splitlines()[-1])["best_ms"]
            pillow = best_of(args.repeat, lambda: img.resize((dw, dh), Image.Resampling.LANCZOS))
            row = {"source": [sw, sh], "size": [dw, dh], "brisora_ms": round(ours, 1),
                   "pillow_ms": round(pillow, 1), "pillow_over_brisora": round(pillow / ours, 2)}
            if have_vips:
                v_in, v_out = os.path.join(tmp, "in.v"), os.path.join(tmp, "out.v")
                subprocess.run(["vips", "copy", png, v_in], check=True)
                scale = dw / sw
                resize = min(run_ms(["vips", "resize", v_in, v_out, str(scale), "--kernel", "lanczos3"])
                             for _ in range(args.repeat))
                copy = min(run_ms(["vips", "copy", v_in, v_out]) for _ in range(args.repeat))
                vips = max(resize - copy, 0.1)
                row.update({"vips_ms": round(vips, 1), "vips_cli_ms": round(resize, 1),
                            "vips_over_brisora": round(vips / ours, 2)})
            print(json.dumps(row), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

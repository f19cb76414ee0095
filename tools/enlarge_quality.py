#!/usr/bin/python3
"""Measures the enlargement qualities on scikit-image's photos.

Each photo (a centre crop) is reduced 4x with Lanczos, then enlarged back 4x by Lanczos and by
brisora_bench enhance at each quality. For each result: PSNR against the original, and the detail
ratio, the mean squared Laplacian of the result's grey over that of the original's (Lanczos gives
about 0.05, a soft network 0.1, a real-world GAN 0.3-1.1). Prints a Markdown table and writes
OUTDIR/side_by_side.png: the same crop of every result (Lanczos, fast, standard, max, original).
With --ensemble it also scores "standard" averaged over the eight flips and quarter-turns of its
input (each result turned back), the self-ensemble "max" could be made of. With --eight-bit every
quality runs twice on the processor, from its float file and from its 8-bit copy, and the 8-bit
result is also scored against the float one ("vs float", PSNR); OUTDIR/side_by_side_8bit.png puts
each quality's float and 8-bit crops side by side.

Usage: enlarge_quality.py OUTDIR [--bench build/brisora_bench] [--edge 96] [--photos a,b,c] [--ensemble]
                          [--eight-bit] [--qualities fast,standard,max]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw
from skimage import data

QUALITIES = ("fast", "standard", "max")
BORDER = 8  # pixels left out of every score: the pictures' edges are guessed by everyone


def to_float(img):
    return np.asarray(img, dtype=np.float64) / 255.0


def psnr(a, b):
    a, b = a[BORDER:-BORDER, BORDER:-BORDER], b[BORDER:-BORDER, BORDER:-BORDER]
    return 10.0 * np.log10(1.0 / np.mean((a - b) ** 2))


def laplacian_energy(rgb):
    grey = rgb @ np.array([0.299, 0.587, 0.114])
    lap = 4 * grey[1:-1, 1:-1] - grey[:-2, 1:-1] - grey[2:, 1:-1] - grey[1:-1, :-2] - grey[1:-1, 2:]
    return float(np.mean(lap[BORDER:-BORDER, BORDER:-BORDER] ** 2))


def enlarge(bench, source, folder, quality, int8="off"):
    os.makedirs(folder, exist_ok=True)
    done = subprocess.run([bench, "enhance", source, folder, "--scale", "4", "--quality", quality,
                           "--denoise", "0", "--format", "png", "--engine", "cpu", "--int8", int8],
                          check=True, capture_output=True, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if "error" in result:
        raise RuntimeError(f"{quality}: {result['error']}")
    return Image.open(result["path"]).convert("RGB"), result["enhance_ms"]


def ensemble(bench, small, folder):
    """The mean of "standard" over the eight flips and quarter-turns of `small` (a PIL picture)."""
    total = 0.0
    for k in range(8):
        transpose, flip_rows, flip_cols = k & 4, k & 2, k & 1
        v = np.asarray(small)
        v = v.transpose(1, 0, 2) if transpose else v
        v = v[::-1] if flip_rows else v
        v = v[:, ::-1] if flip_cols else v
        source = os.path.join(folder, f"turn{k}.png")
        os.makedirs(folder, exist_ok=True)
        Image.fromarray(np.ascontiguousarray(v)).save(source)
        y = to_float(enlarge(bench, source, os.path.join(folder, f"turn{k}"), "standard")[0])
        y = y[:, ::-1] if flip_cols else y
        y = y[::-1] if flip_rows else y
        total = total + (y.transpose(1, 0, 2) if transpose else y)
    mean = np.round(total / 8 * 255).clip(0, 255).astype(np.uint8)
    return Image.fromarray(mean), 0.0


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--bench", default=os.path.join(root, "build", "brisora_bench"))
    ap.add_argument("--edge", type=int, default=96, help="edge of the reduced picture")
    ap.add_argument("--photos", default="astronaut,chelsea,coffee")
    ap.add_argument("--ensemble", action="store_true", help="also score standard's self-ensemble")
    ap.add_argument("--eight-bit", action="store_true", help="score the 8-bit files against the float ones")
    ap.add_argument("--qualities", default=",".join(QUALITIES))
    args = ap.parse_args()
    qualities = args.qualities.split(",")
    os.makedirs(args.outdir, exist_ok=True)

    rows, crops, pairs, vs_float = [], [], [], []
    for name in args.photos.split(","):
        full = Image.fromarray(getattr(data, name)()).convert("RGB")
        edge = 4 * args.edge
        left, top = (full.width - edge) // 2, (full.height - edge) // 2
        original = full.crop((left, top, left + edge, top + edge))
        small = original.resize((args.edge, args.edge), Image.LANCZOS)
        source = os.path.join(args.outdir, f"{name}_small.png")
        small.save(source)
        results = {"Lanczos": (small.resize((edge, edge), Image.LANCZOS), 0.0)}
        for q in qualities:
            if args.eight_bit:
                results[q] = enlarge(args.bench, source, os.path.join(args.outdir, q), q, "off")
                results[q + " 8-bit"] = enlarge(args.bench, source, os.path.join(args.outdir, q + "_8bit"), q, "on")
                vs_float.append((name, q, psnr(to_float(results[q + " 8-bit"][0]), to_float(results[q][0]))))
            else:
                results[q] = enlarge(args.bench, source, os.path.join(args.outdir, q), q)
        if args.ensemble:
            results["standard x8"] = ensemble(args.bench, small, os.path.join(args.outdir, f"{name}_x8"))
        truth = to_float(original)
        base = laplacian_energy(truth)
        for label, (img, ms) in results.items():
            out = to_float(img)
            rows.append((name, label, psnr(out, truth), laplacian_energy(out) / base, ms))
        c = edge // 4
        box = (c, c, c + edge // 2, c + edge // 2)
        crops.append([results[k][0].crop(box) for k in ["Lanczos", *qualities]] + [original.crop(box)])
        if args.eight_bit:
            pairs.append([results[k][0].crop(box) for q in qualities for k in (q, q + " 8-bit")] + [original.crop(box)])

    print("| photo | method | PSNR (dB) | detail ratio | enlarge ms |")
    print("|---|---|---|---|---|")
    for name, label, p, d, ms in rows:
        print(f"| {name} | {label} | {p:.2f} | {d:.2f} | {ms:.0f} |")
    labels = ["Lanczos"] + qualities
    extra = (["standard x8"] if args.ensemble else []) + ([q + " 8-bit" for q in qualities] if args.eight_bit else [])
    for label in labels + extra:
        sel = [r for r in rows if r[1] == label]
        print(f"| mean | {label} | {np.mean([r[2] for r in sel]):.2f} | {np.mean([r[3] for r in sel]):.2f} "
              f"| {np.mean([r[4] for r in sel]):.0f} |")

    if args.eight_bit:
        print("\n| photo | quality | 8-bit against float, PSNR (dB) | loss against the original (dB) |")
        print("|---|---|---|---|")
        loss = {}
        for name, q, p in vs_float:
            d = next(r[2] for r in rows if r[:2] == (name, q)) - next(r[2] for r in rows if r[:2] == (name, q + " 8-bit"))
            loss.setdefault(q, []).append((p, d))
            print(f"| {name} | {q} | {p:.2f} | {d:+.3f} |")
        for q, v in loss.items():
            print(f"| mean | {q} | {np.mean([x[0] for x in v]):.2f} | {np.mean([x[1] for x in v]):+.3f} |")

    print(f"\nside by side: {sheet(crops, labels + ['original'], os.path.join(args.outdir, 'side_by_side.png'))}")
    if args.eight_bit:
        pair_labels = [k for q in qualities for k in (q, q + " 8-bit")] + ["original"]
        print(f"8-bit side by side: {sheet(pairs, pair_labels, os.path.join(args.outdir, 'side_by_side_8bit.png'))}")


def sheet(rows, labels, path):
    """One row of crops per photo under a line of labels; gives the path written."""
    w, h, gap, head = rows[0][0].width, rows[0][0].height, 4, 16
    page = Image.new("RGB", (len(labels) * (w + gap) - gap, head + len(rows) * (h + gap)), "white")
    draw = ImageDraw.Draw(page)
    for i, label in enumerate(labels):
        draw.text((i * (w + gap) + 4, 2), label, fill="black")
    for j, row in enumerate(rows):
        for i, img in enumerate(row):
            page.paste(img, (i * (w + gap), head + j * (h + gap)))
    page.save(path)
    return path


if __name__ == "__main__":
    try:
        main()
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        sys.exit(f"enlarge_quality: {e}")

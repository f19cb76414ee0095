#!/usr/bin/python3
"""Scores the colouring through the program on scikit-image's and scipy's colour photos (never
trained on, never used to choose a setting).

Each photo is made grey (the sRGB grey of its own lightness, so the lightness is kept exactly) and
coloured by `brisora_bench restore --colorize` (the whole restoration as the program runs it) with
two model folders: "new" (--new, with ddcolor-artistic.onnx built from --weights when given) and
"old" (--old, the files as setup made them before). For each it prints the mean a*b* error
against the original (CIE L*a*b*, D65, per pixel) and the colourfulness (Hasler and Suesstrunk),
beside plain grey and the original, and saves side-by-side pictures (original | grey | old | new)
in OUTDIR/crops/.

Usage: evaluate_colour.py OUTDIR [--weights NPZ] [--new DIR] [--old DIR] [--photos a,b]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import colour  # noqa: E402
import common  # noqa: E402

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "face")


def original(name):
    """The photo as uint8 RGB: scikit-image's, or scipy's raccoon face."""
    if name == "face":
        try:
            from scipy import datasets
            return datasets.face()
        except Exception:  # noqa: BLE001 - older scipy keeps it in misc
            from scipy import misc
            return misc.face()
    from skimage import data
    return getattr(data, name)()


def models_folder(base, out, weights):
    """A folder of links to `base`'s model files, with the colouring file built from `weights`."""
    sys.path.insert(0, os.path.join(common.ROOT, "tools"))
    from models import nets
    import onnx
    folder = os.path.join(out, "new-models")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for n in os.listdir(base):
        if n.endswith(".onnx") and n != "ddcolor-artistic.onnx":
            os.symlink(os.path.realpath(os.path.join(base, n)), os.path.join(folder, n))
    onnx.save(nets.colouriser(weights), os.path.join(folder, "ddcolor-artistic.onnx"))
    return folder


def run(bench, models, grey_path, out):
    os.makedirs(out, exist_ok=True)
    cmd = ["nice", "-n", "10", bench, "restore", grey_path, out, "--colorize", "--models", models, "--once"]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0 or not p.stdout.strip():
        raise RuntimeError(f"{' '.join(cmd)} failed: {p.stderr[-2000:]}")
    r = json.loads(p.stdout.strip().splitlines()[-1])
    return r, np.asarray(Image.open(os.path.join(out, "restored.png")).convert("RGB"))


def scores(rgb8, ref_a, ref_b):
    _, a, b, _ = colour.lab(rgb8)
    return float(np.mean(np.hypot(a - ref_a, b - ref_b))), colour.colourfulness(rgb8 / 255.0)


def sheet(pictures, path, height=256):
    ims = [Image.fromarray(p) for p in pictures]
    ims = [im.resize((max(1, round(im.size[0] * height / im.size[1])), height), Image.LANCZOS) for im in ims]
    out = Image.new("RGB", (sum(im.size[0] for im in ims) + 4 * (len(ims) - 1), height), "white")
    x = 0
    for im in ims:
        out.paste(im, (x, 0))
        x += im.size[0] + 4
    out.save(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--weights", help="colouring weights (tools/train/colour.py's output) for the new folder")
    ap.add_argument("--new", default=os.path.join(common.ROOT, "build", "models"))
    ap.add_argument("--old", default=os.path.join(common.ROOT, "build", "models"))
    ap.add_argument("--bench", default=os.path.join(common.ROOT, "build", "brisora_bench"))
    ap.add_argument("--photos", default=",".join(PHOTOS))
    args = ap.parse_args()
    os.makedirs(os.path.join(args.out, "crops"), exist_ok=True)
    new = models_folder(args.new, args.out, args.weights) if args.weights else args.new

    rows = []
    for name in args.photos.split(","):
        rgb = original(name)
        _, ref_a, ref_b, grey = colour.lab(rgb)
        g8 = np.repeat(common.to_u8(grey)[..., None], 3, axis=2)
        folder = os.path.join(args.out, name)
        os.makedirs(folder, exist_ok=True)
        grey_path = os.path.join(folder, "grey.png")
        Image.fromarray(g8).save(grey_path)
        r_old, old = run(args.bench, args.old, grey_path, os.path.join(folder, "old"))
        r_new, res = run(args.bench, new, grey_path, os.path.join(folder, "new"))
        row = {"photo": name, "size": f"{rgb.shape[1]}x{rgb.shape[0]}",
               "grey": scores(g8, ref_a, ref_b), "old": scores(old, ref_a, ref_b), "new": scores(res, ref_a, ref_b),
               "original": colour.colourfulness(rgb / 255.0),
               "old_ms": r_old.get("first_ms"), "new_ms": r_new.get("first_ms")}
        rows.append(row)
        sheet([rgb, g8, old, res], os.path.join(args.out, "crops", name + ".png"))
        print(json.dumps(row), flush=True)

    print("\n| photo | a*b* error grey / old / new | colourfulness original / grey / old / new |")
    print("|---|---|---|")
    for r in rows:
        print(f"| {r['photo']} | {r['grey'][0]:.1f} / {r['old'][0]:.1f} / {r['new'][0]:.1f} | "
              f"{r['original']:.1f} / {r['grey'][1]:.1f} / {r['old'][1]:.1f} / {r['new'][1]:.1f} |")
    mean = lambda k, i: float(np.mean([r[k][i] for r in rows]))  # noqa: E731
    orig = float(np.mean([r["original"] for r in rows]))
    print(f"| mean | {mean('grey', 0):.1f} / {mean('old', 0):.1f} / {mean('new', 0):.1f} | "
          f"{orig:.1f} / {mean('grey', 1):.1f} / {mean('old', 1):.1f} / {mean('new', 1):.1f} |")
    print(f"colourfulness against the originals: old {mean('old', 1) / orig:.2f}, new {mean('new', 1) / orig:.2f}; "
          f"new lower than old on {sum(r['new'][0] < r['old'][0] for r in rows)} of {len(rows)}")
    with open(os.path.join(args.out, "scores.json"), "w") as f:
        json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()

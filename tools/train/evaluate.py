#!/usr/bin/python3
"""Scores the scratch removal through the program on scikit-image's photos (never trained on).

Each photo (made black and white) is taken at its own size and enlarged to short sides of 1,024
and 2,048; marks are drawn on it at that size, from a seed never used in training
(tools/train/common.py's scratches, hairs, specks and dust) and by tools/make_scratched_photo.py.
Every case goes through `brisora_bench restore --scratches` (the whole restoration as the program
runs it) with three model folders:

  new      the folder given by --new (build/models), with the scratch detector and the filler
           built from the trained weights given by --detector and --filler (the outputs of
           tools/train/detector.py and filler.py), when given
  old      the folder given by --old (the files as they were: build/models as setup makes it)
  ceiling  a detector that knows the marks (the drawn pixels pushed through the restoration's
           own shrink), with the new filler: the most the restoration's shrink lets through

and prints the share of drawn scratch pixels repaired (within 0.1 of the clean photo), of pixels
more than 4 away from any mark changed, the PSNR of the filled pixels against the clean photo
(the ceiling's mask with each folder's filler), and the time of each restoration. Saves
before/after crops (scratched | old | new | clean) in OUTDIR/crops.

Usage: evaluate.py OUTDIR [--detector NPZ [--passes N]] [--filler NPZ] [--old DIR] [--photos a,b]
                   [--sizes own,1024,2048]
"""
import argparse
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np
from PIL import Image
from skimage import data

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import common  # noqa: E402
from models import nets  # noqa: E402
from models.graph import Graph, image_shape  # noqa: E402

EVAL_SEED = 900001  # never used in training
PHOTOS = ("camera", "astronaut", "coffee", "chelsea", "rocket", "coins")
THRESHOLD = 0.4  # the "normal" strength


def _scratched_tool():
    path = os.path.join(common.ROOT, "tools", "make_scratched_photo.py")
    spec = importlib.util.spec_from_file_location("make_scratched_photo", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def photo(name, short):
    a = getattr(data, name)()
    grey = common.luma(a) if a.ndim == 3 else a.astype(np.float32) / 255.0
    g8 = common.to_u8(grey)
    if short:
        h, w = g8.shape
        s = short / min(h, w)
        g8 = np.asarray(Image.fromarray(g8).resize((round(w * s), round(h * s)), Image.LANCZOS))
    return g8


def make_case(folder, name, short, marks_kind):
    """Writes clean.png, scratched.png, marks.png; gives (clean, scratched, marks) as arrays."""
    clean = photo(name, short)
    h, w = clean.shape
    rng = np.random.default_rng([EVAL_SEED, zlib.crc32(os.path.basename(folder).encode())])
    if marks_kind == "drawn":
        white, dark = common.draw_marks(h, w, rng)
        scratched = common.to_u8(common.apply_marks(clean / np.float32(255), white, dark, rng))
        marks = (np.maximum(white, dark) > 0.25) & (scratched != clean)
    else:
        marks = _scratched_tool().draw_marks(h, w, rng) > 0
        scratched = np.where(marks, 255, clean).astype(np.uint8)
    os.makedirs(folder, exist_ok=True)
    for fn, a in (("clean.png", clean), ("scratched.png", scratched), ("marks.png", marks.astype(np.uint8) * 255)):
        Image.fromarray(np.stack([a] * 3, -1) if fn != "marks.png" else a).save(os.path.join(folder, fn))
    return clean, scratched, marks


def ceiling_map(marks, short=None):
    """The drawn marks as the detector's input sees them (working at `short`, see
    common.working_size): 1 wherever the shrink lets one through."""
    _, (m,) = common.detector_input(np.zeros(marks.shape, np.uint8), [marks.astype(np.float32)], short)
    return (m > 0.05).astype(np.float32)


def ceiling_detector(prob, path, short=None):
    g = Graph("ceiling")
    x = g.input("input", image_shape(1))
    y = g.add(g.mul(x, 0.0), g.const(prob[None, None]))
    g.output(y, "output", image_shape(1))
    import onnx
    model = g.model("A detector that knows the marks, for the evaluation only.")
    onnx.save(nets.name_working_short(model, short) if short else model, path)


def named_short(path):
    """The working short side a detector file names, or None."""
    import onnx
    props = {p.key: p.value for p in onnx.load(path, load_external_data=False).metadata_props}
    return int(props[nets.DETECT_SHORT_KEY]) if nets.DETECT_SHORT_KEY in props else None


def models_but_detector(src, folder, but=("scratch-detector.onnx",)):
    """A fresh model folder linking every file of `src` but those named; gives its path."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for f in os.listdir(src):
        if f.endswith(".onnx") and f not in but:
            os.symlink(os.path.join(src, f), os.path.join(folder, f))
    return folder


def dilate(mask, r):
    out = mask.copy()
    for axis in (0, 1):
        src = out.copy()
        for d in range(1, r + 1):
            if axis == 0:
                out[d:] |= src[:-d]
                out[:-d] |= src[d:]
            else:
                out[:, d:] |= src[:, :-d]
                out[:, :-d] |= src[:, d:]
    return out


def restoration_mask(prob, h, w):
    r = max(2, int(np.round(0.6 * min(h, w) / min(prob.shape))))
    return dilate(common.bilinear(prob, h, w) >= np.float32(THRESHOLD), r)


def run(bench, models, folder, out, reuse=False):
    """Restores the case with the model folder; `reuse` takes an earlier run's result (for the
    old files, which do not change)."""
    saved = os.path.join(out, "result.json")
    if reuse and os.path.exists(saved):
        with open(saved) as f:
            r = json.load(f)
        return r, np.asarray(Image.open(os.path.join(out, "restored.png")).convert("L"))
    os.makedirs(out, exist_ok=True)
    cmd = ["nice", "-n", "10", bench, "restore", os.path.join(folder, "scratched.png"), out, "--scratches",
           "--models", models, "--clean", os.path.join(folder, "clean.png"), "--marks",
           os.path.join(folder, "marks.png"), "--once"]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode not in (0, 1) or not p.stdout.strip():
        raise RuntimeError(f"{' '.join(cmd)} failed: {p.stderr[-2000:]}")
    r = json.loads(p.stdout.strip().splitlines()[-1])
    with open(saved, "w") as f:
        json.dump(r, f)
    img = np.asarray(Image.open(os.path.join(out, "restored.png")).convert("L"))
    return r, img


def psnr(a, b, where):
    if not where.any():
        return float("nan")
    d = (a[where].astype(np.float64) - b[where]) / 255.0
    return float(10 * np.log10(1.0 / max(np.mean(d * d), 1e-12)))


def crop_sheet(marks, images, path, edge=256):
    """A crop where the marks are densest: the images side by side."""
    h, w = marks.shape
    edge = min(edge, h, w)
    best, at = -1, (0, 0)
    step = max(1, edge // 2)
    for y in range(0, h - edge + 1, step):
        for x in range(0, w - edge + 1, step):
            n = marks[y:y + edge, x:x + edge].sum()
            if n > best:
                best, at = n, (y, x)
    y, x = at
    row = np.concatenate([np.pad(i[y:y + edge, x:x + edge], ((0, 0), (0, 4)), constant_values=255)
                          for i in images], 1)
    Image.fromarray(row).save(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir")
    ap.add_argument("--new", default=os.path.join(common.ROOT, "build", "models"))
    ap.add_argument("--old", default=os.path.join(common.ROOT, "build", "models"))
    ap.add_argument("--detector", help="trained detector weights (.npz) for the new folder")
    ap.add_argument("--filler", help="trained filler weights (.npz) for the new folder")
    ap.add_argument("--working", type=int, help="the new detector's working short side (else its file's own)")
    ap.add_argument("--passes", type=int, help="the new detector's mirror passes, 1, 2 or 4 (else its file's own)")
    ap.add_argument("--bench", default=os.path.join(common.ROOT, "build", "brisora_bench"))
    ap.add_argument("--photos", default="camera,astronaut,coffee,chelsea")
    ap.add_argument("--sizes", default="own,1024,2048")
    ap.add_argument("--marks", default="drawn,tool")
    ap.add_argument("--reuse-old", action="store_true",
                    help="take the old files' results from an earlier run in the same OUTDIR")
    ap.add_argument("--only", help="run only these model folders (new,old,ceiling,ceiling_old_fill)")
    args = ap.parse_args()
    out = os.path.abspath(args.outdir)
    os.makedirs(os.path.join(out, "crops"), exist_ok=True)
    trained = {"scratch-detector.onnx": args.detector, "lama.onnx": args.filler}
    trained = {name: path for name, path in trained.items() if path}
    if trained:
        import onnx
        new_dir = models_but_detector(args.new, os.path.join(out, "new-models"), but=tuple(trained))
        build = {"scratch-detector.onnx": lambda p: nets.detector(p, args.working, args.passes),
                 "lama.onnx": nets.filler}
        for name, path in trained.items():
            onnx.save(build[name](path), os.path.join(new_dir, name))
        args.new = new_dir
    # The ceiling knows the marks as the new detector would see them, at its working size.
    short = named_short(os.path.join(args.new, "scratch-detector.onnx"))
    results = []
    with open(os.path.join(args.new, "lama.onnx"), "rb") as a, open(os.path.join(args.old, "lama.onnx"), "rb") as b:
        same_filler = a.read() == b.read()  # then the ceiling is the same run with either
    for size in args.sizes.split(","):
        short = None if size == "own" else int(size)
        for name in args.photos.split(","):
            for kind in args.marks.split(","):
                case = f"{name}-{size}-{kind}"
                folder = os.path.join(out, "cases", case)
                clean, scratched, marks = make_case(folder, name, short, kind)
                h, w = clean.shape
                prob = ceiling_map(marks, short)
                ceil_dir = models_but_detector(args.new, os.path.join(out, "ceiling-models"))
                ceiling_detector(prob, os.path.join(ceil_dir, "scratch-detector.onnx"), short)
                ceil_old = models_but_detector(args.old, ceil_dir + "-old")
                shutil.copy(os.path.join(ceil_dir, "scratch-detector.onnx"), ceil_old)
                fill_mask = restoration_mask(prob, h, w)
                row = {"case": case, "width": w, "height": h, "scratch_pixels": int(marks.sum())}
                imgs = {}
                for label, models in (("new", args.new), ("old", args.old), ("ceiling_old_fill", ceil_old),
                                      ("ceiling", ceil_dir)):
                    if args.only and label not in args.only.split(","):
                        continue
                    if label == "ceiling" and same_filler:
                        r, img = run(args.bench, ceil_old, folder, os.path.join(folder, "ceiling_old_fill"),
                                     reuse=args.reuse_old)
                    else:
                        r, img = run(args.bench, models, folder, os.path.join(folder, label),
                                     reuse=args.reuse_old and label in ("old", "ceiling_old_fill"))
                    imgs[label] = img
                    s = r.get("score", {})
                    row[label] = {"repaired": s.get("scratch_fixed"), "far_changed": s.get("far_changed"),
                                  "ms": r.get("first_ms"), "deterministic": r.get("deterministic")}
                    if label.startswith("ceiling"):
                        row[label]["fill_psnr"] = psnr(img, clean, fill_mask)
                results.append(row)
                shown = [imgs[k] for k in ("old", "new") if k in imgs]
                crop_sheet(marks, [scratched] + shown + [clean], os.path.join(out, "crops", case + ".png"))
                line = "  ".join(f"{k} {row[k]['repaired']:.3f}/{row[k]['far_changed']:.4f}"
                                 for k in ("new", "old", "ceiling") if k in row)
                if "ceiling" in row and "ceiling_old_fill" in row:
                    line += (f"  fill psnr new {row['ceiling']['fill_psnr']:.2f} "
                             f"old {row['ceiling_old_fill']['fill_psnr']:.2f}")
                line += "  ms " + " ".join(f"{k} {row[k]['ms']:.0f}" for k in ("new", "old") if k in row)
                print(f"{case:28s} {w}x{h} {line}", flush=True)
                with open(os.path.join(out, "results.json"), "w") as f:
                    json.dump(results, f, indent=1)
    print()
    print("| size | marks | repaired new / old / ceiling | far changed new / old | filled PSNR new / old fill "
          "| time new / old |")
    print("|---|---|---|---|---|---|")
    for size in args.sizes.split(","):
        for kind in args.marks.split(","):
            rows = [r for r in results if r["case"].endswith(f"-{size}-{kind}")]
            if not rows:
                continue

            def mean(label, key, form):
                # A folder left out by --only shows as a dash.
                if label not in rows[0]:
                    return "–"
                return format(float(np.nanmean([r[label][key] for r in rows])) / (1000 if key == "ms" else 1), form)
            print(f"| {size} | {kind} | {mean('new', 'repaired', '.1%')} / {mean('old', 'repaired', '.1%')} / "
                  f"{mean('ceiling', 'repaired', '.1%')} | {mean('new', 'far_changed', '.2%')} / "
                  f"{mean('old', 'far_changed', '.2%')} | {mean('ceiling', 'fill_psnr', '.2f')} / "
                  f"{mean('ceiling_old_fill', 'fill_psnr', '.2f')} dB | {mean('new', 'ms', '.1f')} / "
                  f"{mean('old', 'ms', '.1f')} s |")


if __name__ == "__main__":
    main()

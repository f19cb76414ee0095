#!/usr/bin/python3
"""Scores the scratch detector's mask alone, as the restoration makes it, without the program.

The detector (a weight file, as tools/models/nets.py builds it: the U-Net, its top-hat gate and
the logits' shift) runs in PyTorch on each photo brought to its working size; its probability is
enlarged back, thresholded at the "normal" strength and widened by the restoration's radius. The
score is the share of marked pixels the mask covers and the share of pixels more than 4 away from
any mark it covers (what the filler then changes), for each added logit shift asked; the means
split the far pixels into false marks (parts of the mask touching no mark) and spill (parts that
do: the widening or a blurred map around a mark).

The photos are either the evaluation's cases (`--cases DIR`, the cases/ folder evaluate.py wrote)
or a validation set drawn from the training packages' photos (`--validation N`, from a seed of its
own), made like the evaluation's: a crop reduced to a short side of 400-700 and enlarged back with
Lanczos to 1,024 or 2,048, then marked with tools/train/common.py's marks or those of
tools/make_scratched_photo.py. Choose settings on the validation set; the cases are for checking.

`--write OUT --shifts S` writes a copy of the weights whose logits are shifted by S (the head's
bias, recorded as "shift" so training from them takes it off again); with `--flips N` it also
records N as the mirror passes the program averages (the probabilities: the program sees no
logits).

Usage: mask_score.py NPZ (--cases DIR | --validation N) [--shifts -1,0,1] [--flips 1,2p,4l] [--wide 23]
       mask_score.py NPZ --write OUT --shifts S [--flips N]
"""
import argparse
import glob
import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import common  # noqa: E402
from models import nets  # noqa: E402

VALIDATION_SEED = 700003  # used neither in training nor in the evaluation
THRESHOLD = 0.4  # the "normal" strength
FAR = 4


def _torch():
    import torch
    return torch


def logits_and_gate(arrays, grey, wide):
    """The detector graph of tools/models/nets.py in PyTorch: grey H x W -> (logits, gate)."""
    torch = _torch()
    F = torch.nn.functional
    x = torch.from_numpy(np.ascontiguousarray(grey, np.float32))[None, None]

    def dilate(v, k=3):
        return F.max_pool2d(v, k, stride=1, padding=k // 2)

    def tophats(v, k=3):
        return v - dilate(-dilate(-v, k), k), -dilate(-dilate(v, k), k) - v

    n = [0]

    def conv(v, stride=1):
        w, b = (torch.from_numpy(np.asarray(arrays[f"{c}{n[0]}"], np.float32)) for c in "wb")
        n[0] += 1
        k = w.shape[-1]
        return F.conv2d(v, w, b, stride=stride, padding=(k - stride) // 2)

    block = int(arrays["block"])
    channels = [int(c) for c in arrays["channels"]]
    with torch.no_grad():
        white, black = tophats(x)
        f = F.relu(conv(torch.cat([x, white, black], 1), block))
        f = F.relu(conv(f))
        skips = [f]
        for _ in channels[1:]:
            f = F.max_pool2d(f, 2)
            f = F.relu(conv(F.relu(conv(f))))
            skips.append(f)
        for i in range(len(channels) - 2, -1, -1):
            f = F.pixel_shuffle(conv(f), 2) + skips[i]
            f = F.relu(conv(F.relu(conv(f))))
        own, gain_white, gain_black = F.pixel_shuffle(conv(f), block).split(1, 1)
        logits = own + gain_white * white + gain_black * black
        thin = dilate(torch.maximum(white, black))
        if wide:
            thin = torch.maximum(thin, torch.maximum(*tophats(x, wide)))
        gate = torch.clamp(thin / nets.THIN_GATE, 0.0, 1.0)
    return logits[0, 0].numpy(), gate[0, 0].numpy()


def dilate(mask, r):
    torch = _torch()
    m = torch.from_numpy(mask.astype(np.float32))[None, None]
    return torch.nn.functional.max_pool2d(m, 2 * r + 1, stride=1, padding=r)[0, 0].numpy() > 0.5


def far_split(mask, marks, near):
    """Of the far pixels the mask covers (a share of all far pixels): those in parts of the mask
    that touch no mark (false marks) and those in parts spilling over from a mark."""
    from scipy import ndimage
    parts, _ = ndimage.label(mask, np.ones((3, 3), bool))
    touched = np.zeros(parts.max() + 1, bool)
    touched[parts[marks & mask]] = True
    touched[0] = False
    far = mask & ~near
    spill = far & touched[parts]
    n = max(int((~near).sum()), 1)
    return float((far & ~spill).sum()) / n, float(spill.sum()) / n


# The mirror images a detector may be run on: none, left-right, upside down, both (numpy axes).
FLIP_AXES = ((), (1,), (0,), (0, 1))


def flipped_maps(arrays, grey, wide, flips):
    """(logits, gate) of the picture and of its first `flips` mirror images, each mirrored back."""
    out = []
    for axes in FLIP_AXES[:flips]:
        logits, gate = logits_and_gate(arrays, np.flip(grey, axes) if axes else grey, wide)
        out.append((np.flip(logits, axes), np.flip(gate, axes)) if axes else (logits, gate))
    return out


def probability(maps, shift, average):
    """The map of all passes: their probabilities averaged ("p"), or their logits and gates
    ("l") before the sigmoid."""
    s = np.float32(shift)
    if average == "l":
        logits = np.mean([m[0] for m in maps], axis=0)
        gate = np.mean([m[1] for m in maps], axis=0)
        return (gate / (1.0 + np.exp(-(logits + s)))).astype(np.float32)
    return np.mean([g / (1.0 + np.exp(-(lo + s))) for lo, g in maps], axis=0).astype(np.float32)


def score(arrays, working, wide, scratched8, marks, shifts, forms=((1, "p"),)):
    """(covered, far covered, far in false marks, far spilling from marks) for each form (flips,
    average) and shift, of the restoration's mask on one photo."""
    h, w = marks.shape
    grey, _ = common.detector_input(scratched8, [], working)
    maps = flipped_maps(arrays, grey, wide, max(f for f, _ in forms))
    near = dilate(marks, FAR)
    r = max(2, int(np.round(0.6 * min(h, w) / min(grey.shape))))
    out = []
    for flips, average in forms:
        for s in shifts:
            prob = probability(maps[:flips], s, average)
            mask = dilate(common.bilinear(prob, h, w) >= np.float32(THRESHOLD), r)
            out.append((float(mask[marks].mean()), float(mask[~near].mean())) + far_split(mask, marks, near))
    return out


def evaluation_cases(folder):
    for case in sorted(glob.glob(os.path.join(folder, "*"))):
        scratched = np.asarray(Image.open(os.path.join(case, "scratched.png")).convert("L"))
        marks = np.asarray(Image.open(os.path.join(case, "marks.png"))) > 127
        name = os.path.basename(case)
        yield name, name.split("-")[1] + "-" + name.split("-")[2], scratched, marks


def validation_cases(n, sizes):
    photos = common.training_photos()
    from evaluate import _scratched_tool
    tool = _scratched_tool()
    for i in range(n):
        rng = np.random.default_rng([VALIDATION_SEED, i])
        src = Image.open(photos[i % len(photos)]).convert("L")
        W, H = src.size
        side = int(min(W, H) * rng.uniform(0.4, 0.9))
        cw, ch = side, int(side * rng.uniform(0.7, 1.0))
        x0, y0 = int(rng.integers(0, W - cw + 1)), int(rng.integers(0, H - ch + 1))
        small = int(rng.uniform(400, 700))
        short = int(rng.choice(sizes))
        img = src.crop((x0, y0, x0 + cw, y0 + ch))
        img = img.resize((round(cw * small / ch), small), Image.LANCZOS)
        img = img.resize((round(cw * short / ch), short), Image.LANCZOS)
        clean = np.asarray(img)
        h, w = clean.shape
        kind = "drawn" if i % 2 == 0 else "tool"
        if kind == "drawn":
            white, dark = common.draw_marks(h, w, rng)
            scratched = common.to_u8(common.apply_marks(clean / np.float32(255), white, dark, rng))
            marks = (np.maximum(white, dark) > 0.25) & (scratched != clean)
        else:
            marks = tool.draw_marks(h, w, rng) > 0
            scratched = np.where(marks, 255, clean).astype(np.uint8)
        yield f"val{i}", f"{short}-{kind}", scratched, marks


def write_shifted(arrays, shift, path, passes=None):
    """The weights with the logits' bias moved by `shift` (its first block^2 outputs) and, when
    given, `passes` recorded."""
    out = dict(arrays)
    if passes:
        out["passes"] = np.array(passes, np.int32)
    last = max(int(k[1:]) for k in arrays if k[0] == "b" and k[1:].isdigit())
    bias = np.array(arrays[f"b{last}"], np.float32)
    bias[:int(arrays["block"]) ** 2] += np.float32(shift)
    out[f"b{last}"] = bias
    out["shift"] = np.array(float(arrays.get("shift", 0.0)) + shift, np.float32)
    np.savez(path, **out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("npz")
    ap.add_argument("--cases", help="evaluate.py's cases folder")
    ap.add_argument("--validation", type=int, help="this many photos of the training packages")
    ap.add_argument("--working", type=int, help="the working short side (else the file's own)")
    ap.add_argument("--wide", type=int, help=f"the gate's wide top-hats (else {nets.WIDE_GATE} for a file "
                    "with a working size, none without); 0 for none")
    ap.add_argument("--shifts", default="0", help="logit shifts to try, comma separated")
    ap.add_argument("--sizes", default="1024,2048")
    ap.add_argument("--flips", help="forms to try, comma separated: passes (1, 2 or 4: the picture "
                    "and its mirror images) and how they are averaged (p: probabilities, l: logits), as 1,2p,4l; "
                    "else the file's own passes")
    ap.add_argument("--write", help="write the weights shifted by the one shift given here")
    args = ap.parse_args()
    if args.write:
        write_shifted(nets.load(args.npz), float(args.shifts), args.write, args.flips and int(args.flips))
        return
    import torch
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "3")))
    arrays = nets.load(args.npz)
    working = args.working or (int(arrays["working"]) if "working" in arrays else None)
    wide = nets._gate_size(arrays, working) if args.wide is None else args.wide
    shifts = [float(s) for s in args.shifts.split(",")]
    flips = args.flips or str(int(arrays.get("passes", 1)))
    forms = [(int(f[0]), f[1:] or "p") for f in flips.split(",")]
    labels = [(f"{n}{a}" if n > 1 else "") + f"{s:+.2f}" for n, a in forms for s in shifts]
    sizes = args.sizes.split(",")
    cases = evaluation_cases(args.cases) if args.cases else validation_cases(args.validation, [int(s) for s in sizes])
    groups = {}
    for name, group, scratched, marks in cases:
        if group.split("-")[0] not in sizes:
            continue
        got = score(arrays, working, wide, scratched, marks, shifts, forms)
        groups.setdefault(group, []).append(got)
        print(f"{name:28s} " + "  ".join(f"{s}: {c:.3f}/{f:.4f}" for s, (c, f, _, _) in zip(labels, got)),
              flush=True)
    print("\nmeans, covered / far (of it in false marks + spilling from marks)")
    rows = sorted((g, np.mean(np.array(r), axis=0)) for g, r in groups.items())
    rows.append(("mean", np.mean([m for _, m in rows], axis=0)))
    for group, mean in rows:
        print(f"{group:12s} " + "  ".join(f"{s}: {c:.1%}/{f:.2%} ({a:.2%}+{b:.2%})"
                                          for s, (c, f, a, b) in zip(labels, mean)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the scratch filler ("lama"): RGB and a mask -> RGB with the masked pixels filled.

The network corrects the smooth pull-push fill, so edges and shading continue across a filled
line. It learns from windows of the wallpaper photos taken at short sides of 200-3,000 pixels,
scratched with tools/train/common.py's marks at that size; the holes are the marks as the
restoration would find them at best: pushed through its shrink to a short side of 256 (no
antialiasing), scaled back up, thresholded and widened by its own radius. So the holes have the
widths the restoration really makes (a few pixels on a small photo, up to ~20 on a large one),
and thin marks the shrink loses stay in the known pixels beside a hole, as they do in the
program. The loss is L1 against the clean photo on the hole. Deterministic: fixed seeds, a fixed
number of steps, one thread pool of a fixed size. Writes the weights (32-bit) to
.cache/train/weights/lama.npz; tools/models/nets.py turns them into ONNX.

Usage: nice -n 10 /usr/bin/python3 tools/train/filler.py [--steps N] [--samples N] [--threads N]
"""
import argparse
import os
import sys
import time

import numpy as np
from PIL import Image, ImageFilter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SEED = 2
CROP = 192      # the training window
MARGIN = 24     # drawn around it, so marks and their widening reach in from outside
BATCH = 8

_PHOTOS = {}


def _photo(path):
    if path not in _PHOTOS:
        _PHOTOS[path] = Image.open(path).convert("RGB")
    return _PHOTOS[path]


def _dilate(mask, r):
    im = Image.fromarray(mask.astype(np.uint8) * 255).filter(ImageFilter.MaxFilter(2 * r + 1))
    return np.asarray(im) > 127


def hole(marks, short, threshold):
    """The restoration's mask of a window of a photo with short side `short`: the marks shrunk
    (bilinear, one detector pixel per short / 256 photo pixels), taken where they reach
    `threshold`, scaled back up, at or above 0.4 and widened by the restoration's radius."""
    n = marks.shape[0]
    k = short / common.WORKING_SHORT
    small = common.bilinear(marks.astype(np.float32), max(2, round(n / k)), max(2, round(n / k)))
    full = common.bilinear((small > threshold).astype(np.float32), n, n) >= np.float32(0.4)
    return _dilate(full, max(2, int(np.round(0.6 * short / common.WORKING_SHORT))))


def make_sample(args):
    """One window: (clean, scratched) 8-bit RGB CROP x CROP x 3 and the hole, CROP x CROP."""
    seed, photos = args
    rng = np.random.default_rng([SEED, seed])
    src = _photo(photos[seed % len(photos)])
    W, H = src.size
    short = int(np.exp(rng.uniform(np.log(200), np.log(3000))))
    n = CROP + 2 * MARGIN
    # The photo's short side, or a crop of it; a photo smaller than the window is seen larger.
    scale = max(short / min(W, H) * rng.uniform(1.0, 1.4), n / min(W, H))
    edge = n / scale  # the window in the wallpaper's pixels
    x0, y0 = rng.uniform(0, W - edge), rng.uniform(0, H - edge)
    img = src.resize((n, n), Image.LANCZOS, box=(x0, y0, x0 + edge, y0 + edge))
    if rng.random() < 0.3:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.5) * max(1.0, short / 1000)))
    rgb = np.asarray(img, np.float32) / 255.0
    if rng.random() < 0.6:  # most old photos are black and white
        rgb = np.repeat(common.luma(common.to_u8(rgb))[..., None], 3, 2)
    rgb = rgb ** np.float32(rng.uniform(0.8, 1.25))
    if rng.random() < 0.3:  # film grain
        rgb = rgb + rng.standard_normal((n, n, 1), dtype=np.float32) * np.float32(rng.uniform(0.003, 0.02))
    rgb = np.clip(rgb, 0, 1)
    white, dark = common.draw_marks(n, n, rng, density=rng.uniform(0.3, 1.5))
    clean8 = common.to_u8(rgb)
    scratched8 = common.to_u8(common.apply_marks(clean8 / np.float32(255), white, dark, rng))
    marks = (np.maximum(white, dark) > 0.25) & (scratched8 != clean8).any(axis=2)
    threshold = 0.05 if rng.random() < 0.6 else rng.uniform(0.02, 0.3)
    m = hole(marks, short, threshold)
    c = slice(MARGIN, MARGIN + CROP)
    return clean8[c, c], scratched8[c, c], m[c, c]


def make_pool(n, procs):
    path = common.pool_path("filler", n, (make_sample, hole), f"{SEED} {CROP} {MARGIN}")
    if os.path.exists(path):
        data = np.load(path)
        return data["clean"], data["scratched"], data["holes"]
    clean = np.empty((n, CROP, CROP, 3), np.uint8)
    scratched = np.empty_like(clean)
    holes = np.empty((n, CROP, CROP), bool)
    for i, (c, s, m) in enumerate(common.draw_samples(make_sample, n, procs, chunksize=16, every=1000)):
        clean[i], scratched[i], holes[i] = c, s, m
    tmp = path + ".part.npz"
    np.savez(tmp, clean=clean, scratched=scratched, holes=holes)
    os.replace(tmp, path)
    return clean, scratched, holes


def batch(rng, clean, scratched, holes):
    xb, yb, mb = [], [], []
    for _ in range(BATCH):
        i = int(rng.integers(len(clean)))
        a, b, m = clean[i], scratched[i], holes[i]
        k = int(rng.integers(8))
        if k & 1:
            a, b, m = a[:, ::-1], b[:, ::-1], m[:, ::-1]
        if k & 2:
            a, b, m = a[::-1], b[::-1], m[::-1]
        if k & 4:
            a, b, m = a.transpose(1, 0, 2), b.transpose(1, 0, 2), m.T
        yb.append(np.ascontiguousarray(a.transpose(2, 0, 1), np.float32) / 255.0)
        xb.append(np.ascontiguousarray(b.transpose(2, 0, 1), np.float32) / 255.0)
        mb.append(np.ascontiguousarray(m, np.float32)[None])
    return np.stack(xb), np.stack(yb), np.stack(mb)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--samples", type=int, default=4000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--out", default=os.path.join(common.WEIGHTS, "lama.npz"))
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
    clean, scratched, holes = make_pool(args.samples, args.threads)
    print(f"pool of {len(clean)} windows; holes {holes.mean():.4f} of the pixels", flush=True)

    import torch
    import nets
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    net = nets.Filler()
    print(f"filler: {sum(p.numel() for p in net.parameters())} parameters", flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=2e-3, total_steps=args.steps, pct_start=0.05)
    t0, se, avg, avg_pp = time.time(), np.zeros(2), None, None
    for step in range(args.steps):
        x, y, m = (torch.from_numpy(a) for a in batch(rng, clean, scratched, holes))
        fill = net(x, m)
        n = m.sum().clamp(min=1) * 3
        loss = ((fill - y).abs() * m).sum() / n
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        with torch.no_grad():
            smooth = nets.pull_push(x, m)[1]
            pp = ((smooth - y).abs() * m).sum() / n
            se += [float((((fill.clamp(0, 1) - y) * m) ** 2).sum()), float((((smooth - y) * m) ** 2).sum())]
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        avg_pp = pp.item() if avg_pp is None else 0.98 * avg_pp + 0.02 * pp.item()
        if (step + 1) % 25 == 0:
            el = time.time() - t0
            gain = 10 * np.log10(se[1] / max(se[0], 1e-12))
            se[:] = 0
            print(f"step {step + 1}/{args.steps} L1 {avg:.4f} (pull-push {avg_pp:.4f}) hole PSNR {gain:+.2f} dB "
                  f"over pull-push {el:.0f}s (~{el / (step + 1) * (args.steps - step - 1) / 60:.1f} min left)",
                  flush=True)
            net.eval()
            nets.save(net, args.out)
            net.train()
    print(f"wrote {args.out}", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the scratch detector: grey 1 x 1 x H x W (0..1) -> the probability of a scratch.

The network is a U-Net on blocks of 4 x 4 pixels over the grey and its two morphological
top-hats (what a thin bright or dark line leaves), so it sees both the line and the texture around
it; its head weighs each pixel's own top-hats, so a line is marked to the pixel.

Marks are drawn at the photo's own resolution (short sides 200-3,000) and the photo is brought to
the detector's input by the restoration's own steps; the labels (how visibly each pixel was
marked) go down the same road. Deterministic: a fixed seed, a fixed number of steps, one thread
pool of a fixed size. Writes the weights (32-bit) to .cache/train/weights/scratch-detector.npz; tools/models/nets.py
turns them into ONNX (tools/train/evaluate.py --detector scores them through the program).

Usage: nice -n 10 /usr/bin/python3 tools/train/detector.py [--steps N] [--samples N] [--threads N] [--lines SHARE]
"""
import argparse
import os
import sys
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SEED = 1
CROP = 192
BATCH = 8
# Share of the training crops that get extra thin lines drawn at the detector's own resolution:
# long thin dark (mostly) or bright lines straight across whatever the crop holds, so the
# detector sees more lines crossing busy texture (hair, faces, foliage), where it misses most.
LINES = 0.35
# Visibility: a change of the grey by this much counts as a fully visible mark.
VISIBLE = 0.08


def _texture(rng, h, w, scale):
    """A fine regular texture (stripes, checks, weave) whose period survives the shrink."""
    p = max(2, int(round(rng.choice([2, 3, 4, 6]) * scale)))
    y, x = np.mgrid[0:h, 0:w]
    kind = rng.integers(3)
    if kind == 0:
        t = ((x // p + y // p) % 2).astype(np.float32)
    elif kind == 1:
        t = ((x // p) % 2).astype(np.float32) if rng.random() < 0.5 else ((y // p) % 2).astype(np.float32)
    else:
        t = (np.sin(2 * np.pi * (x + y) / (2 * p)) > 0).astype(np.float32)
    return t


_PHOTOS = {}


def _grey_photo(path):
    """The photo as 8-bit grey (BT.601), decoded once per process."""
    if path not in _PHOTOS:
        _PHOTOS[path] = Image.open(path).convert("L")
    return _PHOTOS[path]


def make_sample(args):
    """One training picture at the detector's size and its label. The detector sees only the
    luma, so the photo is made grey first and the marks are drawn on the grey."""
    seed, photos = args
    rng = np.random.default_rng([SEED, seed])
    src = _grey_photo(photos[seed % len(photos)])
    W, H = src.size
    # A crop of the wallpaper, brought to a short side of 200-3,000.
    aspect = rng.uniform(1.0, 1.5)
    frac = rng.uniform(0.3, 1.0)
    if rng.random() < 0.5:
        ch = int(min(H, W / aspect) * frac)
        cw = int(ch * aspect)
    else:
        cw = int(min(W, H / aspect) * frac)
        ch = int(cw * aspect)
    cw, ch = min(cw, W), min(ch, H)
    x0, y0 = int(rng.integers(0, W - cw + 1)), int(rng.integers(0, H - ch + 1))
    short = int(np.exp(rng.uniform(np.log(200), np.log(3000))))
    if rng.random() < 0.1:
        short = 256
    scale = short / min(cw, ch)
    w, h = max(16, int(round(cw * scale))), max(16, int(round(ch * scale)))
    img = src.crop((x0, y0, x0 + cw, y0 + ch)).resize((w, h), Image.LANCZOS)
    if rng.random() < 0.4:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 2.0) * max(1.0, short / 800)))
    grey = np.asarray(img, np.float32) / 255.0
    grey = grey ** np.float32(rng.uniform(0.7, 1.5))
    if rng.random() < 0.5:  # faded contrast
        lo, hi = rng.uniform(0, 0.2), rng.uniform(0.75, 1.0)
        grey = np.float32(lo) + np.float32(hi - lo) * grey
    if rng.random() < 0.15:  # hard negatives: a fine regular texture over part of the photo
        th, tw = int(h * rng.uniform(0.2, 0.6)), int(w * rng.uniform(0.2, 0.6))
        ty, tx = int(rng.integers(0, h - th + 1)), int(rng.integers(0, w - tw + 1))
        t = _texture(rng, th, tw, short / common.WORKING_SHORT)
        grey[ty:ty + th, tx:tx + tw] += np.float32(rng.uniform(0.1, 0.35)) * (t - 0.5)
    if rng.random() < 0.6:  # film grain, at the photo's own resolution
        grey += rng.standard_normal((h, w), dtype=np.float32) * np.float32(rng.uniform(0.005, 0.04))
    grey = np.clip(grey, 0, 1)
    if rng.random() < 0.12:
        white = dark = np.zeros((h, w), np.float32)
    else:
        white, dark = common.draw_marks(h, w, rng, density=rng.uniform(0.3, 2.0))
    marked = common.apply_marks(grey, white, dark, rng)
    clean8, marked8 = common.to_u8(grey), common.to_u8(marked)
    change = np.abs(marked8.astype(np.int16) - clean8).astype(np.float32) / 255.0
    label = np.clip(change / VISIBLE, 0, 1) * (np.maximum(white, dark) > 0.02)
    small, (small_label,) = common.detector_input(marked8, [label])
    return small.astype(np.float16), np.clip(small_label, 0, 1).astype(np.float16)


def thin_lines(x, y, rng):
    """Draws 1-3 long thin lines (0.5-1.5 pixels wide, anti-aliased, faded in parts) across the
    crop x in place and marks them in its label y, as make_sample labels its marks."""
    h, w = x.shape
    up = 4
    alpha = Image.new("L", (w * up, h * up), 0)
    draw = ImageDraw.Draw(alpha)
    dark = rng.random() < 0.7
    for _ in range(int(rng.integers(1, 4))):
        a = rng.uniform(0, np.pi)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        d = np.array([np.cos(a), np.sin(a)]) * (w + h)
        pts = [(float((cx - d[0]) * up), float((cy - d[1]) * up)), (float((cx + d[0]) * up), float((cy + d[1]) * up))]
        draw.line(pts, fill=int(rng.integers(150, 256)), width=max(1, int(round(rng.uniform(0.5, 1.5) * up))))
    a = np.asarray(alpha.resize((w, h), Image.BOX), np.float32) / 255.0
    a = a * common._smooth_field(rng, h, w, 0.3, 1.6)
    a = np.clip(a, 0, 1)
    target = np.float32(rng.uniform(0.0, 0.2) if dark else rng.uniform(0.8, 1.0))
    marked = np.round((x + (target - x) * a) * 255) / 255
    change = np.abs(marked - x)
    y[:] = np.maximum(y, np.clip(change / VISIBLE, 0, 1) * (a > 0.02))
    x[:] = marked


def make_pool(n, procs):
    # The pool depends on the drawing code only, not on the training's settings.
    path = common.pool_path("detector", n, (make_sample, _texture), f"{SEED} {VISIBLE}")
    if os.path.exists(path):
        data = np.load(path, allow_pickle=True)
        return list(data["inputs"]), list(data["labels"])
    out = list(common.draw_samples(make_sample, n, procs, chunksize=4, every=200))
    inputs, labels = [o[0] for o in out], [o[1] for o in out]
    arr_i, arr_l = np.empty(n, object), np.empty(n, object)
    arr_i[:], arr_l[:] = inputs, labels
    tmp = path + ".part.npz"
    np.savez(tmp, inputs=arr_i, labels=arr_l)
    os.replace(tmp, path)
    return inputs, labels


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=1000)
    ap.add_argument("--samples", type=int, default=1200)
    ap.add_argument("--stop", type=int, help="stop after this many steps (the schedule still that of --steps)")
    ap.add_argument("--resume", action="store_true",
                    help="go on from the state a cut run left in the cache (the same steps as an uncut run)")
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--lines", type=float, default=LINES, help="share of the crops given extra thin lines")
    ap.add_argument("--out", default=os.path.join(common.WEIGHTS, "scratch-detector.npz"))
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
    inputs, labels = make_pool(args.samples, args.threads)
    print(f"pool of {len(inputs)} pictures; positives {np.mean([l.astype(np.float32).mean() for l in labels]):.4f}",
          flush=True)

    import torch
    import nets
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    net = nets.Detector()
    print(f"detector: {sum(p.numel() for p in net.parameters())} parameters", flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=3e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=args.steps, pct_start=0.05)
    state = os.path.join(common.CACHE, "detector-state.pt")
    first, avg = 0, None
    if args.resume:
        saved = torch.load(state)
        if saved["steps"] != args.steps:
            sys.exit(f"the saved state is of a run of {saved['steps']} steps")
        net.load_state_dict(saved["net"])
        opt.load_state_dict(saved["opt"])
        sched.load_state_dict(saved["sched"])
        rng.bit_generator.state = saved["rng"]
        first, avg = saved["step"], saved["avg"]
        print(f"resuming at step {first}", flush=True)
    t0, hits = time.time(), np.zeros(3)
    for step in range(first, min(args.steps, args.stop or args.steps)):
        xb, yb = [], []
        for _ in range(BATCH):
            i = int(rng.integers(len(inputs)))
            x, y = inputs[i], labels[i]
            r0, c0 = int(rng.integers(x.shape[0] - CROP + 1)), int(rng.integers(x.shape[1] - CROP + 1))
            x, y = x[r0:r0 + CROP, c0:c0 + CROP], y[r0:r0 + CROP, c0:c0 + CROP]
            k = int(rng.integers(8))
            if k & 1:
                x, y = x[:, ::-1], y[:, ::-1]
            if k & 2:
                x, y = x[::-1], y[::-1]
            if k & 4:
                x, y = x.T, y.T
            x, y = np.array(x, np.float32), np.array(y, np.float32)
            if rng.random() < args.lines:
                thin_lines(x, y, rng)
            xb.append(x)
            yb.append(y)
        x = torch.from_numpy(np.stack(xb)[:, None])
        y = torch.from_numpy(np.stack(yb)[:, None])
        logits = net.logits(x)
        # Cross-entropy keeps the probability calibrated; the overlap term makes the few marked
        # pixels count from the start.
        p = torch.sigmoid(logits)
        dice = 1 - (2 * (p * y).sum() + 1) / (p.sum() + y.sum() + 1)
        loss = torch.nn.functional.binary_cross_entropy_with_logits(logits, y) + 0.5 * dice
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        with torch.no_grad():  # marked pixels found, and pixels marked where nothing is, at "normal"
            found = p >= 0.4
            hits += [float((found & (y > 0.5)).sum()), float((y > 0.5).sum()), float((found & (y < 0.05)).sum())]
        if (step + 1) % 25 == 0:
            el = time.time() - t0
            cover, false = hits[0] / max(hits[1], 1), hits[2] / (25 * BATCH * CROP * CROP)
            hits[:] = 0
            print(f"step {step + 1}/{args.steps} loss {avg:.4f} covered {cover:.3f} false {false:.4f} {el:.0f}s "
                  f"(~{el / (step + 1 - first) * (args.steps - step - 1) / 60:.1f} min left)", flush=True)
            net.eval()
            nets.save(net, args.out)
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
                        "rng": rng.bit_generator.state, "step": step + 1, "avg": avg, "steps": args.steps}, state)
            net.train()
    print(f"wrote {args.out}", flush=True)


if __name__ == "__main__":
    main()

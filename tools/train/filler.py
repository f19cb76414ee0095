#!/usr/bin/python3
"""Trains the scratch filler ("lama"): RGB and a mask -> RGB with the masked pixels filled.

The network corrects the smooth pull-push fill, so texture continues across a filled line. It is
trained on crops of the wallpaper photos at several scales with masks shaped like the
restoration's widened scratch masks (lines 1-4 pixels wide and specks, widened by 2-5 pixels),
to match the clean photo under the mask. Deterministic: a fixed seed and a fixed number of steps.
Writes the weights to .cache/train/weights/lama.npz; tools/models/nets.py turns them into ONNX.

Usage: nice -n 19 /usr/bin/python3 tools/train/filler.py [--steps N]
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
CROP = 96
BATCH = 8
CROPS_PER_PHOTO = 120


def make_pool(rng):
    """Crops of every training photo at scales from a quarter to the full size (RGB, 8-bit)."""
    crops = []
    for path in common.training_photos():
        src = Image.open(path).convert("RGB")
        for _ in range(CROPS_PER_PHOTO):
            s = float(np.exp(rng.uniform(np.log(0.25), 0.0)))
            edge = int(round(CROP / s))
            W, H = src.size
            x0, y0 = int(rng.integers(0, W - edge + 1)), int(rng.integers(0, H - edge + 1))
            crop = src.crop((x0, y0, x0 + edge, y0 + edge)).resize((CROP, CROP), Image.LANCZOS)
            a = np.asarray(crop)
            if rng.random() < 0.6:  # most old photos are black and white
                a = np.repeat(common.luma(a)[..., None] * 255 + 0.5, 3, 2).astype(np.uint8)
            crops.append(a)
    return crops


def make_mask(rng):
    """A mask like the restoration's: thin marks widened by 2-5 pixels."""
    white, dark = common.draw_marks(CROP, CROP, rng, density=rng.uniform(0.05, 0.4))
    marks = np.maximum(white, dark) > 0.3
    r = int(rng.integers(2, 6))
    m = Image.fromarray(marks.astype(np.uint8) * 255).filter(ImageFilter.MaxFilter(2 * r + 1))
    return np.asarray(m, np.float32) / 255.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=400)
    ap.add_argument("--stop", type=int, help="stop after this many steps (the schedule still that of --steps)")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(common.WEIGHTS, "lama.npz"))
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
    import torch
    import nets
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    t0 = time.time()
    crops = make_pool(rng)
    print(f"pool of {len(crops)} crops in {time.time() - t0:.0f}s", flush=True)
    net = nets.Filler()
    with torch.no_grad():  # start from the smooth fill itself
        net.head.weight.zero_()
        net.head.bias.zero_()
    print(f"filler: {sum(p.numel() for p in net.parameters())} parameters", flush=True)
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=2e-3, total_steps=args.steps, pct_start=0.05)
    t0, avg, avg_pp = time.time(), None, None
    for step in range(min(args.steps, args.stop or args.steps)):
        xb, mb = [], []
        for _ in range(BATCH):
            a = crops[int(rng.integers(len(crops)))]
            k = int(rng.integers(8))
            if k & 1:
                a = a[:, ::-1]
            if k & 2:
                a = a[::-1]
            if k & 4:
                a = a.transpose(1, 0, 2)
            xb.append(np.ascontiguousarray(a.transpose(2, 0, 1), np.float32) / 255.0)
            mb.append(make_mask(rng)[None])
        x = torch.from_numpy(np.stack(xb))
        m = torch.from_numpy(np.stack(mb))
        fill = net(x, m)
        n = m.sum().clamp(min=1) * 3
        loss = ((fill - x).abs() * m).sum() / n
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        with torch.no_grad():
            pp = ((nets.pull_push(x, m)[1] - x).abs() * m).sum() / n
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        avg_pp = pp.item() if avg_pp is None else 0.98 * avg_pp + 0.02 * pp.item()
        if (step + 1) % 25 == 0:
            el = time.time() - t0
            print(f"step {step + 1}/{args.steps} L1 {avg:.4f} (pull-push {avg_pp:.4f}) {el:.0f}s "
                  f"(~{el / (step + 1) * (args.steps - step - 1) / 60:.1f} min left)", flush=True)
        if (step + 1) % 25 == 0:
            net.eval()
            nets.save(net, args.out)
            net.train()
    print(f"wrote {args.out}", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the scratch detector: grey 1 x 1 x H x W (0..1) -> the probability of a scratch.

The network is a U-Net on blocks of 4 x 4 pixels over the grey and its two morphological
top-hats (what a thin bright or dark line leaves), so it sees both the line and the texture around
it; its head weighs each pixel's own top-hats, so a line is marked to the pixel.

Marks are drawn at the photo's own resolution (short sides 200-3,000) and the photo is brought to
the detector's input by the restoration's own steps for a detector working at a short side of
1,024 or 2,048 (a photo no larger keeps its own size); the labels (how visibly each pixel was
marked) go down the same road, and a few crops of each picture are kept, most around marks. Deterministic: a fixed seed, a fixed number of steps, one thread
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
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SEED = 1
CROP = 192
BATCH = 8
# The working short sides the pictures are brought to (one per picture, drawn), so one network
# serves either; WORKING is the one written with the weights.
WORKINGS = (1024, 2048)
WORKING = 2048
# Crops kept of each picture (of KEPT pixels a side, the training crop cut from them at random),
# and the share of them centred on a marked pixel.
CROPS = 6
KEPT = 224
ON_MARKS = 0.6
# Share of the training crops that get extra thin lines drawn at the detector's own resolution:
# long thin dark (mostly) or bright lines straight across whatever the crop holds, so the
# detector sees more lines crossing busy texture (hair, faces, foliage), where it misses most.
LINES = 0.35
# Share of the training crops that also get the photo's own thin soft lines (bright mostly),
# unlabelled, at the detector's own resolution: what it takes for scratches far from any.
OWN_LINES = 0.0
# Share of the training crops that get the soft detail of an enlarged photo, never labelled:
# small round bright or dark things (a ball, a lamp, a dot on a saucer) and, on a crop with no
# marks, the whole crop softened as a photo enlarged 2-3 times is. Scratches on a scan stay sharp
# where the photo's own detail does not. (Soft rods as well cost a dark straight scratch its
# cover: they look alike.)
SOFT = 0.0
# Share of the training crops that get what a photo enlarged 2-3.4 times makes of its own thin
# bright things, never labelled: long rods with a soft bright core and the darker rims Lanczos
# leaves beside it (a tripod's leg, a pole, a lit rim), and edges of buildings. Half of those
# crops also get a hard thin bright line, labelled, so what tells them apart is the profile.
RODS = 0.0
# Unmarked pixels on the photo's own thin bright lines (a white top-hat over a 3 x 3 or a 7 x 7
# square of at least HARD_TOPHAT, widened by a pixel) weigh --hard times as much in the loss: legs,
# poles and lit rims are what the detector marks far from any scratch.
HARD = 1.0
HARD_TOPHAT = 0.04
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


def photo_lines(h, w, rng, scale):
    """Thin soft lines that belong to the photo (whiskers, a tripod's legs, rims of light): an
    alpha layer, as soft as the photo's own detail, to be drawn before the marks and never
    labelled."""
    up = 2
    alpha = Image.new("L", (w * up, h * up), 0)
    draw = ImageDraw.Draw(alpha)
    short = min(h, w)
    for _ in range(int(rng.integers(1, 7))):
        if rng.random() < 0.6:  # whiskers: short arcs fanning out
            pts = common._curve(rng, h, w, rng.uniform(0.03, 0.15) * short, 0.05)
        else:  # legs and rims: long, straight or gently bent
            pts = common._curve(rng, h, w, rng.uniform(0.2, 0.7) * short, rng.choice([0.0, 0.01]))
        draw.line([(x * up, y * up) for x, y in pts], fill=int(rng.integers(120, 256)),
                  width=max(1, int(round(rng.uniform(1.0, 2.5) * scale * up))), joint="curve")
    alpha = alpha.resize((w, h), Image.BOX).filter(ImageFilter.GaussianBlur(rng.uniform(0.6, 1.4) * scale))
    return np.asarray(alpha, np.float32) / 255.0


def crops_of(x, y, rng):
    """CROPS crops of KEPT pixels a side (the picture's own side where it is smaller), ON_MARKS
    of them centred on a marked pixel where there is one."""
    h, w = x.shape
    ch, cw = min(KEPT, h), min(KEPT, w)
    marked = np.argwhere(y > 0.5)
    out = []
    for _ in range(CROPS):
        if len(marked) and rng.random() < ON_MARKS:
            cy, cx = marked[int(rng.integers(len(marked)))]
            r0, c0 = int(np.clip(cy - ch // 2, 0, h - ch)), int(np.clip(cx - cw // 2, 0, w - cw))
        else:
            r0, c0 = int(rng.integers(h - ch + 1)), int(rng.integers(w - cw + 1))
        out.append((common.to_u8(x[r0:r0 + ch, c0:c0 + cw]), common.to_u8(y[r0:r0 + ch, c0:c0 + cw])))
    return out


def make_sample(args):
    """A few training crops at the detector's size with their labels. The detector sees only
    the luma, so the photo is made grey first and the marks are drawn on the grey."""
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
    working = int(rng.choice(WORKINGS))
    scale = short / min(cw, ch)
    w, h = max(16, int(round(cw * scale))), max(16, int(round(ch * scale)))
    img = src.crop((x0, y0, x0 + cw, y0 + ch)).resize((w, h), Image.LANCZOS)
    soft = max(1.0, short / 800)
    if rng.random() < 0.3:  # the photo's own thin lines, bright or dark: never marks
        a = photo_lines(h, w, rng, soft) * np.float32(rng.uniform(0.3, 0.9))
        g = np.asarray(img, np.float32)
        tone = 255.0 if rng.random() < 0.7 else 0.0
        img = Image.fromarray(np.clip(g + (tone - g) * a + 0.5, 0, 255).astype(np.uint8))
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
        t = _texture(rng, th, tw, max(1.0, short / working))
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
    small, (small_label,) = common.detector_input(marked8, [label], working)
    return crops_of(small, np.clip(small_label, 0, 1), rng)


def thin_lines(x, y, rng, bright=False):
    """Draws 1-3 long thin lines (0.5-1.5 pixels wide, anti-aliased, faded in parts) across the
    crop x in place and marks them in its label y, as make_sample labels its marks; `bright`:
    bright and hard ones only."""
    h, w = x.shape
    up = 4
    alpha = Image.new("L", (w * up, h * up), 0)
    draw = ImageDraw.Draw(alpha)
    dark = not bright and rng.random() < 0.5
    for _ in range(int(rng.integers(1, 4))):
        a = rng.uniform(0, np.pi)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        d = np.array([np.cos(a), np.sin(a)]) * (w + h)
        pts = [(float((cx - d[0]) * up), float((cy - d[1]) * up)), (float((cx + d[0]) * up), float((cy + d[1]) * up))]
        draw.line(pts, fill=int(rng.integers(150, 256)), width=max(1, int(round(rng.uniform(0.5, 1.5) * up))))
    a = np.asarray(alpha.resize((w, h), Image.BOX), np.float32) / 255.0
    if not bright and rng.random() < 0.7:  # faded in parts; else hard, as a fresh scratch
        a = a * common._smooth_field(rng, h, w, 0.3, 1.6)
    a = np.clip(a, 0, 1)
    target = np.float32(rng.uniform(0.0, 0.2) if dark else rng.uniform(0.8, 1.0))
    marked = np.round((x + (target - x) * a) * 255) / 255
    change = np.abs(marked - x)
    y[:] = np.maximum(y, np.clip(change / VISIBLE, 0, 1) * (a > 0.02))
    x[:] = marked


def own_lines(x, rng):
    """Draws thin soft lines that belong to the photo (photo_lines) across the crop x in place,
    leaving its label alone."""
    h, w = x.shape
    a = photo_lines(h, w, rng, 1.0) * np.float32(rng.uniform(0.3, 0.9))
    tone = np.float32(1.0 if rng.random() < 0.7 else 0.0)
    x[:] = np.round((x + (tone - x) * a) * 255) / 255


def soft_detail(x, y, rng):
    """Draws the soft detail of an enlarged photo (SOFT) across the crop x in place, leaving its
    label y alone; a crop with no marks may be softened whole instead."""
    h, w = x.shape
    if y.max() < 0.05 and rng.random() < 0.5:
        k = rng.uniform(2.0, 3.5)
        small = Image.fromarray(common.to_u8(x)).resize((max(8, round(w / k)), max(8, round(h / k))), Image.LANCZOS)
        x[:] = np.asarray(small.resize((w, h), Image.LANCZOS), np.float32) / 255.0
        return
    up = 2
    alpha = Image.new("L", (w * up, h * up), 0)
    draw = ImageDraw.Draw(alpha)
    for _ in range(int(rng.integers(1, 8))):  # dots and small balls
        r = rng.uniform(1.0, 6.0) * up
        cx, cy = rng.uniform(0, w * up), rng.uniform(0, h * up)
        rx, ry = r * rng.uniform(0.7, 1.3), r * rng.uniform(0.7, 1.3)
        draw.ellipse([cx - rx, cy - ry, cx + rx, cy + ry], fill=int(rng.integers(150, 256)))
    a = alpha.resize((w, h), Image.BOX).filter(ImageFilter.GaussianBlur(rng.uniform(1.0, 2.0)))
    a = np.asarray(a, np.float32) / 255.0 * np.float32(rng.uniform(0.3, 0.9))
    tone = np.float32(1.0 if rng.random() < 0.6 else 0.0)
    x[:] = np.round((x + (tone - x) * a) * 255) / 255


def enlarged_rods(x, rng, least=2.0):
    """Draws long soft bright rods and building edges across the crop x in place, as a photo
    enlarged 2-3.4 times shows its own thin things: drawn on the crop reduced that much and
    enlarged back with Lanczos, so a rod is 2-6 pixels wide, soft, with the enlargement's darker
    rims beside it (`least`: the least enlargement, and above 2 softened further by the scan, so
    they stay softer than a scratch's 0.3-0.8 pixel blur). Never labelled."""
    h, w = x.shape
    k = rng.uniform(least, 3.4)
    up = 4
    sw, sh = max(8, round(w / k)), max(8, round(h / k))
    rods = Image.new("L", (sw * up, sh * up), 0)
    edges = Image.new("L", (sw * up, sh * up), 0)
    dr, de = ImageDraw.Draw(rods), ImageDraw.Draw(edges)
    for _ in range(int(rng.integers(1, 4))):  # legs, poles, lit rims: long, straight or gently bent
        pts = common._curve(rng, sh, sw, rng.uniform(0.4, 1.5) * min(sw, sh), rng.choice([0.0, 0.0, 0.01]))
        dr.line([(px * up, py * up) for px, py in pts], fill=int(rng.integers(160, 256)),
                width=max(1, int(round(rng.uniform(0.7, 1.8) * up))), joint="curve")
    if rng.random() < 0.5:  # a building's straight edges: a lighter or darker block
        cx, cy = rng.uniform(0, sw), rng.uniform(0, sh)
        a, r = rng.uniform(0, np.pi / 2), rng.uniform(0.3, 1.0) * (sw + sh)
        corners = [(cx + r * np.cos(a + t), cy + r * np.sin(a + t)) for t in (0, np.pi / 2, np.pi, 1.5 * np.pi)]
        de.polygon([(px * up, py * up) for px, py in corners], fill=255)

    blur = rng.uniform(0.6, 1.0) if least > 2.0 else 0.0

    def enlarged(im):
        small = im.resize((sw, sh), Image.BOX)
        big = np.asarray(Image.fromarray(np.asarray(small, np.float32) / 255.0, "F").resize((w, h), Image.LANCZOS))
        return (ndimage.gaussian_filter(big, blur) if blur else big).astype(np.float32)
    a = enlarged(rods) * np.float32(rng.uniform(0.4, 1.0))
    tone = np.float32(rng.uniform(0.8, 1.0))
    out = x + (tone - x) * a
    out += enlarged(edges) * np.float32(rng.choice([-1, 1]) * rng.uniform(0.1, 0.35))
    x[:] = np.round(np.clip(out, 0, 1) * 255) / 255


def hard_negatives(x, y, hard):
    """The loss's weight of each pixel of the batch x (labels y): `hard` on unmarked pixels of
    thin bright lines (HARD), 1 elsewhere."""
    import torch
    F = torch.nn.functional

    def dilate(v, k):
        return F.max_pool2d(v, k, stride=1, padding=k // 2)

    with torch.no_grad():
        white = torch.maximum(*(x - dilate(-dilate(-x, k), k) for k in (3, 7)))  # top-hats
        thin = dilate((white >= HARD_TOPHAT).float(), 3) * (dilate(y, 3) < 0.05).float()
        return 1.0 + (hard - 1.0) * thin


def make_pool(n, procs):
    # The pool depends on the drawing code only, not on the training's settings.
    path = common.pool_path("detector", n, (make_sample, _texture, photo_lines, crops_of),
                            f"{SEED} {VISIBLE} {WORKINGS} {CROPS} {KEPT} {ON_MARKS}")
    if os.path.exists(path):
        data = np.load(path, allow_pickle=True)
        return list(data["inputs"]), list(data["labels"])
    out = [c for crops in common.draw_samples(make_sample, n, procs, chunksize=4, every=100) for c in crops]
    inputs, labels = [o[0] for o in out], [o[1] for o in out]
    arr_i, arr_l = np.empty(len(out), object), np.empty(len(out), object)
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
    ap.add_argument("--own-lines", type=float, default=OWN_LINES,
                    help="share of the crops given the photo's own thin lines, unlabelled")
    ap.add_argument("--soft", type=float, default=SOFT,
                    help="share of the crops given an enlarged photo's soft detail, unlabelled")
    ap.add_argument("--rods", type=float, default=RODS,
                    help="share of the crops given an enlarged photo's soft bright rods and edges, unlabelled")
    ap.add_argument("--rods-least", type=float, default=2.0,
                    help="the rods' least enlargement (above 2 they are also blurred)")
    ap.add_argument("--hard", type=float, default=HARD,
                    help="weight of unmarked pixels on the photo's own thin bright lines in the loss")
    ap.add_argument("--working", type=int, default=WORKING, help="the working short side written with the weights")
    ap.add_argument("--init", help="start from these saved weights (their normalisations frozen)")
    ap.add_argument("--lr", type=float, default=3e-3, help="the schedule's highest learning rate")
    ap.add_argument("--crop", type=int, default=CROP, help="training crops' side")
    ap.add_argument("--out", default=os.path.join(common.WEIGHTS, "scratch-detector.npz"))
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", str(args.threads))
    inputs, labels = make_pool(args.samples, args.threads)
    print(f"pool of {len(inputs)} crops; positives {np.mean([l.mean() / 255.0 for l in labels]):.4f}", flush=True)

    import torch
    import nets
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = np.random.default_rng(SEED)
    net = nets.Detector(args.working)
    print(f"detector: {sum(p.numel() for p in net.parameters())} parameters", flush=True)
    train = net.train
    if args.init:
        nets.load_folded(net, args.init)
        train = lambda: nets.frozen_norms(net)  # noqa: E731
    train()
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=args.lr, total_steps=args.steps, pct_start=0.05)
    # One state per output, so a run never overwrites another's.
    name = os.path.splitext(os.path.basename(args.out))[0]
    state = os.path.join(common.CACHE, "detector-state.pt" if name == "scratch-detector" else name + "-state.pt")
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
            crop = args.crop
            r0, c0 = int(rng.integers(x.shape[0] - crop + 1)), int(rng.integers(x.shape[1] - crop + 1))
            x, y = x[r0:r0 + crop, c0:c0 + crop], y[r0:r0 + crop, c0:c0 + crop]
            k = int(rng.integers(8))
            if k & 1:
                x, y = x[:, ::-1], y[:, ::-1]
            if k & 2:
                x, y = x[::-1], y[::-1]
            if k & 4:
                x, y = x.T, y.T
            x, y = x.astype(np.float32) / 255.0, y.astype(np.float32) / 255.0
            if args.own_lines and rng.random() < args.own_lines:
                own_lines(x, rng)
            if args.soft and rng.random() < args.soft:
                soft_detail(x, y, rng)
            if args.rods and rng.random() < args.rods:
                enlarged_rods(x, rng, args.rods_least)
                if rng.random() < 0.5:
                    thin_lines(x, y, rng, bright=True)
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
        weight = hard_negatives(x, y, args.hard) if args.hard != 1 else None
        loss = torch.nn.functional.binary_cross_entropy_with_logits(logits, y, weight=weight) + 0.5 * dice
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
            cover, false = hits[0] / max(hits[1], 1), hits[2] / (25 * BATCH * args.crop ** 2)
            hits[:] = 0
            print(f"step {step + 1}/{args.steps} loss {avg:.4f} covered {cover:.3f} false {false:.4f} {el:.0f}s "
                  f"(~{el / (step + 1 - first) * (args.steps - step - 1) / 60:.1f} min left)", flush=True)
            net.eval()
            nets.save(net, args.out)
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "sched": sched.state_dict(),
                        "rng": rng.bit_generator.state, "step": step + 1, "avg": avg, "steps": args.steps}, state)
            train()
    print(f"wrote {args.out}", flush=True)


if __name__ == "__main__":
    main()

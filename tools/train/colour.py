#!/usr/bin/python3
"""Trains the colouring network: grey 1 x 1 x 512 x 512 (0..1, the sRGB grey of the photo's own
lightness, squashed to the square as the program does) -> a* and b* of CIE L*a*b*.

The network works on blocks of 4 x 4 pixels (a coarse colour grid sees more photos in the same
time, and the program puts the colour under the photo's own full-resolution lightness anyway): a
stem of stride 4, a U-Net down to 1/64 of the side, and a head giving each block's scores over
colour bins (a grid of 10 units in a*b*, the bins the training photos reach). It is trained with
cross-entropy on softly spread targets, rare colours weighted up gently. The model file turns the
scores into one colour: the mean of the bins under a temperature, times a gain, faded towards
neutral where the most likely bin is weak; those three are chosen on the validation photos
(held out, never trained on) so the colour error stays low while the colours stay lively.

Photos come only from Debian packages, fetched with `apt-get download` into .cache/train/
(see `photos`); drawings and renders are left out. Deterministic: every step's batch is drawn
from (seed, step), so `--stop N` cuts a run and `--resume` goes on with the very same steps.
Writes .cache/train/weights/ddcolor-artistic.npz; tools/models/nets.py turns it into ONNX.

Usage: OMP_NUM_THREADS=3 nice -n 10 /usr/bin/python3 tools/train/colour.py [--steps N] [--threads N]
"""
import argparse
import glob
import hashlib
import inspect
import io
import os
import re
import struct
import sys
import tempfile
import time

# Threads that wait by spinning burn the shared machine's cores: a step took 20 times the
# processor time with them busy-waiting among other jobs (read when numpy and torch load OpenMP).
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


SEED = 7
SIZE = 512          # the model's square input
BLOCK = 4           # pixels per colour cell a side
CROP = 192          # training crops' side
BATCH = 12
CHANNELS = (32, 48, 64, 96, 128)
STEP_AB = 10.0      # the bins' spacing in a*b*
SPREAD = 5.0        # how far a target colour is spread over the bins near it (a*b* units)
# Rebalancing: weight ((1 - MIX) p + MIX / Q) ** -POWER for a pixel whose colour is in a bin of
# share p, so rare colours count more, but much less than in the inverse-frequency form.
MIX = 0.5
POWER = 0.5
VALIDATION = 8      # every 8th photo (by the hash of its name) is held out

COLOUR = os.path.join(common.CACHE, "colour")
STATE = os.path.join(common.CACHE, "colour-state.pt")

# Qt resource bundles of GCompris whose pictures are photographs (the others hold drawings,
# paintings, planet renders or cut-out hands).
GCOMPRIS = ("categorization", "clickgame", "erase", "explore_farm_animals", "explore_monuments",
            "explore_world_animals", "explore_world_music")
# Stellarium's photographed landscape panoramas (the others are renders or drawn horizons).
STELLARIUM = ("garching", "grossmugl", "guereins", "hurricane")
# Photographs of people, rooms, food and things (what the packages above lack), each looked at:
# package -> patterns under its usr/ (screenshots, drawings, renders and grey pictures left out).
PEOPLE_AND_THINGS = {
    "kphotoalbum": ("share/kphotoalbum/demo/*.jpg",),  # its demo album: people, pubs, pets, travel
    "palapeli-data": ("share/palapeli/collection/*.jpg",),
    "tuxpaint-data": ("share/tuxpaint/templates/*.jpg",),
    "lomiri-wallpapers-16.04": tuple(f"share/backgrounds/{n}.jpg" for n in (
        "Bridge_by_Sander_Klootwijk", "Dragonfly_by_Bolly", "Picture_0B_by_freespace", "Picture_1A_by_freespace",
        "Wine_by_Jakkub_Mede", "aitzgorri_by_Aitzol_Berasategi", "analogpattern_by_Peter_Nerlich",
        "free_by_Peter_Nerlich", "friends_by_Aitzol_Berasategi", "greentock_by_Peter_Nerlich",
        "life_by_Aitzol_Berasategi", "picosdeeuropa_by_Aitzol_Berasategi", "seeding_by_Clements_Engelhardt",
        "sunset_by_Aitzol_Berasategi")),
    "lomiri-wallpapers-20.04": ("share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg",),
    "python3-sklearn": ("lib/python3/dist-packages/sklearn/datasets/images/*.jpg",),
    "python-matplotlib-data": ("share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",),
    "digikam-data": ("share/digikam/about/images/body-background.jpg",),
    "opencv-doc": tuple("share/doc/opencv-doc/examples/" + n for n in (
        "alphamat/input_images/plant.jpg", "dnn_superres/butterfly.png", "hfs/data/000.jpg", "reg/home.png",
        "text/scenetext0[1-6].jpg") + tuple("data/" + n for n in (
            "aero1.jpg", "aero3.jpg", "aloeL.jpg", "apple.jpg", "baboon.jpg", "board.jpg", "building.jpg",
            "butterfly.jpg", "chicky_512.png", "ela_original.jpg", "fruits.jpg", "home.jpg", "leuvenA.jpg",
            "licenseplate_motion.jpg", "messi5.jpg", "orange.jpg", "rubberwhale1.png", "squirrel_cls.jpg"))),
}
PACKAGES = ("gcompris-qt-data", "stellarium-data", *PEOPLE_AND_THINGS)
# How much more often a photo of the packages above is drawn than one of GCompris, Stellarium or
# the wallpapers, which are many more and mostly animals, landscapes and things outdoors.
PEOPLE_AND_THINGS_WEIGHT = 3.0


# ---- photos --------------------------------------------------------------------------------------

def _unpacked():
    """The packages fetched and unpacked once into .cache/train/colour/x."""
    return common.unpacked_packages(COLOUR, PACKAGES)


def _album_angles(path):
    """KPhotoAlbum's demo album keeps some photos on their side and names the turn (degrees
    clockwise) in its index."""
    text = open(path, encoding="utf-8").read()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r'file="([^"]+)"[^>]*?angle="(\d+)"', text)}


def resource_pictures(data):
    """The JPEG, PNG and WebP files stored in a Qt resource bundle (.rcc). Each stored file is its
    length (4 bytes, big-endian) followed by its bytes; compressed entries are skipped (pictures
    are stored as they are). Gives the files' bytes."""
    magics = (b"\xff\xd8\xff", b"\x89PNG\r\n\x1a\n", b"RIFF")
    found = []
    for magic in magics:
        i = data.find(magic)
        while i >= 0:
            if i >= 4:
                n = struct.unpack(">I", data[i - 4:i])[0]
                if 0 < n <= len(data) - i and (magic != b"RIFF" or data[i + 8:i + 12] == b"WEBP"):
                    found.append((i, data[i:i + n]))
            i = data.find(magic, i + 1)
    return [b for _, b in sorted(found)]


def _colourful(rgb):
    """False for a picture that is grey or nearly so (a black-and-white photo teaches no colour)."""
    a = rgb.astype(np.float32)
    return float(np.mean(np.abs(a[..., 0] - a[..., 1]) + np.abs(a[..., 1] - a[..., 2]))) > 6.0


def _solid_band(im):
    """A panorama with a transparent sky, cropped to the rows that are wholly opaque."""
    rgba = np.asarray(im.convert("RGBA"))
    rows = np.nonzero((rgba[..., 3] > 250).mean(axis=1) > 0.995)[0]
    if len(rows) < 64:
        return None
    # the longest run of solid rows
    breaks = np.nonzero(np.diff(rows) > 1)[0]
    starts = np.concatenate([[0], breaks + 1])
    ends = np.concatenate([breaks, [len(rows) - 1]])
    k = int(np.argmax(ends - starts))
    return rgba[rows[starts[k]]:rows[ends[k]] + 1, :, :3]


def photos():
    """(name, RGB uint8) of every training and validation photo, the long side at most 1,024;
    wide panoramas are cut into pieces no wider than 1.6 times their height."""
    share = _unpacked()
    out, seen = [], set()

    def add(name, rgb):
        # the same photo stored twice (in two bundles, or at two sizes) is kept once
        key = np.asarray(Image.fromarray(rgb).convert("L").resize((8, 8), Image.BOX)) // 32
        if key.tobytes() in seen:
            return
        seen.add(key.tobytes())
        h, w = rgb.shape[:2]
        pieces = max(1, int(np.ceil(w / (1.6 * h))))
        for p in range(pieces):
            part = rgb[:, p * w // pieces:(p + 1) * w // pieces]
            if min(part.shape[:2]) < 128 or not _colourful(part):
                continue
            im = Image.fromarray(np.ascontiguousarray(part))
            if max(im.size) > 1024:
                s = 1024 / max(im.size)
                im = im.resize((max(1, round(im.size[0] * s)), max(1, round(im.size[1] * s))), Image.LANCZOS)
            out.append((f"{name}#{p}" if pieces > 1 else name, np.asarray(im)))

    for bundle in GCOMPRIS:
        data = open(os.path.join(share, "gcompris-qt", "rcc", bundle + ".rcc"), "rb").read()
        for k, raw in enumerate(resource_pictures(data)):
            try:
                im = Image.open(io.BytesIO(raw))
                im.load()
            except Exception:  # noqa: BLE001 - a stored file that is no picture
                continue
            if min(im.size) < 200 or im.mode not in ("RGB", "RGBA"):
                continue
            if im.mode == "RGBA" and np.asarray(im)[..., 3].min() < 250:
                continue  # cut-outs on transparency
            add(f"gcompris/{bundle}/{k}", np.asarray(im.convert("RGB")))
    for land in STELLARIUM:
        for path in sorted(glob.glob(os.path.join(share, "stellarium", "landscapes", land, "*.png"))):
            base = os.path.basename(path)
            if any(t in base for t in ("fog", "illum", "lgt")) or base.endswith("b.png"):
                continue
            band = _solid_band(Image.open(path))
            if band is not None:
                add(f"stellarium/{land}/{base}", band)
    for path in common.training_photos():
        im = Image.open(path).convert("RGB")
        im.thumbnail((1024, 1024), Image.LANCZOS)
        add("wallpaper/" + os.path.relpath(path, common.CACHE), np.asarray(im))
    usr = os.path.dirname(share)
    angles = _album_angles(os.path.join(share, "kphotoalbum", "demo", "index.xml"))
    for package, patterns in PEOPLE_AND_THINGS.items():
        for pattern in patterns:
            paths = sorted(glob.glob(os.path.join(usr, pattern)))
            if not paths:
                raise FileNotFoundError(f"{package}: nothing at {pattern}")
            for path in paths:
                im = Image.open(path)
                im.draft("RGB", (2048, 2048))  # a large JPEG decoded at a fraction of its size
                im = im.convert("RGB").rotate(-angles.get(os.path.basename(path), 0), expand=True)
                im.thumbnail((1024, 1024), Image.LANCZOS)
                add(f"{package}/{os.path.basename(path)}", np.asarray(im))
    return out


def weight(name):
    """How often a photo is drawn, relative to the others."""
    return PEOPLE_AND_THINGS_WEIGHT if name.split("/")[0] in PEOPLE_AND_THINGS else 1.0


def held_out(name):
    return int(hashlib.sha256(name.encode()).hexdigest(), 16) % VALIDATION == 0


def squashed(rgb, size=SIZE):
    """The photo squashed to size x size, as the program brings it to the model."""
    return np.asarray(Image.fromarray(rgb).resize((size, size), Image.BICUBIC))


def prepared():
    """Training and validation photos squashed to 512 x 512 (uint8 N x 512 x 512 x 3), cached
    under a name drawn from the code that picks them."""
    key = hashlib.sha256((inspect.getsource(photos) + repr(PEOPLE_AND_THINGS) + repr(GCOMPRIS) + repr(STELLARIUM)
                          + repr(common.PACKAGES)).encode()).hexdigest()[:12]
    path = os.path.join(COLOUR, f"photos-512-{key}.npz")
    if not os.path.exists(path):
        items = photos()
        names = np.array([n for n, _ in items])
        pics = np.stack([squashed(p) for _, p in items])
        fd, tmp = tempfile.mkstemp(dir=COLOUR, prefix=".tmp-", suffix=".npz")
        os.close(fd)
        np.savez(tmp, names=names, pics=pics)
        os.replace(tmp, path)
    with np.load(path) as f:
        names, pics = [str(n) for n in f["names"]], f["pics"]
    val = np.array([held_out(n) for n in names])
    odds = np.array([weight(n) for n, v in zip(names, val) if not v])
    return names, pics[~val], pics[val], [n for n, v in zip(names, val) if v], odds / odds.sum()


# ---- CIE L*a*b* (D65), as the program computes it -------------------------------------------------

_RGB_TO_XYZ = np.array([[0.4124564, 0.3575761, 0.1804375],
                        [0.2126729, 0.7151522, 0.0721750],
                        [0.0193339, 0.1191920, 0.9503041]], np.float32)
_WHITE = np.array([0.95047, 1.0, 1.08883], np.float32)


def _linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def _srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def _f(t):
    d = 6.0 / 29.0
    return np.where(t > d ** 3, np.cbrt(t), t / (3 * d * d) + 4.0 / 29.0)


def _f_inv(t):
    d = 6.0 / 29.0
    return np.where(t > d, t ** 3, 3 * d * d * (t - 4.0 / 29.0))


def lab(rgb8):
    """uint8 RGB ... x 3 -> float32 L, a, b, and the model's grey input (sRGB of the lightness)."""
    lin = _linear(rgb8.astype(np.float32) / 255.0)
    xyz = lin @ _RGB_TO_XYZ.T / _WHITE
    fx, fy, fz = (_f(xyz[..., i]) for i in range(3))
    L = 116 * fy - 16
    grey = _srgb(_f_inv(fy) * 1.0)
    return L.astype(np.float32), (500 * (fx - fy)).astype(np.float32), (200 * (fy - fz)).astype(np.float32), \
        grey.astype(np.float32)


def rgb_of(L, a, b):
    """float L, a, b -> RGB 0..1 (clipped), as the program's from_lab."""
    fy = (L + 16) / 116
    xyz = np.stack([_f_inv(fy + a / 500), _f_inv(fy), _f_inv(fy - b / 200)], -1) * _WHITE
    return _srgb(xyz @ np.linalg.inv(_RGB_TO_XYZ).T.astype(np.float32))


def colourfulness(rgb):
    """Hasler and Suesstrunk's colourfulness of RGB 0..1 (on a 0..255 scale)."""
    r, g, b = (rgb[..., i] * 255.0 for i in range(3))
    rg, yb = r - g, 0.5 * (r + g) - b
    return float(np.hypot(rg.std(), yb.std()) + 0.3 * np.hypot(rg.mean(), yb.mean()))


# ---- bins ------------------------------------------------------------------------------------------

def bins_of(pics):
    """The centres (Q x 2) of the a*b* grid cells the photos reach, and each one's share."""
    edge = np.arange(-120, 121, STEP_AB, dtype=np.float32)
    grid = np.stack(np.meshgrid(edge, edge, indexing="ij"), -1).reshape(-1, 2)
    counts = np.zeros(len(grid))
    for p in pics:
        _, a, b, _ = lab(p[::4, ::4])
        ia = np.clip(np.round((a + 120) / STEP_AB), 0, len(edge) - 1).astype(int)
        ib = np.clip(np.round((b + 120) / STEP_AB), 0, len(edge) - 1).astype(int)
        np.add.at(counts, ia * len(edge) + ib, 1)
    keep = counts > 0
    return grid[keep], counts[keep] / counts[keep].sum()


# ---- the network -----------------------------------------------------------------------------------

def network(q):
    import torch.nn.functional as F
    from torch import nn

    import nets

    class Colouriser(nn.Module):
        """A stem of stride 4 (each 4 x 4 block and 2 pixels around it), a U-Net at 1/4 to 1/64 of
        the side, and a 1 x 1 head giving each block's scores over the colour bins."""

        def __init__(self):
            super().__init__()
            self.stem = nets.ConvBN(1, CHANNELS[0], kernel=2 * BLOCK, stride=BLOCK)
            self.unet = nets.UNet(CHANNELS[0], CHANNELS)
            self.head = nn.Conv2d(CHANNELS[0], q, 1)

        def forward(self, x):
            return self.head(self.unet(F.relu(self.stem(x))))

        def convs(self):
            return [self.stem] + self.unet.convs() + [self.head]

        def channels(self):
            return CHANNELS

    return Colouriser()


def batch(pics, step, seed=SEED, crop=CROP, n=BATCH, odds=None):
    """The step's crops: (grey N x 1 x crop x crop, a and b N x crop x crop), from (seed, step);
    photo i drawn with probability odds[i] (all alike when None)."""
    rng = np.random.default_rng([seed, step])
    greys, As, Bs = [], [], []
    for _ in range(n):
        p = pics[rng.choice(len(pics), p=odds)]
        s = int(rng.choice([SIZE, SIZE, rng.integers(crop, SIZE + 1)]))
        y, x = rng.integers(0, SIZE - s + 1, 2)
        c = p[y:y + s, x:x + s]
        if s != crop:
            c = np.asarray(Image.fromarray(c).resize((crop, crop), Image.BILINEAR if s > crop else Image.BICUBIC))
        if rng.random() < 0.5:
            c = c[:, ::-1]
        L, a, b, grey = lab(c)
        if rng.random() < 0.3:  # faded prints: lower contrast and a lifted black
            lo, hi = rng.uniform(0, 0.15), rng.uniform(0.8, 1.0)
            grey = lo + (hi - lo) * grey
        greys.append(grey)
        As.append(a)
        Bs.append(b)
    return np.stack(greys)[:, None], np.stack(As), np.stack(Bs)


def soft_targets(torch, a, b, centres):
    """Soft targets over the bins at the block grid: N x Q x h x w, and the nearest bin per cell."""
    import torch.nn.functional as F
    ab = torch.stack([torch.from_numpy(a), torch.from_numpy(b)], 1)
    ab = F.avg_pool2d(ab, BLOCK)  # N x 2 x h x w
    d2 = ((ab[:, None] - centres[None, :, :, None, None]) ** 2).sum(2)  # N x Q x h x w
    return torch.softmax(-d2 / (2 * SPREAD ** 2), 1), d2.argmin(1)


def decode(torch, logits, centres, temperature, gain, fade):
    """Scores -> a*, b* (N x 2 x h x w): the bins' mean under the temperature, times the gain,
    faded towards neutral where the most likely bin's probability is under `fade` (from half of
    it)."""
    p = torch.softmax(logits / temperature, 1)
    ab = torch.einsum("nqhw,qc->nchw", p, centres)
    top = p.max(1, keepdim=True)[0]
    lo = fade / 2
    f = torch.clamp((top - lo) / max(fade - lo, 1e-6), 0, 1) if fade > 0 else 1.0
    return ab * gain * f


# ---- validation -------------------------------------------------------------------------------------

def predict(torch, net, pic):
    """Scores at the block grid for one photo squashed to 512 x 512."""
    _, _, _, grey = lab(pic)
    with torch.no_grad():
        return net(torch.from_numpy(grey)[None, None])


# Settings tried on the validation photos; chosen: the lowest error whose colourfulness is at
# least MIN_COLOUR of the originals' (the goal asks for half; a little more leaves a margin for
# photos unlike the validation ones).
TEMPERATURES = (0.2, 0.38, 0.6, 1.0)
GAINS = (0.5, 0.6, 0.7, 0.85, 1.0, 1.15, 1.3, 1.5)
FADES = (0.0, 0.1, 0.2, 0.3)
MIN_COLOUR = 0.55


def tint(grey):
    """The warm tint the program shipped before its network (tools/models/classic.py), a* and b*."""
    sys.path.insert(0, os.path.join(common.ROOT, "tools"))
    from models import classic
    mid = 4 * grey * (1 - grey)
    return mid * classic.TINT_A, mid * classic.TINT_B


def choose(torch, net, val, centres, log=print):
    """The (temperature, gain, fade, error, colourfulness against the originals') chosen on the
    validation photos: the colour brought back to 512 x 512 as the program does, the mean a*b*
    error there, the colourfulness at a quarter of that size."""
    import torch.nn.functional as F
    net.eval()
    logits = torch.cat([predict(torch, net, p) for p in val])
    truth = [lab(p) for p in val]
    ref_ab = torch.from_numpy(np.stack([np.stack([a, b]) for _, a, b, _ in truth]))
    small_L = [np.asarray(Image.fromarray(L).resize((SIZE // 4, SIZE // 4), Image.BOX)) for L, *_ in truth]
    col0 = float(np.mean([colourfulness(p[::4, ::4] / 255.0) for p in val]))
    grey_err = float(torch.hypot(ref_ab[:, 0], ref_ab[:, 1]).mean())
    tint_err = float(np.mean([np.hypot(a - t[0], b - t[1]).mean() for (_, a, b, g), t in
                              zip(truth, (tint(g) for _, _, _, g in truth))]))
    best, rows = None, []
    for t in TEMPERATURES:
        for fd in FADES:
            # enlarging and pooling are linear: done once, then scaled by each gain
            base = F.interpolate(decode(torch, logits, centres, t, 1.0, fd), size=(SIZE, SIZE), mode="bilinear",
                                 align_corners=False)
            base_quarter = F.avg_pool2d(base, 4).numpy()
            for g in GAINS:
                ab = base * g
                err = float(torch.hypot(ab[:, 0] - ref_ab[:, 0], ab[:, 1] - ref_ab[:, 1]).mean())
                quarter = base_quarter * g
                col = float(np.mean([colourfulness(rgb_of(L, h[0], h[1])) for L, h in zip(small_L, quarter)]))
                rows.append((t, g, fd, err, col / col0))
                if col / col0 >= MIN_COLOUR and (best is None or err < best[3]):
                    best = rows[-1]
    if best is None:  # nothing lively enough: the liveliest
        best = max(rows, key=lambda r: r[4])
    for r in rows:
        log("T %.2f gain %.2f fade %.2f: error %.2f colourfulness %.2f" % r)
    log(f"grey: error {grey_err:.2f}; the tint: error {tint_err:.2f}; chosen {best}")
    return best


# ---- training --------------------------------------------------------------------------------------

def rate(top, step, steps, warm=0.05):
    """The learning rate at a step: up linearly over the first `warm` of the steps, then down along
    a half cosine to zero at `steps`. It depends on the step alone, so a run resumed with another
    --steps goes on smoothly along the new length."""
    return top * min(1.0, (step + 1) / max(1.0, warm * steps)) * 0.5 * (1 + np.cos(np.pi * min(step, steps) / steps))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=6000)
    ap.add_argument("--stop", type=int, help="stop after this many steps (the schedule still that of --steps)")
    ap.add_argument("--resume", action="store_true", help="go on from the state the last run saved")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--out", default=os.path.join(common.WEIGHTS, "ddcolor-artistic.npz"))
    args = ap.parse_args()

    import torch
    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    import nets

    names, train, val, val_names, odds = prepared()
    print(f"{len(names)} photos: {len(train)} for training, {len(val)} held out", flush=True)
    centres_np, share = bins_of(train)
    centres = torch.from_numpy(centres_np)
    q = len(centres_np)
    weights = ((1 - MIX) * share + MIX / q) ** -POWER
    weights = torch.from_numpy((weights / np.sum(share * weights)).astype(np.float32))
    print(f"{q} colour bins", flush=True)

    net = network(q)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    first = 0
    if args.resume and os.path.exists(STATE):
        state = torch.load(STATE)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        first = state["step"]
        print(f"resumed at step {first}", flush=True)
    net.train()
    t0, run = time.time(), 0.0
    last = min(args.steps, args.stop or args.steps)
    for step in range(first, last):
        for group in opt.param_groups:
            group["lr"] = rate(args.lr, step, args.steps)
        grey, a, b = batch(train, step, odds=odds)
        target, nearest = soft_targets(torch, a, b, centres)
        logits = net(torch.from_numpy(grey))
        ce = -(target * torch.log_softmax(logits, 1)).sum(1)
        loss = (ce * weights[nearest]).mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
        run = loss.item() if step == first else 0.98 * run + 0.02 * loss.item()
        if (step + 1) % 50 == 0:
            print(f"step {step + 1}/{args.steps} loss {run:.4f} {time.time() - t0:.0f}s", flush=True)
        if (step + 1) % 50 == 0 or step + 1 == last:
            fd, tmp = tempfile.mkstemp(dir=common.CACHE, prefix=".tmp-", suffix=".pt")
            os.close(fd)
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "step": step + 1}, tmp)
            os.replace(tmp, STATE)
    if last < args.steps:
        return
    t, g, fd, err, col = choose(torch, net, val, centres)
    net.eval()
    nets.save(net, args.out)
    with np.load(args.out) as f:
        arrays = {k: f[k] for k in f.files}
    arrays.update(block=np.array(BLOCK, np.int64), bins=centres_np.astype(np.float32),
                  temperature=np.array(t, np.float32), gain=np.array(g, np.float32),
                  fade=np.array(fd, np.float32))
    np.savez(args.out + ".tmp.npz", **arrays)
    os.replace(args.out + ".tmp.npz", args.out)
    print(f"wrote {args.out}: T {t} gain {g} fade {fd}, validation error {err:.2f}, colourfulness {col:.2f}",
          flush=True)


if __name__ == "__main__":
    main()

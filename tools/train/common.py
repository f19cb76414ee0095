"""What the training and evaluation tools share: the training photos, the restoration's own steps
down to the detector's input, and the scratches, hairs, specks and dust drawn on a photo.

Training photos come only from Debian packages, fetched with `apt-get download` into
the git-ignored cache; evaluation uses scikit-image's photos, never trained on.
"""
import glob
import hashlib
import inspect
import multiprocessing
import os
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.path.join(ROOT, ".cache", "train")
WEIGHTS = os.path.join(CACHE, "weights")

# The photographic wallpapers (drawings and renders left out: Altai, Autumn, Canopee, Cascade,
# Cluster, Elarun, Flow, FlyingKonqui, Honeywave, IceCold, Kay, Kite, Kokkini, MilkyWay, Opal,
# PastelHills, Patak, SafeLanding, Shell, Volna).
PACKAGES = ("mate-backgrounds", "plasma-workspace-wallpapers")
MATE_NATURE = ("Aqua", "Blinds", "Dune", "FreshFlower", "Garden", "GreenMeadow", "LadyBird", "RainDrops",
               "Storm", "TwoWings", "Wood", "YellowFlower")
PLASMA_PHOTOS = ("BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey",
                 "OneStandsOut", "Path", "summer_1am")

# The detector's short side when its model file names none (the published network's).
WORKING_SHORT = 256


def unpacked_packages(root, packages):
    """Debian packages fetched with apt-get and unpacked once under root; their usr/share. The
    packages unpacked are listed in root/.complete, so a package added to the list later is
    fetched on its own without fetching the others again."""
    done = os.path.join(root, ".complete")
    have = set(open(done).read().split()) if os.path.exists(done) else set()
    missing = [p for p in packages if p not in have]
    if missing:
        os.makedirs(root, exist_ok=True)
        tmp = tempfile.mkdtemp(dir=root, prefix=".tmp-")
        subprocess.run(["apt-get", "download", *missing], cwd=tmp, check=True)
        for deb in sorted(glob.glob(os.path.join(tmp, "*.deb"))):
            subprocess.run(["dpkg-deb", "-x", deb, os.path.join(root, "x")], check=True)
        with open(done + ".tmp", "w") as f:
            f.write("\n".join(sorted(have | set(missing))) + "\n")
        os.replace(done + ".tmp", done)
    return os.path.join(root, "x", "usr", "share")


def training_photos():
    """Paths of the training photos, fetching and unpacking the two packages once."""
    share = unpacked_packages(os.path.join(CACHE, "wallpapers"), PACKAGES)
    paths = [os.path.join(share, "backgrounds", "mate", "nature", n + ".jpg") for n in MATE_NATURE]
    for n in PLASMA_PHOTOS:
        images = glob.glob(os.path.join(share, "wallpapers", n, "contents", "images", "*.jpg"))
        paths.append(max(images, key=lambda p: int(os.path.basename(p).split("x")[0])))
    return paths


# ---- the restoration's steps down to the detector's input ---------------------------------------

def pool_path(kind, n, sources, settings):
    """Where a pool of n training samples is kept: named by the code that draws them (the
    functions `sources`, the `settings` they read, and this file), so changing any of them makes
    a new pool instead of reusing a stale one."""
    code = "".join(inspect.getsource(f) for f in sources) + settings
    key = hashlib.sha256(code.encode() + open(__file__, "rb").read()).hexdigest()[:12]
    return os.path.join(CACHE, f"{kind}-pool-{key}-{n}.npz")


def draw_samples(make, n, procs, chunksize, every):
    """make((i, photos)) for i in 0..n-1 on `procs` processes, in order, printing progress every
    `every` samples."""
    photos = training_photos()
    t0 = time.time()
    with multiprocessing.get_context("fork").Pool(procs) as pool:
        for i, s in enumerate(pool.imap(make, [(i, photos) for i in range(n)], chunksize=chunksize)):
            yield s
            if (i + 1) % every == 0:
                print(f"pool {i + 1}/{n} {time.time() - t0:.0f}s", flush=True)


def round16(v):
    return max(16, int(np.round(v / 16.0)) * 16)  # numpy rounds halves to even


def working_size(h, w, short=None):
    """The detector's input size for a photo of h x w. `short`: the working short side its model
    file names; then a photo no larger keeps its own (rounded) size. None: every photo is brought
    to a short side of WORKING_SHORT."""
    h16, w16 = round16(h), round16(w)
    if short is not None and min(h16, w16) <= short:
        return h16, w16
    s = WORKING_SHORT if short is None else short
    if h16 < w16:
        return s, round16(w16 / h16 * s)
    return round16(h16 / w16 * s), s


def luma(rgb8):
    """BT.601 luma in integers, rounded half to even, as 0..1 floats."""
    r, g, b = (rgb8[..., i].astype(np.int32) for i in range(3))
    n = 299 * r + 587 * g + 114 * b
    q, r = n // 1000, n % 1000
    q = q + ((r > 500) | ((r == 500) & (q % 2 == 1)))
    return (q / 255.0).astype(np.float32)


def bilinear(a, h, w):
    """Half-pixel centres, edges clamped, no antialiasing (float32 2-D)."""
    def axis(n_in, n_out):
        pos = (np.arange(n_out) + 0.5) * (n_in / n_out) - 0.5
        pos = np.clip(pos, 0, n_in - 1)
        i0 = np.floor(pos).astype(np.int64)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, (pos - i0).astype(np.float32)
    y0, y1, ly = axis(a.shape[0], h)
    x0, x1, lx = axis(a.shape[1], w)
    rows = a[y0] * (1 - ly)[:, None] + a[y1] * ly[:, None]
    return (rows[:, x0] * (1 - lx) + rows[:, x1] * lx).astype(np.float32)


def detector_input(pic8, extra=(), short=None):
    """The restoration's steps from an 8-bit photo (RGB, or grey standing for its luma) to the
    detector's input (for a model working at `short`, see working_size); each array of `extra`
    (float, the photo's size) goes down the same road (bicubic, then bilinear)."""
    h, w = pic8.shape[:2]
    h16, w16 = round16(h), round16(w)
    sh, sw = working_size(h, w, short)
    if (h16, w16) != (h, w):
        pic8 = np.asarray(Image.fromarray(pic8).resize((w16, h16), Image.BICUBIC))
        extra = [np.asarray(Image.fromarray(e.astype(np.float32), "F").resize((w16, h16), Image.BICUBIC))
                 for e in extra]
    grey = luma(pic8) if pic8.ndim == 3 else (pic8 / np.float32(255.0)).astype(np.float32)
    if (sh, sw) == grey.shape:
        return grey, [np.asarray(e, np.float32) for e in extra]
    small = bilinear(grey, sh, sw)
    return small, [bilinear(np.asarray(e, np.float32), sh, sw) for e in extra]


# ---- marks --------------------------------------------------------------------------------------

def _smooth_field(rng, h, w, lo, hi, cells=5):
    """A smooth random field in lo..hi (for fading marks in parts)."""
    g = rng.uniform(lo, hi, (cells, cells)).astype(np.float32)
    small = Image.fromarray(g, "F").resize((max(1, w // 8), max(1, h // 8)), Image.BICUBIC)
    return np.asarray(small.resize((w, h), Image.BILINEAR)).clip(0, 1)


def _curve(rng, h, w, length, bend):
    """Points of a scratch: mostly straight, gently or strongly bent."""
    x, y = rng.uniform(0, w), rng.uniform(0, h)
    angle = rng.uniform(0, np.pi) if rng.random() < 0.4 else np.pi / 2 + rng.normal(0, 0.15)
    n = 12
    pts = []
    step = length / n
    turn = 0.0
    for _ in range(n + 1):
        pts.append((x, y))
        turn += rng.normal(0, bend)
        angle += turn
        x, y = x + step * np.cos(angle), y + step * np.sin(angle)
    return pts


def draw_marks(h, w, rng, density=1.0):
    """Soft alpha layers (white, dark), each h x w float 0..1: scratches, hairs, specks and dust.

    Widths are in the photo's own pixels (1-4 for scratches), so a large photo's marks are thin
    at the detector's size, as on a real scan."""
    white = Image.new("L", (w, h), 0)
    dark = Image.new("L", (w, h), 0)
    pw, pd = ImageDraw.Draw(white), ImageDraw.Draw(dark)
    short = min(h, w)

    def pen():
        return pw if rng.random() < 0.7 else pd

    for _ in range(rng.poisson(5 * density)):  # scratches, straight or gently curved
        length = rng.uniform(0.1, 1.0) * max(h, w)
        width = int(rng.choice([1, 1, 2, 2, 3, 4]))
        pen().line(_curve(rng, h, w, length, rng.choice([0.0, 0.004, 0.02])), fill=int(rng.integers(150, 256)),
                   width=width, joint="curve")
    for _ in range(rng.poisson(1.5 * density)):  # hairs: short, curly, thin, mostly dark
        length = rng.uniform(0.03, 0.2) * short
        p = pd if rng.random() < 0.7 else pw
        p.line(_curve(rng, h, w, length, 0.15), fill=int(rng.integers(150, 256)), width=int(rng.choice([1, 2])),
               joint="curve")
    for _ in range(rng.poisson(12 * density)):  # specks
        r = rng.uniform(0.7, 3.0) if rng.random() < 0.85 else rng.uniform(3.0, 8.0)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        rx, ry = r * rng.uniform(0.6, 1.4), r * rng.uniform(0.6, 1.4)
        pen().ellipse([cx - rx, cy - ry, cx + rx, cy + ry], fill=int(rng.integers(170, 256)))
    for _ in range(rng.poisson(25 * density)):  # dust
        r = rng.uniform(0.5, 1.5)
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        pen().ellipse([cx - r, cy - r, cx + r, cy + r], fill=int(rng.integers(120, 256)))
    if rng.random() < 0.2 * density:  # a wide tear
        length = rng.uniform(0.2, 0.6) * max(h, w)
        pw.line(_curve(rng, h, w, length, 0.03), fill=255, width=int(rng.integers(6, 16)), joint="curve")
    layers = []
    for im in (white, dark):
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 0.8)))
        a = np.asarray(im, np.float32) / 255.0
        if rng.random() < 0.6:
            a = a * _smooth_field(rng, h, w, 0.0, 1.6)
        layers.append(np.clip(a, 0.0, 1.0))
    return layers


def apply_marks(pic, white, dark, rng):
    """Composites the marks on a float photo (grey H x W, or H x W x 3); gives the marked photo."""
    wv, dv = np.float32(rng.uniform(0.8, 1.0)), np.float32(rng.uniform(0.0, 0.2))
    if pic.ndim == 3:
        white, dark = white[..., None], dark[..., None]
    out = pic + (wv - pic) * white
    return out + (dv - out) * dark


def to_u8(a):
    return (np.clip(a, 0, 1) * 255 + 0.5).astype(np.uint8)

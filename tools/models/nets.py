"""ONNX graphs of our own small trained networks, from their weight files (.npz) in
tools/train/weights/. The layouts here are the ones tools/train/nets.py trains.

Weight file: arrays "w0", "b0", "w1", "b1", ... (3 x 3 or 1 x 1 convolutions, OIHW, in the order
the layout below walks them), "channels" (the widths of the levels) and, for the detector,
"dilations" (one per convolution)."""
import numpy as np

from . import classic
from .graph import Graph, image_shape


def load(path):
    with np.load(path) as f:
        arrays = {k: f[k] for k in f.files}
    return arrays


class _Weights:
    """Hands out the convolutions of a weight file in order and checks every one was used."""

    def __init__(self, arrays):
        self.arrays = arrays
        self.n = 0

    def next(self):
        w, b = self.arrays[f"w{self.n}"], self.arrays[f"b{self.n}"]
        self.n += 1
        return np.asarray(w, np.float32), np.asarray(b, np.float32)

    def dilation(self):
        """The dilation of the convolution next() gives next."""
        d = self.arrays.get("dilations")
        return 1 if d is None else int(d[self.n])

    def done(self):
        if f"w{self.n}" in self.arrays:
            raise ValueError(f"weight file has convolutions left over from w{self.n}")


def _conv(g, x, wts, relu=True):
    d = wts.dilation()
    w, b = wts.next()
    k = w.shape[-1]
    p = d * (k // 2)
    y = g.op("Conv", [x, g.const(w), g.const(b)], kernel_shape=[k, k], pads=[p, p, p, p], dilations=[d, d])
    return g.op("Relu", [y]) if relu else y


def unet_onnx(g, x, wts, channels):
    """The U-Net of tools/train/nets.py: two 3 x 3 convolutions per level, max-pool down,
    nearest x2 up with the level's skip concatenated; gives the last level's features."""
    skips = []
    for i, _ in enumerate(channels):
        if i:
            x = g.op("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
        x = _conv(g, _conv(g, x, wts), wts)
        skips.append(x)
    for i in range(len(channels) - 2, -1, -1):
        up = g.op("Resize", [x, "", g.const(np.array([1, 1, 2, 2], np.float32))], mode="nearest",
                  coordinate_transformation_mode="asymmetric", nearest_mode="floor")
        x = g.op("Concat", [up, skips[i]], axis=1)
        x = _conv(g, _conv(g, x, wts), wts)
    return x


# The detector's classical features (as tools/train/nets.py computes them): white and black
# morphological top-hats (3 x 3) and their local mean; the network corrects the fixed sigmoid of
# them that was the old detector.
CROWD_BOX = 21
CROWD_WEIGHT = 2.0
BASE_MID = 0.10
BASE_SLOPE = 40.0


def _box(g, x, k):
    """Mean over k x k, the window cut at the edges, as two passes (k x 1, then 1 x k)."""
    p = k // 2
    x = g.op("AveragePool", [x], kernel_shape=[k, 1], pads=[p, 0, p, 0], strides=[1, 1], count_include_pad=0)
    return g.op("AveragePool", [x], kernel_shape=[1, k], pads=[0, p, 0, p], strides=[1, 1], count_include_pad=0)


def _tophat_features(g, x):
    def dilate(v):
        return g.op("MaxPool", [v], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1])

    def erode(v):
        return g.op("Neg", [dilate(g.op("Neg", [v]))])

    white = g.sub(x, dilate(erode(x)))
    black = g.sub(erode(dilate(x)), x)
    t = g.op("Max", [white, black])
    crowd = _box(g, t, CROWD_BOX)
    base = g.mul(g.sub(g.sub(t, g.mul(crowd, CROWD_WEIGHT)), BASE_MID), BASE_SLOPE)
    return g.op("Concat", [g.sub(x, 0.5), white, black, crowd], axis=1), base


def detector(path):
    """"input" 1 x 1 x H x W grey 0..1 -> "output" the scratch probability."""
    arrays = load(path)
    wts = _Weights(arrays)
    g = Graph("scratch-detector")
    x = g.input("input", image_shape(1))
    f, base = _tophat_features(g, x)
    for _ in range(len(arrays["dilations"]) - 1):
        f = _conv(g, f, wts)
    y = g.op("Sigmoid", [g.add(base, _conv(g, f, wts, relu=False))])
    wts.done()
    g.output(y, "output", image_shape(1))
    return g.model(f"Scratch detector: morphological top-hats corrected by a network of "
                   f"{sum(a.size for k, a in arrays.items() if k[0] in 'wb')} parameters trained by Brisora's "
                   "tools/train/detector.py on Debian's wallpaper photos.")


def filler(path):
    """"input" RGB and "mask" (1 = fill) -> "output" RGB: the smooth pull-push fill, corrected by
    a U-Net that sees the known pixels, the mask and that fill, so texture continues across a
    filled line; the known pixels pass through unchanged."""
    arrays = load(path)
    channels = [int(c) for c in arrays["channels"]]
    wts = _Weights(arrays)
    g = Graph("inpaint-unet")
    x = g.input("input", image_shape(3))
    m = g.op("Where", [g.op("Greater", [g.input("mask", image_shape(1)), g.const(0.5)]),
                       g.const(1.0), g.const(0.0)])
    kept, smooth = classic.pull_push(g, x, m)
    feats = g.op("Concat", [g.sub(kept, g.mul(g.sub(1.0, m), 0.5)), g.sub(m, 0.5), g.sub(smooth, 0.5)], axis=1)
    f = unet_onnx(g, feats, wts, channels)
    fill = g.add(smooth, _conv(g, f, wts, relu=False))
    wts.done()
    y = g.add(g.mul(x, g.sub(1.0, m)), g.mul(g.clip(fill, 0.0, 1.0), m))
    g.output(y, "output", image_shape(3))
    return g.model(f"Inpainting: pull-push fill corrected by a U-Net of "
                   f"{sum(a.size for k, a in arrays.items() if k[0] in 'wb')} parameters trained by Brisora's "
                   "tools/train/filler.py on Debian's wallpaper photos.")


# ---- the same networks in numpy (float64), for the checks the tests compare ONNX Runtime with ----

def _conv_np(x, w, b, d=1):
    """x C x H x W, w O x C x k x k, dilation d, zero padding d x (k // 2)."""
    k = w.shape[-1]
    p = d * (k // 2)
    c, h, wd = x.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    cols = np.stack([xp[:, d * i:d * i + h, d * j:d * j + wd] for i in range(k) for j in range(k)], 1)
    y = np.tensordot(w.reshape(w.shape[0], c, k * k).astype(np.float64), cols, axes=([1, 2], [0, 1]))
    return y + b.astype(np.float64)[:, None, None]


def _unet_np(x, wts, channels):
    relu = lambda v: np.maximum(v, 0.0)  # noqa: E731
    skips = []
    for i, _ in enumerate(channels):
        if i:
            c, h, w = x.shape
            x = x.reshape(c, h // 2, 2, w // 2, 2).max(axis=(2, 4))
        x = relu(_conv_np(relu(_conv_np(x, *wts.next())), *wts.next()))
        skips.append(x)
    for i in range(len(channels) - 2, -1, -1):
        x = np.concatenate([x.repeat(2, 1).repeat(2, 2), skips[i]], 0)
        x = relu(_conv_np(relu(_conv_np(x, *wts.next())), *wts.next()))
    return x


def _tophat_np(x):
    """x 1 x H x W float64 -> (features 4 x H x W, base logit 1 x H x W)."""
    def dilate(v):
        p = np.pad(v, ((0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
        h, w = v.shape[1:]
        return np.max([p[:, i:i + h, j:j + w] for i in range(3) for j in range(3)], axis=0)

    def erode(v):
        return -dilate(-v)

    def box(v, k):
        r = k // 2
        h, w = v.shape[1:]
        c = np.cumsum(np.pad(v, ((0, 0), (r + 1, r), (0, 0))), axis=1)
        n = np.cumsum(np.pad(np.ones((1, h, 1)), ((0, 0), (r + 1, r), (0, 0))), axis=1)
        v = (c[:, k:] - c[:, :-k]) / (n[:, k:] - n[:, :-k])
        c = np.cumsum(np.pad(v, ((0, 0), (0, 0), (r + 1, r))), axis=2)
        n = np.cumsum(np.pad(np.ones((1, 1, w)), ((0, 0), (0, 0), (r + 1, r))), axis=2)
        return (c[:, :, k:] - c[:, :, :-k]) / (n[:, :, k:] - n[:, :, :-k])

    white = x - dilate(erode(x))
    black = erode(dilate(x)) - x
    t = np.maximum(white, black)
    crowd = box(t, CROWD_BOX)
    base = BASE_SLOPE * (t - CROWD_WEIGHT * crowd - BASE_MID)
    return np.concatenate([x - 0.5, white, black, crowd]), base


def detector_numpy(path, grey):
    """grey 1 x H x W -> probability 1 x H x W."""
    arrays = load(path)
    wts = _Weights(arrays)
    f, base = _tophat_np(grey.astype(np.float64))
    for _ in range(len(arrays["dilations"]) - 1):
        f = np.maximum(_conv_np(f, *_dil(wts)), 0.0)
    return 1.0 / (1.0 + np.exp(-(base + _conv_np(f, *_dil(wts)))))


def _dil(wts):
    d = wts.dilation()
    return (*wts.next(), d)


def _pull_push_np(x, m):
    """classic.pull_push in numpy, for sides that halve evenly down the pyramid."""
    known = 1.0 - m
    colour, weight = x * known, known
    levels = []

    def pool(v):
        c, h, w = v.shape
        return v.reshape(c, h // 2, 2, w // 2, 2).mean(axis=(2, 4)) if h > 1 and w > 1 else v

    def up(v, h, w):
        def axis(n_in, n_out):
            pos = np.clip((np.arange(n_out) + 0.5) * n_in / n_out - 0.5, 0, n_in - 1)
            i0 = np.floor(pos).astype(int)
            return i0, np.minimum(i0 + 1, n_in - 1), pos - i0
        y0, y1, ly = axis(v.shape[1], h)
        x0, x1, lx = axis(v.shape[2], w)
        rows = v[:, y0] * (1 - ly)[None, :, None] + v[:, y1] * ly[None, :, None]
        return rows[:, :, x0] * (1 - lx) + rows[:, :, x1] * lx

    def box3(v):
        c, h, w = v.shape
        s = np.pad(v, ((0, 0), (1, 1), (1, 1)))
        n = np.pad(np.ones((1, h, w)), ((0, 0), (1, 1), (1, 1)))
        tot = sum(s[:, i:i + h, j:j + w] for i in range(3) for j in range(3))
        cnt = sum(n[:, i:i + h, j:j + w] for i in range(3) for j in range(3))
        return tot / cnt

    for _ in range(classic.INPAINT_LEVELS):
        levels.append((colour, weight))
        colour, weight = pool(colour), pool(weight)
    fill = colour / np.maximum(weight, 1e-3)
    for colour, weight in reversed(levels):
        own = colour / np.maximum(weight, 1e-3)
        u = up(fill, *colour.shape[1:])
        a = np.clip(weight * 4.0, 0, 1)
        fill = own * a + u * (1 - a)
    kept = x * known
    for _ in range(classic.INPAINT_DIFFUSE):
        fill = kept + box3(fill) * m
    return kept, fill


def filler_numpy(path, rgb, mask):
    """rgb 3 x H x W, mask 1 x H x W (H, W powers of 2) -> the filled picture."""
    arrays = load(path)
    wts = _Weights(arrays)
    x, m = rgb.astype(np.float64), (mask > 0.5).astype(np.float64)
    kept, smooth = _pull_push_np(x, m)
    f = _unet_np(np.concatenate([kept - (1 - m) * 0.5, m - 0.5, smooth - 0.5]), wts,
                 [int(c) for c in arrays["channels"]])
    fill = np.clip(smooth + _conv_np(f, *wts.next()), 0, 1)
    return x * (1 - m) + fill * m

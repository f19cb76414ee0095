"""ONNX graphs of our own small trained networks, from their weight files (.npz) in
tools/train/weights/. The layouts here are the ones tools/train/nets.py trains.

Weight file: arrays "w0", "b0", "w1", "b1", ... (3 x 3 or 1 x 1 convolutions, OIHW, in the order
the layout below walks them) and "channels" (the widths of the U-Net's levels)."""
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

    def done(self):
        if f"w{self.n}" in self.arrays:
            raise ValueError(f"weight file has convolutions left over from w{self.n}")


def _conv(g, x, wts, relu=True):
    w, b = wts.next()
    k = w.shape[-1]
    p = k // 2
    y = g.op("Conv", [x, g.const(w), g.const(b)], kernel_shape=[k, k], pads=[p, p, p, p])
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


def _dilate(g, v):
    return g.op("MaxPool", [v], kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[1, 1])


def _tophats(g, x):
    """White and black morphological top-hats (3 x 3), as tools/train/nets.py computes them."""
    def erode(v):
        return g.op("Neg", [_dilate(g, g.op("Neg", [v]))])

    return g.sub(x, _dilate(g, erode(x))), g.sub(erode(_dilate(g, x)), x)


# A scratch or speck is a thin bright or dark detail, so one of the top-hats answers at it or next
# to it; where neither does (a shading edge, a smooth gradient) the probability is taken down to
# nothing. The network alone was seen to take a hard straight edge for the side of a wide tear.
THIN_GATE = 0.03


def _parameters(arrays):
    return sum(a.size for k, a in arrays.items() if k[0] in "wb")


def detector(path):
    """"input" 1 x 1 x H x W grey 0..1 (H, W multiples of 8) -> "output" the scratch probability:
    a U-Net over the grey and its two top-hats, kept to thin details."""
    arrays = load(path)
    channels = [int(c) for c in arrays["channels"]]
    wts = _Weights(arrays)
    g = Graph("scratch-detector")
    x = g.input("input", image_shape(1))
    white, black = _tophats(g, x)
    f = unet_onnx(g, g.op("Concat", [g.sub(x, 0.5), white, black], axis=1), wts, channels)
    gate = g.clip(g.mul(_dilate(g, g.op("Max", [white, black])), 1.0 / THIN_GATE), 0.0, 1.0)
    y = g.mul(g.op("Sigmoid", [_conv(g, f, wts, relu=False)]), gate)
    wts.done()
    g.output(y, "output", image_shape(1))
    return g.model(f"Scratch detector: a U-Net of {_parameters(arrays)} parameters trained by Brisora's "
                   "tools/train/detector.py on Debian's wallpaper photos with drawn scratches, hairs, specks "
                   "and dust.")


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
    return g.model(f"Inpainting: pull-push fill corrected by a U-Net of {_parameters(arrays)} parameters trained by Brisora's "
                   "tools/train/filler.py on Debian's wallpaper photos.")


# ---- the same networks in numpy (float64), for the checks the tests compare ONNX Runtime with ----

def _conv_np(x, w, b):
    """x C x H x W, w O x C x k x k, zero padding k // 2."""
    k = w.shape[-1]
    p = k // 2
    c, h, wd = x.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    cols = np.stack([xp[:, i:i + h, j:j + wd] for i in range(k) for j in range(k)], 1)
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


def _dilate_np(v):
    p = np.pad(v, ((0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
    h, w = v.shape[1:]
    return np.max([p[:, i:i + h, j:j + w] for i in range(3) for j in range(3)], axis=0)


def _tophats_np(x):
    """x 1 x H x W float64 -> the white and black top-hats, each 1 x H x W."""
    def erode(v):
        return -_dilate_np(-v)

    return x - _dilate_np(erode(x)), erode(_dilate_np(x)) - x


def detector_numpy(path, grey):
    """grey 1 x H x W (H, W multiples of 8) -> probability 1 x H x W."""
    arrays = load(path)
    wts = _Weights(arrays)
    x = grey.astype(np.float64)
    white, black = _tophats_np(x)
    f = _unet_np(np.concatenate([x - 0.5, white, black]), wts, [int(c) for c in arrays["channels"]])
    gate = np.clip(_dilate_np(np.maximum(white, black)) / THIN_GATE, 0.0, 1.0)
    return gate / (1.0 + np.exp(-_conv_np(f, *wts.next())))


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

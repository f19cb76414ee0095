"""ONNX graphs of our own small trained networks, from their weight files (.npz) in
tools/train/weights/. The layouts here are the ones tools/train/nets.py trains.

Weight file: arrays "w0", "b0", "w1", "b1", ... (convolutions, OIHW, in the order the layout below
walks them), "channels" (the widths of the U-Net's levels) and, for the detector, "block" (the
side of the pixel blocks its U-Net works on), "working" (the short side of the pictures it was
trained to see; absent in older files), "shift" (how far the logits' bias was moved after
training, already in it; absent where it was not) and "passes" (how many mirror images of a
picture the program averages the maps of: 1, 2 or 4; absent, 1)."""
import numpy as np
from onnx import helper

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


def _block_width(c, block=16):
    """c rounded up to whole blocks of ONNX Runtime's blocked (NCHWc) layout: 8 or 16 channels."""
    return -(-c // block) * block


def unet_onnx(g, x, wts, channels, width):
    """The U-Net of tools/train/nets.py: two 3 x 3 convolutions per level, max-pool down,
    nearest x2 up with the level's skip concatenated; gives the last level's features. x has
    `width` channels, the next convolution's inputs and then zero ones. Every level is widened
    the same way to _block_width channels (the extra weights and biases 0, so those channels stay
    0): ONNX Runtime then keeps the whole U-Net in its blocked layout instead of converting a
    narrow level back and forth at every layer."""
    def conv(parts, c):
        """Parts (tensor, channels, width) -> the level's (tensor, channels, width)."""
        return g.op("Relu", [_parts_conv(g, parts, wts, width=_block_width(c))]), c, _block_width(c)

    skips = []
    f = (x, wts.arrays[f"w{wts.n}"].shape[1], width)
    for i, c in enumerate(channels):
        if i:
            f = (g.op("MaxPool", [f[0]], kernel_shape=[2, 2], strides=[2, 2]),) + f[1:]
        f = conv([conv([f], c)], c)
        skips.append(f)
    for i in range(len(channels) - 2, -1, -1):
        up = g.op("Resize", [f[0], "", g.const(np.array([1, 1, 2, 2], np.float32))], mode="nearest",
                  coordinate_transformation_mode="asymmetric", nearest_mode="floor")
        # The two halves of the concatenation convolved apart and summed: no concatenated tensor.
        f = conv([conv([(up,) + f[1:], skips[i]], channels[i])], channels[i])
    return f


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
# A detector that sees photos at their own resolution (one naming its working size) meets tears
# and specks too wide for the 3 x 3 top-hats: its gate also opens where top-hats of this side
# answer, which a straight edge still never makes them do.
WIDE_GATE = 23


def _wide_tophats(g, x, k):
    """White and black top-hats over a k x k square, each max-pool split into a row and a column."""
    r = k // 2

    def dilate(v):
        v = g.op("MaxPool", [v], kernel_shape=[1, k], pads=[0, r, 0, r], strides=[1, 1])
        return g.op("MaxPool", [v], kernel_shape=[k, 1], pads=[r, 0, r, 0], strides=[1, 1])

    def erode(v):
        return g.op("Neg", [dilate(g.op("Neg", [v]))])

    return g.sub(x, dilate(erode(x))), g.sub(erode(dilate(x)), x)


def _gate_size(arrays, working):
    """The side of the wide top-hats of the detector's gate, 0 for none: a file that names a
    working size (or is built for one) gets them."""
    return WIDE_GATE if working or "working" in arrays else 0


def _parameters(arrays):
    return sum(a.size for k, a in arrays.items() if k[0] in "wb" and k[1:].isdigit())


def _parts_conv(g, parts, wts, stride=1, width=None):
    """A k x k convolution (stride `stride`, zero padding (k - stride) / 2) over the concatenation
    of the parts, made as one convolution per part and summed: the concatenation is never made.
    A part is (tensor, channels) or (tensor, channels, its width with zero channels after them);
    `width` adds zero output channels."""
    w, b = wts.next()
    k = w.shape[-1]
    p = (k - stride) // 2
    if width:
        w = np.pad(w, ((0, width - w.shape[0]), (0, 0), (0, 0), (0, 0)))
        b = np.pad(b, (0, width - b.shape[0]))
    total, first = None, 0
    for part, n, *wide in parts:
        piece = w[:, first:first + n]
        if wide:
            piece = np.pad(piece, ((0, 0), (0, wide[0] - n), (0, 0), (0, 0)))
        inputs = [part, g.const(np.ascontiguousarray(piece))] + ([g.const(b)] if first == 0 else [])
        y = g.op("Conv", inputs, kernel_shape=[k, k], pads=[p, p, p, p], strides=[stride, stride])
        total = y if total is None else g.add(total, y)
        first += n
    if first != w.shape[1]:
        raise ValueError(f"convolution takes {w.shape[1]} channels, given {first}")
    return total


def _planes_conv(g, planes, wts, stride=1):
    """_parts_conv over single planes: no full-size tensor of all the planes is ever made."""
    return _parts_conv(g, [(plane, 1) for plane in planes], wts, stride)


def _block_unet(g, f, wts, channels):
    """The detector's U-Net from the stem's features: levels at 1, 1/2, 1/4 of them; up a level by
    a 1 x 1 convolution to four times the channels shuffled into 2 x 2 pixels, the skip added."""
    f = _conv(g, f, wts)
    skips = [f]
    for _ in channels[1:]:
        f = g.op("MaxPool", [f], kernel_shape=[2, 2], strides=[2, 2])
        f = _conv(g, _conv(g, f, wts), wts)
        skips.append(f)
    for i in range(len(channels) - 2, -1, -1):
        up = g.op("DepthToSpace", [_conv(g, f, _Shuffled(wts, 2), relu=False)], blocksize=2, mode="DCR")
        f = _conv(g, _conv(g, g.add(up, skips[i]), wts), wts)
    return f


class _Shuffled:
    """The next convolution of `wts` with its outputs reordered from pixel-shuffle order (channel
    c b^2 + i b + j, as PyTorch trains it) to the one ONNX Runtime's DepthToSpace runs fastest
    (mode DCR: channel (i b + j) C + c)."""

    def __init__(self, wts, b):
        self.wts, self.b = wts, b

    def next(self):
        w, bias = self.wts.next()
        n = self.b * self.b
        order = np.arange(w.shape[0]).reshape(-1, n).T.reshape(-1)
        return np.ascontiguousarray(w[order]), np.ascontiguousarray(bias[order])


# The metadata key naming the detector's working short side; the program reads it
# (DETECT_SHORT_KEY of src/engine/restore.h).
DETECT_SHORT_KEY = "working_short_side"


# The metadata key naming how many mirror images of a picture the program runs the detector on
# (DETECT_PASSES_KEY of src/engine/restore.h).
DETECT_PASSES_KEY = "mirror_passes"


def name_working_short(model, short, passes=1):
    """Writes into the model's metadata the short side its pictures are brought to and, beyond
    one, the mirror passes whose maps are averaged."""
    props = {DETECT_SHORT_KEY: str(int(short))} if short else {}
    if passes != 1:
        props[DETECT_PASSES_KEY] = str(int(passes))
    helper.set_model_props(model, props)
    return model


def detector(path, working=None, passes=None):
    """"input" 1 x 1 x H x W grey 0..1 (H, W multiples of 16) -> "output" the scratch probability:
    a U-Net on blocks of b x b pixels (b = the file's "block") over the grey and its two top-hats,
    kept to thin details. The file's "working" (or `working`, to try another) is written into
    the model's metadata, so the program brings photos to that short side; without one it
    keeps its own (256). So are its "passes" (or `passes`) beyond one."""
    arrays = load(path)
    working = working or (int(arrays["working"]) if "working" in arrays else None)
    passes = passes or int(arrays.get("passes", 1))
    channels = [int(c) for c in arrays["channels"]]
    block = int(arrays["block"])
    wts = _Weights(arrays)
    g = Graph("scratch-detector")
    x = g.input("input", image_shape(1))
    white, black = _tophats(g, x)
    f = _block_unet(g, g.op("Relu", [_planes_conv(g, [x, white, black], wts, block)]), wts, channels)
    # The head gives, for every pixel of a block, a logit and the weights of the pixel's own white
    # and black top-hats added to it: three convolutions, each shuffled out to the pixels.
    w, b = wts.next()
    n = block * block
    own, gain_white, gain_black = (
        g.op("DepthToSpace", [g.op("Conv", [f, g.const(np.ascontiguousarray(w[i * n:(i + 1) * n])),
                                            g.const(np.ascontiguousarray(b[i * n:(i + 1) * n]))],
                                   kernel_shape=[1, 1])], blocksize=block, mode="DCR")
        for i in range(3))
    logits = g.add(own, g.add(g.mul(gain_white, white), g.mul(gain_black, black)))
    thin = _dilate(g, g.op("Max", [white, black]))
    wide = _gate_size(arrays, working)
    if wide:
        thin = g.op("Max", [thin, *_wide_tophats(g, x, wide)])
    gate = g.clip(g.mul(thin, 1.0 / THIN_GATE), 0.0, 1.0)
    y = g.mul(g.op("Sigmoid", [logits]), gate)
    wts.done()
    g.output(y, "output", image_shape(1))
    model = g.model(f"Scratch detector: a U-Net of {_parameters(arrays)} parameters trained by Brisora's "
                    "tools/train/detector.py on Debian's wallpaper photos with drawn scratches, hairs, specks "
                    "and dust.")
    return name_working_short(model, working, passes) if working or passes != 1 else model


# The smooth fill the filler corrects: known colour averaged down a pyramid, pushed back up with
# bilinear enlargement, then a few diffusion steps inside the mask.
PULL_PUSH_LEVELS = 8
PULL_PUSH_DIFFUSE = 6


def _pull_push(g, x, m):
    """The known pixels (x where m is 0) and a smooth fill of the whole picture from them."""
    known = g.sub(1.0, m)
    colour, weight = g.mul(x, known), known
    levels = []
    for _ in range(PULL_PUSH_LEVELS):
        levels.append((colour, weight))
        colour = g.op("AveragePool", [colour], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)
        weight = g.op("AveragePool", [weight], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)
    eps = 1e-3
    fill = g.div(colour, g.op("Max", [weight, g.const(eps)]))
    for colour, weight in reversed(levels):
        own = g.div(colour, g.op("Max", [weight, g.const(eps)]))
        sizes = g.op("Shape", [colour])
        up = g.op("Resize", [fill, "", "", sizes], mode="linear",
                  coordinate_transformation_mode="half_pixel")
        a = g.clip(g.mul(weight, 4.0), 0.0, 1.0)
        fill = g.add(g.mul(own, a), g.mul(up, g.sub(1.0, a)))
    kept = g.mul(x, known)
    for _ in range(PULL_PUSH_DIFFUSE):
        fill = g.add(kept, g.mul(g.box(fill, 3), m))
    return kept, fill


# Marks "no known pixel" in the nearest-known search: below every flat index, exact in float32.
_NONE = -2.0 ** 24


def _flat_layout(g, m, margin):
    """The picture's rows laid end to end with `margin` columns between them (the padded row
    length wp = W + margin): a step along any axis whose ray leaves the picture sideways lands in
    that gap instead of the next row. Gives (H, W, wp, n = H wp) as int64 1-vectors."""
    shape = g.op("Shape", [m])
    h, w = g.slice(shape, [2], [3], [0]), g.slice(shape, [3], [4], [0])
    wp = g.op("Add", [w, g.ints([margin])])
    return h, w, wp, g.op("Mul", [h, wp])


def _nearest_known(g, plus, minus, h, wp, n, dy, dx, reach):
    """Along axis (dy, dx): per pixel of the padded layout, the flat index of the nearest known
    pixel ahead (p + k d, k = 0..reach; as minus its index) and behind (p - k d; its index), _NONE
    where there is none, 1 x 2 x H x wp. `plus`/`minus` hold (minus) the flat index at known
    pixels, _NONE elsewhere, 1 x 1 x n (n < 2^24, so indices are exact). A step along the axis is `dist` = dy wp + dx places in the
    flat layout: the sequence [minus, gap of reach * dist, plus, filler] cut into rows of `dist`
    makes every ray a column, and one max-pool down (reach + 1) rows finds both ends: the same
    pixels as tools/train/nets.py nearest_known's jumps. (Measured: one plain max-pool over the
    columns as channels, which ONNX Runtime pools in parallel, runs several times faster than the
    jumps as Pad, Slice and Min, or than dilated pools.)"""
    if dy < 0 or (dy == 0 and dx <= 0):
        raise ValueError(f"axis ({dy}, {dx}) must step forward in the flat layout")
    grid = g.op("Concat", [g.ints([1, 2]), h, wp], axis=0)
    if (dy, dx) == (0, 1):
        # Along the rows: each row is a channel as it is.
        rows = g.op("Concat", [g.ints([1, -1, 1]), wp], axis=0)
        ahead, behind = (g.op("MaxPool", [g.op("Reshape", [v, rows])], kernel_shape=[1, reach + 1], pads=pads)
                         for v, pads in ((minus, [0, 0, 0, reach]), (plus, [0, reach, 0, 0])))
        return g.op("Reshape", [g.op("Concat", [ahead, behind], axis=1), grid]), g.const(1.0)
    dist = g.op("Add", [g.op("Mul", [wp, g.ints([dy])]), g.ints([dx])])
    gap = g.op("Mul", [dist, g.ints([reach])])
    both = g.op("Mul", [n, g.ints([2])])
    filler = g.op("Mod", [g.op("Sub", [dist, g.op("Mod", [both, dist])]), dist])
    padded = g.op("Pad", [plus, g.op("Concat", [g.ints([0, 0]), gap, g.ints([0, 0]), filler], axis=0), g.const(_NONE)])
    rows = g.op("Reshape", [g.op("Concat", [minus, padded], axis=2), g.op("Concat", [g.ints([1, 1, -1]), dist], axis=0)])
    columns = g.op("Transpose", [rows], perm=[0, 3, 1, 2])
    pooled = g.op("Transpose", [g.op("MaxPool", [columns], kernel_shape=[1, reach + 1])], perm=[0, 2, 3, 1])
    ends = g.op("Slice", [g.op("Reshape", [pooled, g.ints([1, 1, -1])]), g.ints([0]), both, g.ints([2])])
    return g.op("Reshape", [ends, grid]), g.op("Cast", [dist], to=1)


def _bridges(g, x, m, axes, jumps):
    """Per axis: the straight bridge across the hole, both ends within reach, how far the ends'
    colours differ and the span (tools/train/nets.py bridges). Where an end is missing the bridge
    is not valid and every feature and weight it gives is multiplied by 0 (its logit by -1e4),
    so its colour and steps may be anything finite: the index is only kept inside the picture."""
    reach = 2 ** jumps - 1
    margin = reach * max(abs(dx) for _, dx in axes)
    h, w, wp, n = _flat_layout(g, m, margin)
    known = g.op("Reshape", [g.op("Pad", [g.sub(1.0, m), g.ints([0, 0, 0, 0, 0, 0, 0, margin])]), g.ints([1, 1, -1])])
    last = g.op("Cast", [g.op("Sub", [g.op("Squeeze", [n]), g.ints(1)])], to=1)
    index = g.op("Reshape", [g.op("Range", [g.const(0.0), g.add(last, 1.0), g.const(1.0)]), g.ints([1, 1, -1])])
    # known is exactly 0 or 1: index or _NONE, -index or _NONE (plain arithmetic runs faster than Where).
    at_known, none = g.mul(index, known), g.mul(g.sub(known, 1.0), -_NONE)
    plus, minus = g.add(none, at_known), g.sub(none, at_known)
    # Each pixel's own flat index, for the pixels of the picture.
    own = g.op("Slice", [g.op("Reshape", [index, g.op("Concat", [g.ints([1, 1]), h, wp], axis=0)]), g.ints([0]), w,
                         g.ints([3])])
    flat = g.op("Reshape", [g.op("Pad", [x, g.ints([0, 0, 0, 0, 0, 0, 0, margin])]), g.ints([1, 3, -1])])
    out = []
    for dy, dx in axes:
        ends, dist = _nearest_known(g, plus, minus, h, wp, n, dy, dx, reach)
        # Channels: the end ahead (-index), the end behind (index); flipped to behind, ahead.
        ends = g.op("Slice", [ends, g.ints([1, 0]), g.op("Concat", [g.ints([-3]), w], axis=0), g.ints([1, 3]),
                              g.ints([-1, 1])])
        at = g.clip(g.mul(ends, g.const(np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1))), 0.0, last)
        steps = g.div(g.op("Abs", [g.sub(at, own)]), dist)
        # The colours behind and ahead, 1 x 3 x 2 x H x W; (v1 d2 + v2 d1) / span.
        v = g.op("Gather", [flat, g.op("Squeeze", [g.op("Cast", [at], to=6), g.ints([0])])], axis=2)
        crossed = g.op("Slice", [steps, g.ints([1]), g.ints([-3]), g.ints([1]), g.ints([-1])])
        span = g.op("Max", [g.reduce_sum(steps, [1]), g.const(1.0)])
        cand = g.div(g.reduce_sum(g.mul(v, g.op("Unsqueeze", [crossed, g.ints([1])])), [2], keepdims=0), span)
        v1, v2 = (g.op("Squeeze", [g.slice(v, [i], [i + 1], [2]), g.ints([2])]) for i in range(2))
        diff = g.reduce_mean(g.op("Abs", [g.sub(v1, v2)]), [1])
        valid = g.op("Cast", [g.op("Greater", [g.op("ReduceMin", [ends], axes=[1], keepdims=1), g.const(_NONE / 2)])], to=1)
        out.append((cand, valid, diff, span))
    return out


def _softmax_channels(g, x):
    """Softmax over the channels. (Measured: ONNX Runtime's Softmax on axis 1 of an NCHW tensor
    takes ~90 ms for nine channels of 512 x 512, the same steps in plain nodes under 2 ms.)"""
    e = g.op("Exp", [g.sub(x, g.op("ReduceMax", [x], axes=[1], keepdims=1))])
    return g.mul(e, g.op("Reciprocal", [g.reduce_sum(e, [1])]))


def filler(path):
    """"input" RGB and "mask" (1 = fill) -> "output" RGB (H, W multiples of 8). Each hole pixel
    gets a per-pixel mix of straight bridges across the hole along eight directions and a smooth
    pull-push fill, weighed by a U-Net that sees the known pixels, the mask and what each bridge
    says, plus the U-Net's correction; so an edge or a stroke continues across a filled line.
    The known pixels pass through unchanged."""
    arrays = load(path)
    channels = [int(c) for c in arrays["channels"]]
    axes = [(int(a), int(b)) for a, b in arrays["axes"]]
    jumps, span_unit, gain = int(arrays["jumps"]), float(arrays["span"]), float(arrays["gain"])
    wts = _Weights(arrays)
    g = Graph("inpaint-bridges")
    x = g.input("input", image_shape(3))
    hole = g.op("Greater", [g.input("mask", image_shape(1)), g.const(0.5)])
    m = g.op("Cast", [hole], to=1)
    kept, smooth = _pull_push(g, x, m)
    br = _bridges(g, x, m, axes, jumps)
    grey = g.reduce_mean(smooth, [1])
    feats = [g.sub(kept, g.mul(g.sub(1.0, m), 0.5)), g.sub(m, 0.5), g.sub(smooth, 0.5)]
    for cand, valid, diff, span in br:
        feats += [g.mul(g.mul(g.sub(g.reduce_mean(cand, [1]), grey), valid), gain),
                  g.sub(g.mul(g.mul(diff, valid), gain), g.sub(1.0, valid)), g.mul(g.mul(span, 1.0 / span_unit), valid)]
    # Zero planes up to a whole block, so the first convolution runs blocked as well.
    planes = 7 + 3 * len(axes)
    wide = _block_width(planes)
    feats = g.op("Concat", feats + [g.mul(m, 0.0)] * (wide - planes), axis=1)
    out = _parts_conv(g, [unet_onnx(g, feats, wts, channels, wide), (feats, planes, wide)], wts)
    wts.done()
    k = len(axes)
    valid = g.op("Concat", [v for _, v, _, _ in br] + [g.add(g.mul(m, 0.0), 1.0)], axis=1)
    logits = g.sub(g.slice(out, [0], [k + 1], [1]), g.mul(g.sub(1.0, valid), 1e4))
    w = _softmax_channels(g, logits)
    fill = g.add(g.mul(smooth, g.slice(w, [k], [k + 1], [1])), g.slice(out, [k + 1], [k + 4], [1]))
    for i, (cand, _, _, _) in enumerate(br):
        fill = g.add(fill, g.mul(cand, g.slice(w, [i], [i + 1], [1])))
    y = g.op("Where", [hole, g.clip(fill, 0.0, 1.0), x])
    g.output(y, "output", image_shape(3))
    return g.model(f"Inpainting: straight bridges across the hole and a pull-push fill, weighed and corrected by "
                   f"a U-Net of {_parameters(arrays)} parameters trained by Brisora's tools/train/filler.py on "
                   "Debian's wallpaper photos with drawn scratches.")



# The colouring network's square input (the catalogue's fixed tile).
COLOUR_TILE = 512


def _colour_settings(arrays):
    return (int(arrays["block"]), np.asarray(arrays["bins"], np.float32), float(arrays["temperature"]),
            float(arrays["gain"]), float(arrays["fade"]))


def colouriser(path):
    """"input" 1 x 1 x 512 x 512 grey 0..1 -> "output" 1 x 2 x 512 x 512, CIELAB a* and b*: a stem
    of stride `block`, a U-Net, and a head scoring colour bins for every block; the bins' mean
    under the file's temperature, times its gain, faded towards neutral where the most likely
    bin's probability is under `fade` (from half of it), enlarged bilinearly to the input's size."""
    arrays = load(path)
    channels = [int(c) for c in arrays["channels"]]
    block, bins, temperature, gain, fade = _colour_settings(arrays)
    wts = _Weights(arrays)
    g = Graph("colouriser")
    x = g.clip(g.input("input", image_shape(1, fixed=COLOUR_TILE)), 0.0, 1.0)
    width = _block_width(channels[0])
    f = g.op("Relu", [_parts_conv(g, [(x, 1)], wts, stride=block, width=width)])
    f = unet_onnx(g, f, wts, channels, width)
    p = g.op("Softmax", [g.mul(_parts_conv(g, [f], wts), 1.0 / temperature)], axis=1)
    ab = g.op("Conv", [p, g.const(bins.T[:, :, None, None].copy())], kernel_shape=[1, 1])
    if fade > 0:
        top = g.op("ReduceMax", [p], axes=[1], keepdims=1)
        ab = g.mul(ab, g.clip(g.mul(g.sub(top, fade / 2), 2.0 * gain / fade), 0.0, gain))
    else:
        ab = g.mul(ab, gain)
    y = g.op("Resize", [ab, "", g.const(np.array([1, 1, block, block], np.float32))], mode="linear",
             coordinate_transformation_mode="half_pixel")
    wts.done()
    g.output(y, "output", image_shape(2, fixed=COLOUR_TILE))
    return g.model(f"Colouring: a U-Net of {_parameters(arrays)} parameters scoring {len(bins)} a*b* bins, trained "
                   "by Brisora's tools/train/colour.py on photographs of Debian packages.")

# ---- the same networks in numpy (float64), for the checks the tests compare ONNX Runtime with ----

def _conv_np(x, w, b, stride=1):
    """x C x H x W, w O x C x k x k, stride `stride`, zero padding (k - stride) / 2 (k // 2 for
    stride 1)."""
    k = w.shape[-1]
    p = (k - stride) // 2
    c, h, wd = x.shape
    xp = np.pad(x, ((0, 0), (p, p), (p, p)))
    ho, wo = h // stride, wd // stride
    cols = np.stack([xp[:, i:i + stride * ho:stride, j:j + stride * wo:stride] for i in range(k) for j in range(k)], 1)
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


def _dilate_np(v, k=3):
    r = k // 2
    p = np.pad(v, ((0, 0), (r, r), (r, r)), constant_values=-np.inf)
    h, w = v.shape[1:]
    return np.max([p[:, i:i + h, j:j + w] for i in range(k) for j in range(k)], axis=0)


def _tophats_np(x, k=3):
    """x 1 x H x W float64 -> the white and black top-hats over a k x k square, each 1 x H x W."""
    def erode(v):
        return -_dilate_np(-v, k)

    return x - _dilate_np(erode(x), k), erode(_dilate_np(x, k)) - x


def _depth_to_space_np(x, b):
    """C b^2 x H x W -> C x H b x W b, channel c b^2 + i b + j to pixel (i, j) of each block
    (ONNX DepthToSpace, mode CRD)."""
    c, h, w = x.shape
    c //= b * b
    return x.reshape(c, b, b, h, w).transpose(0, 3, 1, 4, 2).reshape(c, h * b, w * b)


def detector_numpy(path, grey, working=None):
    """grey 1 x H x W (H, W multiples of 16) -> probability 1 x H x W."""
    arrays = load(path)
    wts = _Weights(arrays)
    block = int(arrays["block"])
    relu = lambda v: np.maximum(v, 0.0)  # noqa: E731
    x = grey.astype(np.float64)
    white, black = _tophats_np(x)
    f = relu(_conv_np(np.concatenate([x, white, black]), *wts.next(), block))
    f = relu(_conv_np(f, *wts.next()))
    skips = [f]
    channels = [int(c) for c in arrays["channels"]]
    for _ in channels[1:]:
        c, h, w = f.shape
        f = f.reshape(c, h // 2, 2, w // 2, 2).max(axis=(2, 4))
        f = relu(_conv_np(relu(_conv_np(f, *wts.next())), *wts.next()))
        skips.append(f)
    for i in range(len(channels) - 2, -1, -1):
        f = _depth_to_space_np(_conv_np(f, *wts.next()), 2) + skips[i]
        f = relu(_conv_np(relu(_conv_np(f, *wts.next())), *wts.next()))
    own, gain_white, gain_black = _depth_to_space_np(_conv_np(f, *wts.next()), block)
    logits = own + gain_white * white[0] + gain_black * black[0]
    thin = _dilate_np(np.maximum(white, black))
    wide = _gate_size(arrays, working)
    if wide:
        thin = np.maximum(thin, np.maximum(*_tophats_np(x, wide)))
    gate = np.clip(thin / THIN_GATE, 0.0, 1.0)
    return gate / (1.0 + np.exp(-logits))


def _pull_push_np(x, m):
    """_pull_push in numpy: x C x H x W, m 1 x H x W."""
    known = 1.0 - m
    colour, weight = x * known, known
    levels = []

    def pool(v):
        """2 x 2 averages; a last odd row or column is averaged on its own (ceil mode)."""
        c, h, w = v.shape
        p = np.pad(v, ((0, 0), (0, h % 2), (0, w % 2)), constant_values=np.nan)
        return np.nanmean(p.reshape(c, (h + 1) // 2, 2, (w + 1) // 2, 2), axis=(2, 4))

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

    for _ in range(PULL_PUSH_LEVELS):
        levels.append((colour, weight))
        colour, weight = pool(colour), pool(weight)
    fill = colour / np.maximum(weight, 1e-3)
    for colour, weight in reversed(levels):
        own = colour / np.maximum(weight, 1e-3)
        u = up(fill, *colour.shape[1:])
        a = np.clip(weight * 4.0, 0, 1)
        fill = own * a + u * (1 - a)
    kept = x * known
    for _ in range(PULL_PUSH_DIFFUSE):
        fill = kept + box3(fill) * m
    return kept, fill


def _shift_np(v, dy, dx):
    c, h, w = v.shape
    p = np.pad(v, ((0, 0), (max(dy, 0), max(-dy, 0)), (max(dx, 0), max(-dx, 0))))
    return p[:, max(-dy, 0):max(-dy, 0) + h, max(-dx, 0):max(-dx, 0) + w]


def _bridges_np(x, m, axes, jumps):
    c, h, w = x.shape
    yy, xx = np.mgrid[0:h, 0:w]
    out = []
    for dy, dx in axes:
        ends = []
        for sy, sx in ((dy, dx), (-dy, -dx)):
            has, d = 1.0 - m, np.zeros_like(m)
            for j in range(jumps):
                s = 2 ** j
                take = (1.0 - has) * _shift_np(has, s * sy, s * sx)
                d = d + take * (_shift_np(d, s * sy, s * sx) + s - d)
                has = has + take
            di = d[0].astype(int)
            ends.append((d, has, x[:, yy - di * sy, xx - di * sx]))
        (d1, h1, v1), (d2, h2, v2) = ends
        span = np.maximum(d1 + d2, 1.0)
        out.append(((v1 * d2 + v2 * d1) / span, h1 * h2, np.abs(v1 - v2).mean(0, keepdims=True), span))
    return out


def filler_numpy(path, rgb, mask):
    """rgb 3 x H x W, mask 1 x H x W (H, W multiples of 8) -> the filled picture."""
    arrays = load(path)
    wts = _Weights(arrays)
    axes = [(int(a), int(b)) for a, b in arrays["axes"]]
    x, m = rgb.astype(np.float64), (mask > 0.5).astype(np.float64)
    gain = float(arrays["gain"])
    kept, smooth = _pull_push_np(x, m)
    br = _bridges_np(x, m, axes, int(arrays["jumps"]))
    grey = smooth.mean(0, keepdims=True)
    feats = [kept - (1 - m) * 0.5, m - 0.5, smooth - 0.5]
    for cand, valid, diff, span in br:
        feats += [(cand.mean(0, keepdims=True) - grey) * valid * gain, diff * valid * gain - (1 - valid),
                  span / float(arrays["span"]) * valid]
    feats = np.concatenate(feats)
    out = _conv_np(np.concatenate([_unet_np(feats, wts, [int(c) for c in arrays["channels"]]), feats]), *wts.next())
    k = len(axes)
    logits = out[:k + 1] - (1 - np.concatenate([v for _, v, _, _ in br] + [np.ones_like(m)])) * 1e4
    e = np.exp(logits - logits.max(0, keepdims=True))
    wgt = e / e.sum(0, keepdims=True)
    fill = smooth * wgt[k:k + 1] + out[k + 1:] + sum(b[0] * wgt[i:i + 1] for i, b in enumerate(br))
    return np.where(m > 0.5, np.clip(fill, 0, 1), x)


def _resize_linear_np(x, s):
    """ONNX Resize, linear, half-pixel centres, by the whole factor s (C x H x W)."""
    def axis(n):
        pos = np.clip((np.arange(n * s) + 0.5) / s - 0.5, 0, n - 1)
        i0 = np.floor(pos).astype(np.int64)
        return i0, np.minimum(i0 + 1, n - 1), pos - i0
    y0, y1, ly = axis(x.shape[1])
    x0, x1, lx = axis(x.shape[2])
    rows = x[:, y0] * (1 - ly)[None, :, None] + x[:, y1] * ly[None, :, None]
    return rows[:, :, x0] * (1 - lx) + rows[:, :, x1] * lx


def colouriser_numpy(path, grey):
    """grey 1 x 512 x 512 -> a*, b* 2 x 512 x 512."""
    arrays = load(path)
    wts = _Weights(arrays)
    block, bins, temperature, gain, fade = _colour_settings(arrays)
    channels = [int(c) for c in arrays["channels"]]
    f = np.maximum(_conv_np(np.clip(grey.astype(np.float64), 0, 1), *wts.next(), block), 0.0)
    z = _conv_np(_unet_np(f, wts, channels), *wts.next()) / temperature
    p = np.exp(z - z.max(0))
    p /= p.sum(0)
    ab = np.tensordot(bins.T.astype(np.float64), p, axes=([1], [0]))
    scale = np.clip((p.max(0) - fade / 2) * 2.0 * gain / fade, 0, gain) if fade > 0 else gain
    return _resize_linear_np(ab * scale, block)

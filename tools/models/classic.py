"""ONNX graphs of classical methods for the kinds that have no trained network here."""
import numpy as np
from onnx import TensorProto

from .graph import Graph, image_shape

# Photo denoiser: non-local means over a 7 x 7 search window with 3 x 3 patches, its filtering
# strength set from the tile's own noise level (a robust quantile estimate), so a clean photo is
# left nearly alone.
NLM_SEARCH = 7
NLM_H = 0.8           # filtering parameter h = NLM_H x sigma (measured best 0.8-1.0)
NLM_SIGMA_MIN = 0.002
NLM_SIGMA_MAX = 0.25


def denoise(tile, dtype=np.float32):
    """"input" 1 x 3 x tile x tile RGB 0..1 -> "output" the same, noise removed."""
    g = Graph("photo-denoise-nlm", dtype)
    x = g.input("input", image_shape(3, fixed=tile))
    # Noise level: a Laplacian-like 3 x 3 residual rejects flat and sloped areas (Immerkaer's
    # operator, norm 6). Its lower quartile of absolute values, / 0.3186 (that quartile of a unit
    # normal), estimates sigma; texture lifts the upper values far more, so neighbouring tiles of
    # one photo get nearly the same strength and a clean photo is barely touched.
    lap = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    r = g.op("Conv", [x, g.const(np.tile(lap, (3, 1, 1, 1)))], group=3, kernel_shape=[3, 3])
    r = g.op("Reshape", [g.op("Abs", [r]), g.ints([-1])])
    n = 3 * (tile - 2) * (tile - 2)
    top = g.op("TopK", [r, g.ints([3 * n // 4])], n_out=2, largest=1, sorted=0)[0]
    quartile = g.op("ReduceMin", [top], keepdims=0)
    sigma = g.clip(g.mul(quartile, 1.0 / (0.3186 * 6.0)), NLM_SIGMA_MIN, NLM_SIGMA_MAX)
    two_s2 = g.mul(g.mul(sigma, sigma), 2.0)
    inv_h2 = g.div(1.0, g.mul(g.mul(sigma, sigma), NLM_H * NLM_H))
    shifts = _shift_stack(g, x, 3, NLM_SEARCH)                      # 1 x 3 x K x H x W
    diff = g.sub(shifts, g.op("Unsqueeze", [x, g.ints([2])]))
    d2 = g.reduce_mean(g.mul(diff, diff), [1], keepdims=0)          # 1 x K x H x W
    d2 = g.box(d2, 3)
    excess = g.op("Relu", [g.sub(d2, two_s2)])
    w = g.op("Exp", [g.op("Neg", [g.mul(excess, inv_h2)])])          # 1 x K x H x W
    wsum = g.reduce_sum(w, [1])                                     # 1 x 1 x H x W
    acc = g.reduce_sum(g.mul(shifts, g.op("Unsqueeze", [w, g.ints([1])])), [2], keepdims=0)
    y = g.clip(g.div(acc, wsum), 0.0, 1.0)
    g.output(y, "output", image_shape(3, fixed=tile))
    return g.model("Non-local means photo denoiser (7x7 search, 3x3 patches, sigma estimated "
                   "from the tile).")


def _shift_stack(g, x, channels, k):
    """1 x C x k*k x H x W: every shift of x within a k x k window, edges mirrored."""
    p = k // 2
    xp = g.op("Pad", [x, g.ints([0, 0, p, p, 0, 0, p, p])], mode="reflect")
    eye = np.zeros((k * k, 1, k, k), np.float32)
    for i in range(k * k):
        eye[i, 0, i // k, i % k] = 1.0
    w = g.const(np.tile(eye, (channels, 1, 1, 1)))
    s = g.op("Conv", [xp, w], group=channels, kernel_shape=[k, k])   # 1 x C*k*k x H x W
    shape = g.op("Concat", [g.ints([1, channels, k * k]),
                            g.slice(g.op("Shape", [x]), [2], [4], [0])], axis=0)
    return g.op("Reshape", [s, shape])


# Colour: no honest classical method guesses colour, so this gives a gentle warm tint (sepia-like,
# strongest in the mid-tones, none in black and white).
TINT_A = 2.5
TINT_B = 10.0


def colorize(tile, dtype=np.float32):
    """"input" 1 x 1 x tile x tile grey -> "output" 1 x 2 x tile x tile CIELAB a, b."""
    g = Graph("colour-warm-tint", dtype)
    x = g.clip(g.input("input", image_shape(1, fixed=tile)), 0.0, 1.0)
    mid = g.mul(g.mul(x, g.sub(1.0, x)), 4.0)
    y = g.op("Concat", [g.mul(mid, TINT_A), g.mul(mid, TINT_B)], axis=1)
    g.output(y, "output", image_shape(2, fixed=tile))
    return g.model("Not a colouring network: a gentle warm tint (a* up to 2.5, b* up to 10, "
                   "strongest in the mid-tones).")


# Video denoiser: each of the four neighbours is aligned to the middle frame by a block motion
# search on grey (every shift within +-12 pixels at a quarter of the size, then +-1 at half size),
# moved by its vector, and averaged in with a weight that drops what still differs by more than two
# noisy views of one picture do, so what moved differently is never blended in. The noise the
# average leaves (the frame's, over the number of views that match) is then taken out by a local
# Wiener filter: where no neighbour matches, that is the middle frame cleaned on its own. The noise
# level given is the most that is removed: the graph measures the frame's own noise and removes no
# more.
NEIGHBOURS = (0, 1, 3, 4)
V_RADIUS = 3          # coarse search at a quarter of the size: +-3 there, +-12 pixels
V_PENALTY = 1.0       # cost of each step of motion, in noise variances of the level
V_OFFSET = 2.0        # an aligned neighbour differs by about 2 variances (two noisy views)
V_SOFT = 1.0
V_WIENER = 3
EST_K = 1.0 / (6.0 * np.sqrt(2.0 / np.pi) * 0.843)  # residual to sigma; 0.843: the quartile of block means
NINE = [(a, b) for a in (-1, 0, 1) for b in (-1, 0, 1)]
EPS = 1e-6


# The numpy reference of the video denoiser, step for step as the graph computes it (the model
# checks compare the two).

def _box(a, k):
    p = k // 2
    pad = [(0, 0)] * (a.ndim - 2) + [(p, p), (p, p)]
    ones = np.pad(np.ones(a.shape[-2:]), p)

    def sums(x):
        c = np.pad(np.cumsum(np.cumsum(x.astype(np.float64), -1), -2), [(0, 0)] * (x.ndim - 2) + [(1, 0), (1, 0)])
        return c[..., k:, k:] - c[..., :-k, k:] - c[..., k:, :-k] + c[..., :-k, :-k]
    return (sums(np.pad(a, pad)) / sums(ones)).astype(np.float32)


def _pool(a, f):
    h, w = a.shape[-2:]
    return a.reshape(a.shape[:-2] + (h // f, f, w // f, f)).mean((-1, -3), dtype=np.float64).astype(np.float32)


def _est_np(x):
    h, w = x.shape[-2:]
    p = np.pad(x, ((0, 0), (1, 1), (1, 1)), mode="reflect").astype(np.float64)
    lap = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float64)
    r = sum(lap[i, j] * p[:, i:i + h:2, j:j + w:2] for i in range(3) for j in range(3))
    b = _pool(np.abs(r).mean(0), 2).ravel()
    return np.float32(np.sort(b)[len(b) // 4] * EST_K)


def _up2_np(v):
    return np.repeat(np.repeat(v, 2, -2), 2, -1)


def _flat_np(vy, vx, h, w):
    return (np.clip(np.arange(h)[None, :, None] + vy, 0, h - 1) * w +
            np.clip(np.arange(w)[None, None, :] + vx, 0, w - 1))


def denoise_video_numpy(x, noise):
    """x: 15 x H x W, noise: 1 x H x W -> 3 x H x W (float32 throughout, as the graph)."""
    x = np.asarray(x, np.float32)
    h, w = x.shape[-2:]
    X = x.reshape(5, 3, h, w)
    told = np.maximum(np.asarray(noise, np.float32)[0], 0)
    mid = X[2]
    nb = list(NEIGHBOURS)
    sc = np.minimum(told, _est_np(mid))
    c2 = sc * sc
    s2m = np.float32(c2.mean(dtype=np.float64) / 3)
    G2 = _pool(X, 2).mean(1, dtype=np.float64).astype(np.float32)                   # 5 x h2 x w2
    G4 = _pool(G2, 2)
    R, K = V_RADIUS, 2 * V_RADIUS + 1
    P = np.pad(G4[nb], ((0, 0), (R, R), (R, R)), mode="edge")
    h4, w4 = G4.shape[-2:]
    S = np.stack([P[:, a:a + h4, b:b + w4] for a in range(K) for b in range(K)], 1)
    pen = np.array([abs(a - R) + abs(b - R) for a in range(K) for b in range(K)], np.float32)
    c = _box((S - G4[2]) ** 2, 3) + pen[None, :, None, None] * (s2m * np.float32(V_PENALTY / 16))
    i = np.argmin(c, 1)
    vy, vx = 2 * _up2_np(i // K - R), 2 * _up2_np(i % K - R)
    # half size: +-1 around it
    h2, w2 = G2.shape[-2:]
    moved = np.take_along_axis(G2[nb].reshape(4, -1), _flat_np(vy, vx, h2, w2).reshape(4, -1), 1)
    moved = np.pad(moved.reshape(4, h2, w2), ((0, 0), (1, 1), (1, 1)), mode="edge")
    vals = np.stack([moved[:, 1 + oy:1 + oy + h2, 1 + ox:1 + ox + w2] for oy, ox in NINE], 1)
    c = _box((vals - G2[2]) ** 2, 3) + np.array([abs(a) + abs(b) for a, b in NINE], np.float32)[None, :, None, None] * (
        s2m * np.float32(V_PENALTY / 4))
    i = np.argmin(c, 1)
    vy = 2 * _up2_np(vy + np.array([a for a, _ in NINE])[i])
    vx = 2 * _up2_np(vx + np.array([b for _, b in NINE])[i])
    f = _flat_np(vy, vx, h, w)                                                       # 4 x H x W
    flat = X[nb].reshape(4, 3, -1)
    A = np.stack([np.take_along_axis(flat[:, ch], f.reshape(4, -1), 1) for ch in range(3)], 1).reshape(4, 3, h, w)
    d = _box(((A - mid) ** 2).mean(1, dtype=np.float64).astype(np.float32), 3)
    wt = np.exp(-np.maximum(d - V_OFFSET * c2, 0) / (V_SOFT * V_SOFT * c2 + EPS))          # 4 x H x W
    n = 1 + wt.sum(0)
    T = (mid + (wt[:, None] * A).sum(0)) / n
    nv = c2 / n
    m = _box(T, V_WIENER)
    v = _box(T * T, V_WIENER) - m * m
    vs = np.maximum(v - nv, 0)
    return (m + vs / (vs + nv + EPS) * (T - m)).astype(np.float32)


class _F:
    """Constants for the index arithmetic, 32-bit in a graph of any precision (pixel indices are
    exact below 2**24; 16 bits would not hold them)."""

    def __init__(self, g):
        self.g = g

    def c(self, v):
        return self.g.const(np.asarray(v, np.float32), dtype=np.float32)


def _est(g, x):
    """sigma of the noise of x (1 x 3 x H x W): Immerkaer's residual, its channel mean of absolute
    values over 4 x 4 blocks, their lower quartile (texture lifts the upper blocks)."""
    lap = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    xp = g.op("Pad", [x, g.ints([0, 0, 1, 1, 0, 0, 1, 1])], mode="reflect")
    # Every other row and column is plenty for a quantile, at a quarter of the work.
    r = g.op("Abs", [g.op("Conv", [xp, g.const(np.tile(lap, (3, 1, 1, 1)))], group=3, kernel_shape=[3, 3],
                          strides=[2, 2])])
    b = g.op("Reshape", [_pool3(g, r, 2), g.ints([-1])])
    k = g.op("Add", [g.op("Div", [g.op("Shape", [b]), g.ints([4])]), g.ints([1])])
    low = g.op("TopK", [b, k], n_out=2, largest=0, sorted=0)[0]
    return g.mul(g.op("ReduceMax", [low], keepdims=1), float(EST_K))


def _pool3(g, x, k, pad=False):
    """Mean over the channels and k x k pixels of N x 3 x h x w in one pool (N x 1 x h/k x w/k), or
    with pad, over the channels and a k x k window around each pixel, cut at the edges."""
    five = g.op("Unsqueeze", [x, g.ints([1])])
    if pad:
        p = k // 2
        y = g.op("AveragePool", [five], kernel_shape=[3, k, k], pads=[0, p, p, 0, p, p], count_include_pad=0)
    else:
        y = g.op("AveragePool", [five], kernel_shape=[3, k, k], strides=[3, k, k])
    return g.op("Squeeze", [y, g.ints([1])])


def _up2(g, v):
    """N x C x h x w -> N x C x 2h x 2w, each value repeated 2 x 2."""
    return g.op("Resize", [v, "", g.const(np.array([1, 1, 2, 2], np.float32), dtype=np.float32)],
                mode="nearest", nearest_mode="floor", coordinate_transformation_mode="asymmetric")


def _flat(g, v, size):
    """Flat index (float) of each pixel moved by v (N x 2 x h x w, dy and dx), held inside h x w."""
    f = _F(g)
    hw = g.op("Cast", [size], to=TensorProto.FLOAT)
    h, w = g.slice(hw, [0], [1], [0]), g.slice(hw, [1], [2], [0])
    ys = g.op("Reshape", [g.op("Range", [f.c(0.0), g.op("Squeeze", [h]), f.c(1.0)]), g.ints([1, 1, -1, 1])])
    xs = g.op("Reshape", [g.op("Range", [f.c(0.0), g.op("Squeeze", [w]), f.c(1.0)]), g.ints([1, 1, 1, -1])])
    vy, vx = g.slice(v, [0], [1], [1]), g.slice(v, [1], [2], [1])
    yy = g.op("Min", [g.op("Relu", [g.op("Add", [ys, vy])]), g.op("Sub", [h, f.c([1.0])])])
    xx = g.op("Min", [g.op("Relu", [g.op("Add", [xs, vx])]), g.op("Sub", [w, f.c([1.0])])])
    return g.op("Add", [g.op("Mul", [yy, w]), xx]), h, w


def _warp(g, img, v, size):
    """img (N x C x h x w) read at each pixel moved by v (N x 2 x h x w, dy and dx, whole pixels),
    positions beyond the edges held at the nearest edge pixel."""
    f = _F(g)
    hw = g.op("Cast", [size], to=TensorProto.FLOAT)
    h, w = g.slice(hw, [0], [1], [0]), g.slice(hw, [1], [2], [0])
    ys = g.op("Reshape", [g.op("Range", [f.c(0.0), g.op("Squeeze", [h]), f.c(1.0)]), g.ints([1, 1, -1, 1])])
    xs = g.op("Reshape", [g.op("Range", [f.c(0.0), g.op("Squeeze", [w]), f.c(1.0)]), g.ints([1, 1, 1, -1])])
    # GridSample's corners-aligned coordinates: -1 is the first pixel, 1 the last.
    to_grid = lambda pos, n: g.op("Sub", [g.op("Mul", [pos, g.op("Div", [f.c([2.0]), g.op(  # noqa: E731
        "Max", [g.op("Sub", [n, f.c([1.0])]), f.c([1.0])])])]), f.c([1.0])])
    gx = to_grid(g.op("Add", [xs, g.slice(v, [1], [2], [1])]), w)
    gy = to_grid(g.op("Add", [ys, g.slice(v, [0], [1], [1])]), h)
    grid = g.op("Transpose", [g.op("Concat", [gx, gy], axis=1)], perm=[0, 2, 3, 1])
    if g.dtype == np.float16:
        img = g.op("Cast", [img], to=TensorProto.FLOAT)
    out = g.op("GridSample", [img, grid], mode="nearest", padding_mode="border", align_corners=1)
    if g.dtype == np.float16:
        out = g.op("Cast", [out], to=TensorProto.FLOAT16)
    return out


def denoise_video(dtype=np.float32):
    """"input" 1 x 15 x H x W (five RGB frames), "noise" 1 x 1 x H x W -> middle frame cleaned."""
    g = Graph("video-aligned-average", dtype)
    f = _F(g)
    x = g.input("input", [1, 15, "height", "width"])
    told = g.op("Relu", [g.input("noise", image_shape(1))])
    size = g.slice(g.op("Shape", [x]), [2], [4], [0])
    X = g.op("Reshape", [x, g.op("Concat", [g.ints([5, 3]), size], axis=0)])            # 5 x 3 x H x W
    nb = g.ints(list(NEIGHBOURS))
    mid = g.slice(X, [2], [3], [0])
    sc = g.op("Min", [told, _est(g, mid)])
    c2 = g.mul(sc, sc)
    s2m = g.mul(g.op("ReduceMean", [c2], keepdims=0), 1.0 / 3.0)
    pool2 = lambda v: g.op("AveragePool", [v], kernel_shape=[2, 2], strides=[2, 2])  # noqa: E731
    G2 = _pool3(g, X, 2)                                                                # 5 x 1 x h2 x w2
    G4 = pool2(G2)
    # Coarse: every shift within +-R at a quarter of the size.
    R, K = V_RADIUS, 2 * V_RADIUS + 1
    gn4 = g.op("Pad", [g.op("Gather", [G4, nb], axis=0), g.ints([0, 0, R, R, 0, 0, R, R])], mode="edge")
    eye = np.zeros((K * K, 1, K, K), np.float32)
    for i in range(K * K):
        eye[i, 0, i // K, i % K] = 1.0
    diff = g.sub(g.op("Conv", [gn4, g.const(eye)], kernel_shape=[K, K]), g.slice(G4, [2], [3], [0]))
    pen = np.array([abs(a - R) + abs(b - R) for a in range(K) for b in range(K)]).reshape(1, K * K, 1, 1)
    c = g.add(g.box(g.mul(diff, diff), 3), g.mul(g.const(pen), g.mul(s2m, V_PENALTY / 16)))
    i = g.op("ArgMin", [c], axis=1, keepdims=1)
    table = np.array([[a - R, b - R] for a in range(K) for b in range(K)], np.float32) * 2
    v = g.op("Transpose", [g.op("Squeeze", [g.op("Gather", [f.c(table), i], axis=0), g.ints([1])])],
             perm=[0, 3, 1, 2])                                                           # 4 x 2 x h4 x w4
    v = _up2(g, v)
    # Half size: +-1 around it.
    size2 = g.slice(g.op("Shape", [G2]), [2], [4], [0])
    f0, h2, w2 = _flat(g, v, size2)
    planes = g.op("Mul", [f.c(np.arange(4, dtype=np.float32).reshape(4, 1, 1, 1)), g.op("Mul", [h2, w2])])
    moved = g.op("Gather", [g.op("Reshape", [g.op("Gather", [G2, nb], axis=0), g.ints([-1])]),
                            g.op("Cast", [g.op("Add", [f0, planes])], to=TensorProto.INT64)], axis=0)
    moved = g.op("Pad", [moved, g.ints([0, 0, 1, 1, 0, 0, 1, 1])], mode="edge")
    end = g.op("Add", [size2, g.ints([1, 1])])
    vals = g.op("Concat", [g.op("Slice", [moved, g.ints([1 + a, 1 + b]), g.op("Add", [end, g.ints([a, b])]),
                                          g.ints([2, 3])]) for a, b in NINE], axis=1)    # 4 x 9 x h2 x w2
    nine = np.array(NINE, np.float32)
    diff = g.sub(vals, g.slice(G2, [2], [3], [0]))
    cpen = np.array([abs(a) + abs(b) for a, b in NINE]).reshape(1, 9, 1, 1)
    c = g.add(g.box(g.mul(diff, diff), 3), g.mul(g.const(cpen), g.mul(s2m, V_PENALTY / 4)))
    i = g.op("ArgMin", [c], axis=1, keepdims=1)
    step = g.op("Transpose", [g.op("Squeeze", [g.op("Gather", [f.c(nine), i], axis=0), g.ints([1])])],
                perm=[0, 3, 1, 2])
    v = _up2(g, g.op("Mul", [g.op("Add", [v, step]), f.c(2.0)]))                          # 4 x 2 x H x W
    # Full size: each neighbour moved by its vector.
    A = _warp(g, g.op("Gather", [X, nb], axis=0), v, size)                               # 4 x 3 x H x W
    diff = g.sub(A, mid)
    d = _pool3(g, g.mul(diff, diff), 3, pad=True)
    wt = g.op("Exp", [g.op("Neg", [g.div(g.op("Relu", [g.sub(d, g.mul(c2, V_OFFSET))]),
                                          g.add(g.mul(c2, V_SOFT * V_SOFT), EPS))])])       # 4 x 1 x H x W
    # The views that match averaged, then the noise they leave (the frame's over their count)
    # taken out by a local Wiener filter: where no neighbour matches, the middle frame cleaned alone.
    n = g.add(g.reduce_sum(wt, [0]), 1.0)
    t = g.div(g.add(mid, g.reduce_sum(g.mul(wt, A), [0])), n)
    nv = g.div(c2, n)
    m = g.box(t, V_WIENER)
    var = g.sub(g.box(g.mul(t, t), V_WIENER), g.mul(m, m))
    vs = g.op("Relu", [g.sub(var, nv)])
    g.output(g.add(m, g.mul(g.div(vs, g.add(g.add(vs, nv), EPS)), g.sub(t, m))), "output", image_shape(3))
    return g.model("Video denoiser: each of the four neighbours aligned to the middle frame (block "
                   "motion search at a quarter of the size, refined at half) and averaged in where it "
                   "matches, then a local Wiener filter for the noise the average leaves.")

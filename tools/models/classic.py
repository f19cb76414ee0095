"""ONNX graphs of classical methods for the kinds that have no trained network here."""
import numpy as np
from onnx import TensorProto

from .graph import OWN_DOMAIN, Graph, image_shape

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
# search on grey (every shift within +-12 pixels at a quarter of the size, then +-1 at half size and
# +-1 at full size for each 4 x 4 block), moved by its vectors, and averaged in with a weight that
# drops what still differs by more than two noisy views of one picture do, so what moved differently
# is never blended in. The noise the average leaves (the frame's, over the number of views that
# match) is then taken out by a local Wiener filter: where no neighbour matches, that is the middle
# frame cleaned on its own. The noise level given is the most that is removed: the graph measures
# the frame's own noise and removes no more. The search and the aligned average are operators of
# our own (src/engine/session_ops.cpp): in the runtime's own operators they took a convolution over
# every shift, a GridSample over a grid built at full size and a dozen passes over four moved copies.
NEIGHBOURS = (0, 1, 3, 4)
# The search, coarse to fine: (size reduction, radius, cell, margin): every shift within +-3 at a
# quarter of the size (+-12 pixels), then +-1 at half and at full size, each level's vectors serving
# cells of that many pixels, matched over the cell widened by the margin on each side.
V_LEVELS = ((4, 3, 2, 1), (2, 1, 2, 1), (1, 1, 4, 1))
V_CELL = V_LEVELS[-1][2]
V_PENALTY = 1.0       # cost of each step of motion, in noise variances of the level
V_OFFSET = 2.0        # an aligned neighbour differs by about 2 variances (two noisy views)
V_SOFT = 1.0
V_WIENER = 3
EST_K = 1.0 / (6.0 * np.sqrt(2.0 / np.pi) * 0.843)  # residual to sigma; 0.843: the quartile of block means
# Aligned neighbour to sigma: the lower quartile of 4 x 4 block means of the squared difference
# (2 sigma^2, 48 samples for three channels) lies at about 0.865 of their mean.
EST_T = 1.0 / np.sqrt(2.0 * 0.865)
# Noise differs alike in every block: the lower quartile is 0.84 of the median (a grain spread over a
# few pixels: 0.66-0.75); a neighbour of another picture (a cut) differs widely: 0.2-0.55.
EST_SPREAD = 0.6
EST_NONE = 1e4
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


def _est_np(x, stride=2):
    h, w = x.shape[-2:]
    p = np.pad(x, ((0, 0), (1, 1), (1, 1)), mode="reflect").astype(np.float64)
    lap = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float64)
    r = sum(lap[i, j] * p[:, i:i + h:stride, j:j + w:stride] for i in range(3) for j in range(3))
    b = _pool(np.abs(r).mean(0), 2).ravel()
    return np.float32(np.sort(b)[len(b) // 4] * EST_K)


def block_search_numpy(ref, others, guess, penalty, radius, cell, margin, scale):
    """The BlockSearch operator: ref h x w, others N x h x w, guess N x 2 x gh x gw -> N x 2 x
    ceil(h / cell) x ceil(w / cell), the costs summed in floats in the operator's order."""
    h, w = ref.shape
    n, gh, gw = guess.shape[0], guess.shape[2], guess.shape[3]
    rows, cols = -(-h // cell), -(-w // cell)
    g = np.rint(guess[:, :, (np.arange(rows) * gh) // rows][:, :, :, (np.arange(cols) * gw) // cols]).astype(np.int64)
    by, bx = g[:, 0] * scale, g[:, 1] * scale                                           # N x rows x cols
    iy, jx = np.arange(rows)[:, None], np.arange(cols)[None, :]
    ref, others = ref.astype(np.float32), others.astype(np.float32)
    best = np.full((n, rows, cols), np.inf, np.float32)
    step = np.zeros((2, n, rows, cols), np.int64)
    area = ((np.minimum((iy + 1) * cell + margin, h) - np.maximum(iy * cell - margin, 0)) *
            (np.minimum((jx + 1) * cell + margin, w) - np.maximum(jx * cell - margin, 0))).astype(np.float32)
    planes = np.arange(n)[:, None, None]
    for a in range(-radius, radius + 1):
        for b in range(-radius, radius + 1):
            total = np.zeros((n, rows, cols), np.float32)
            for dy in range(-margin, cell + margin):
                y = iy * cell + dy
                for dx in range(-margin, cell + margin):
                    x = jx * cell + dx
                    inside = (y >= 0) & (y < h) & (x >= 0) & (x < w)
                    yc, xc = np.clip(y, 0, h - 1), np.clip(x, 0, w - 1)
                    d = ref[yc, xc] - others[planes, np.clip(yc + by + a, 0, h - 1), np.clip(xc + bx + b, 0, w - 1)]
                    total += np.where(inside, d * d, np.float32(0))
            cost = total / area + np.float32(penalty) * np.float32(abs(a) + abs(b))
            better = cost < best
            best = np.where(better, cost, best)
            step[0][better], step[1][better] = a, b
    return np.stack([by + step[0], bx + step[1]], 1).astype(np.float32)


def _moved_numpy(frames, vectors, cell):
    """The frames but the middle, each read at the vectors of its cells, held inside."""
    f, c, h, w = frames.shape
    vh, vw = vectors.shape[-2:]
    v = np.rint(vectors[:, :, np.minimum(np.arange(h) // cell, vh - 1)][:, :, :, np.minimum(np.arange(w) // cell, vw - 1)])
    v = v.astype(np.int64)
    ys = np.clip(np.arange(h)[None, :, None] + v[:, 0], 0, h - 1)
    xs = np.clip(np.arange(w)[None, None, :] + v[:, 1], 0, w - 1)
    others = frames[[k for k in range(f) if k != f // 2]]
    return others[np.arange(f - 1)[:, None, None, None], np.arange(c)[None, :, None, None], ys[:, None], xs[:, None]]


def moved_difference_numpy(frames, vectors, cell):
    """The MovedDifference operator: (F - 1) x H x W, summed over the channels in order, in floats."""
    d = _moved_numpy(frames, vectors, cell) - frames[frames.shape[0] // 2]
    acc = np.zeros(d[:, 0].shape, np.float32)
    for k in range(d.shape[1]):
        acc += d[:, k] * d[:, k]
    return acc / np.float32(d.shape[1])


def aligned_mean_numpy(frames, vectors, differences, variance, cell, offset, soft):
    """The AlignedMean operator: frames F x C x H x W, vectors (F - 1) x 2 x vh x vw, differences
    (F - 1) x H x W, variance H x W -> (mean C x H x W, count H x W)."""
    A = _moved_numpy(frames, vectors, cell)
    wt = np.exp(-np.maximum(_box(differences, 3) - np.float32(offset) * variance, 0) /
                (np.float32(soft * soft) * variance + np.float32(EPS)))
    n = 1 + wt.sum(0)
    return (frames[frames.shape[0] // 2] + (wt[:, None] * A).sum(0)) / n, n


def denoise_video_numpy(x, noise):
    """x: 15 x H x W, noise: 1 x H x W -> 3 x H x W (float32 throughout, as the graph)."""
    x = np.asarray(x, np.float32)
    h, w = x.shape[-2:]
    X = x.reshape(5, 3, h, w)
    told = np.maximum(np.asarray(noise, np.float32)[0], 0)
    mid = X[2]
    nb = list(NEIGHBOURS)
    spatial = _est_np(mid)
    coarse = np.float32(2.0) * _est_np(_pool(mid, 2), 1)
    s2m = np.float32(np.minimum(told, spatial) ** 2).mean(dtype=np.float64) / 3
    s2m = np.float32(s2m)
    G = {1: X.mean(1, dtype=np.float64).astype(np.float32)}                              # 5 x H x W
    G[2] = _pool(G[1], 2)
    G[4] = _pool(G[2], 2)
    v, before = np.zeros((4, 2, 1, 1), np.float32), V_LEVELS[0][0]
    for size, radius, cell, margin in V_LEVELS:
        v = block_search_numpy(G[size][2], G[size][nb], v, s2m * np.float32(V_PENALTY / (size * size)), radius, cell,
                               margin, before // size)
        before = size
    e = moved_difference_numpy(X, v, V_CELL)
    b = np.sort(_pool(e, 4).reshape(4, -1), 1)
    low, mid_q = b[:, b.shape[1] // 4], b[:, b.shape[1] // 2]
    low = np.where(low >= np.float32(EST_SPREAD) * mid_q, low, np.float32(EST_NONE)).min()
    temporal = np.float32(np.sqrt(low if low < EST_NONE else np.float32(0)) * EST_T)
    sc = np.minimum(told, np.maximum(spatial, np.minimum(coarse, temporal)))
    c2 = sc * sc
    T, n = aligned_mean_numpy(X, v, e, c2, V_CELL, V_OFFSET, V_SOFT)
    nv = c2 / n
    m = _box(T, V_WIENER)
    v = _box(T * T, V_WIENER) - m * m
    vs = np.maximum(v - nv, 0)
    return (m + vs / (vs + nv + EPS) * (T - m)).astype(np.float32)


def _est(g, x, stride=2):
    """sigma of the noise of x (1 x 3 x H x W): Immerkaer's residual, its channel mean of absolute
    values over 2 x 2 blocks of every `stride`-th pixel, their lower quartile (texture lifts the
    upper blocks)."""
    lap = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    xp = g.op("Pad", [x, g.ints([0, 0, 1, 1, 0, 0, 1, 1])], mode="reflect")
    # Every other row and column is plenty for a quantile of a whole frame, at a quarter of the work.
    r = g.op("Abs", [g.op("Conv", [xp, g.const(np.tile(lap, (3, 1, 1, 1)))], group=3, kernel_shape=[3, 3],
                          strides=[stride, stride])])
    return g.mul(_lower_quartile(g, g.op("Reshape", [_pool3(g, r, 2), g.ints([1, -1])])), float(EST_K))


def _lower_quartile(g, b):
    """N x M -> N x 1: the lower quartile of each row (the smallest quarter's largest)."""
    k = g.op("Add", [g.op("Div", [g.slice(g.op("Shape", [b]), [1], [2], [0]), g.ints([4])]), g.ints([1])])
    low = g.op("TopK", [b, k], n_out=2, largest=0, sorted=0, axis=1)[0]
    return g.op("ReduceMax", [low], axes=[1], keepdims=1)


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


def _own(g, op, inputs, n_out=1, **attrs):
    """One of our own operators, which take and give 32-bit floats whatever the graph's precision."""
    if g.dtype == np.float16:
        inputs = [g.op("Cast", [v], to=TensorProto.FLOAT) for v in inputs]
    outs = g.op(op, inputs, n_out=n_out, domain=OWN_DOMAIN, **attrs)
    outs = [outs] if n_out == 1 else outs
    if g.dtype == np.float16:
        outs = [g.op("Cast", [o], to=TensorProto.FLOAT16) for o in outs]
    return outs[0] if n_out == 1 else outs


def denoise_video(dtype=np.float32):
    """"input" 1 x 15 x H x W (five RGB frames), "noise" 1 x 1 x H x W -> middle frame cleaned."""
    g = Graph("video-aligned-average", dtype)
    x = g.input("input", [1, 15, "height", "width"])
    told = g.op("Relu", [g.input("noise", image_shape(1))])
    size = g.slice(g.op("Shape", [x]), [2], [4], [0])
    X = g.op("Reshape", [x, g.op("Concat", [g.ints([5, 3]), size], axis=0)])            # 5 x 3 x H x W
    nb = g.ints(list(NEIGHBOURS))
    mid = g.slice(X, [2], [3], [0])
    # The frame's own noise, in three views: Immerkaer's residual (white noise), the same at half
    # the size, where a grain spread over a few pixels shows as well (texture lifts it too), and the
    # aligned neighbours' differences from the middle (below). Over the coarse view only what the
    # neighbours confirm counts, so neither texture nor a cut is taken for noise.
    spatial = _est(g, mid)
    coarse = g.mul(_est(g, g.op("AveragePool", [mid], kernel_shape=[2, 2], strides=[2, 2]), 1), 2.0)
    first = g.op("Min", [told, spatial])
    s2m = g.mul(g.op("ReduceMean", [g.mul(first, first)], keepdims=0), 1.0 / 3.0)
    pool2 = lambda v: g.op("AveragePool", [v], kernel_shape=[2, 2], strides=[2, 2])  # noqa: E731
    G = {1: g.reduce_mean(X, [1])}                                                       # 5 x 1 x H x W
    G[2] = pool2(G[1])
    G[4] = pool2(G[2])
    v, before = g.const(np.zeros((4, 2, 1, 1))), V_LEVELS[0][0]
    for size, radius, cell, margin in V_LEVELS:
        v = _own(g, "BlockSearch", [g.slice(G[size], [2], [3], [0]), g.op("Gather", [G[size], nb], axis=0), v,
                                    g.mul(s2m, V_PENALTY / (size * size))],
                 radius=radius, cell=cell, margin=margin, scale=before // size)
        before = size
    # Each neighbour moved by its vectors and averaged in where it matches; then the noise the views
    # leave (the frame's over their count) taken out by a local Wiener filter: where no neighbour
    # matches, the middle frame cleaned alone.
    e = _own(g, "MovedDifference", [X, v], cell=V_CELL)                                  # 4 x 1 x H x W
    # Each neighbour's 4 x 4 block differences: their lower quartile is the noise where they are
    # alike; where they differ widely (a cut), the neighbour says nothing.
    blocks = g.op("Reshape", [g.op("AveragePool", [e], kernel_shape=[4, 4], strides=[4, 4]), g.ints([4, -1])])
    count = g.slice(g.op("Shape", [blocks]), [1], [2], [0])
    low_half = g.op("TopK", [blocks, g.op("Add", [g.op("Div", [count, g.ints([2])]), g.ints([1])])], n_out=2,
                    largest=0, sorted=1, axis=1)[0]
    low = g.op("Gather", [low_half, g.op("Div", [count, g.ints([4])])], axis=1)               # 4 x 1
    median = g.op("Slice", [low_half, g.ints([-1]), g.ints([2 ** 62]), g.ints([1])])
    alike = g.op("GreaterOrEqual", [low, g.mul(median, EST_SPREAD)])
    low = g.op("ReduceMin", [g.op("Where", [alike, low, g.const(EST_NONE)])], keepdims=0)
    low = g.op("Where", [g.op("Less", [low, g.const(EST_NONE)]), low, g.const(0.0)])
    temporal = g.mul(g.op("Sqrt", [low]), float(EST_T))
    sc = g.op("Min", [told, g.op("Max", [spatial, g.op("Min", [coarse, temporal])])])
    c2 = g.mul(sc, sc)
    t, n = _own(g, "AlignedMean", [X, v, e, c2], n_out=2, cell=V_CELL, offset=V_OFFSET, soft=V_SOFT)
    nv = g.div(c2, n)
    m = g.box(t, V_WIENER)
    var = g.sub(g.box(g.mul(t, t), V_WIENER), g.mul(m, m))
    vs = g.op("Relu", [g.sub(var, nv)])
    g.output(g.add(m, g.mul(g.div(vs, g.add(g.add(vs, nv), EPS)), g.sub(t, m))), "output", image_shape(3))
    return g.model("Video denoiser: each of the four neighbours aligned to the middle frame (block "
                   "motion search at a quarter of the size, refined at half and full size) and "
                   "averaged in where it matches, then a local Wiener filter for the noise the "
                   "average leaves.")

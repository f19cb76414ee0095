"""ONNX graphs of classical methods for the kinds that have no trained network here."""
import numpy as np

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


# Video denoiser: the middle of five frames averaged with its neighbours where they match it,
# each neighbour weighted by how its local difference compares with the noise level given.
VIDEO_BOX = 5
VIDEO_NOISE_DIFF = 1.2   # expected mean |difference| of two noisy views, in noise units
VIDEO_SOFTNESS = 0.5


def denoise_video(dtype=np.float32):
    """"input" 1 x 15 x H x W (five RGB frames), "noise" 1 x 1 x H x W -> middle frame cleaned."""
    g = Graph("video-temporal-average", dtype)
    x = g.input("input", [1, 15, "height", "width"])
    noise = g.op("Relu", [g.input("noise", image_shape(1))])
    frames = [g.slice(x, [3 * k], [3 * k + 3], [1]) for k in range(5)]
    mid = frames[2]
    # The mean absolute difference of a neighbour that shows the same picture is about 1.13 x
    # noise (two noisy samples); only the excess over that counts as change. A neighbour that
    # changed (motion, a cut) gets weight 0, and noise 0 leaves the middle frame as it is.
    scale = g.add(g.mul(noise, VIDEO_SOFTNESS), 1e-3)
    acc, wsum = mid, None
    for k in (0, 1, 3, 4):
        d = g.box(g.reduce_mean(g.op("Abs", [g.sub(frames[k], mid)]), [1]), VIDEO_BOX)
        excess = g.op("Relu", [g.sub(d, g.mul(noise, VIDEO_NOISE_DIFF))])
        r = g.clip(g.div(excess, scale), 0.0, 8.0)
        w = g.op("Exp", [g.op("Neg", [g.mul(r, r)])])
        acc = g.add(acc, g.mul(frames[k], w))
        wsum = w if wsum is None else g.add(wsum, w)
    y = g.div(acc, g.add(wsum, 1.0))
    g.output(y, "output", image_shape(3))
    return g.model("Video denoiser: five-frame temporal average steered by the noise level.")

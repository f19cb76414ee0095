"""8-bit copies of the enlargers: activation ranges measured on photos, and the QDQ graph.

Every convolution but those the ranges file keeps float gets QuantizeLinear/DequantizeLinear on
its input (unsigned 8-bit with a zero point, the range measured by running the float network on
photos), its weights (signed, symmetric, one scale per output channel) and its output, so ONNX
Runtime's processor provider fuses the group into one 8-bit convolution. The weights use the full
eight bits (-127..127): the files are meant for processors with VNNI, whose 8-bit multiply-add sums
into 32 bits. Without VNNI the runtime sums two products into 16 bits, which such weights can
saturate, so there the copies are only for measuring. Biases become 32-bit integers at the input
scale times the weight scale.
"""
import json

import numpy as np

WEIGHT_LEVELS = 127
# The share of an activation's values, pooled over the calibration pictures, left outside its range
# at either end: the rare extremes would otherwise stretch the steps of every other value (chosen
# on training crops: 1e-5 and 1e-3 gave 1.1 and 2.2 dB less against the float network than 1e-4).
TAIL = 1e-4


def conv_layers(net):
    return [layer for layer in net.layers if layer.kind == "Convolution"]


def ranges(samples, picture_inputs=()):
    """The range of each quantised value from values sampled on the calibration pictures: the TAIL
    quantiles of all pictures' values pooled, widened to hold zero (a zero padding must be exact).
    The convolutions in `picture_inputs` read the picture itself, whose range is 0..1 by contract:
    exactly 256 levels, so an 8-bit photo passes unchanged."""
    out = {}
    for name, kinds in samples.items():
        out[name] = {}
        for kind, values in kinds.items():
            lo, hi = np.quantile(np.asarray(values, np.float64), [TAIL, 1.0 - TAIL])
            out[name][kind] = [min(float(lo), 0.0), max(float(hi), 0.0)]
        if name in picture_inputs:
            out[name]["input"] = [0.0, 1.0]
    return out


def save_ranges(path, network, command, photos, table, keep_float=()):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"network": network, "command": command, "photos": photos, "float": list(keep_float),
                   "ranges": table}, f, indent=0)
        f.write("\n")


def load_ranges(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def activation_params(lo, hi):
    """Scale and zero point of an unsigned 8-bit value over [lo, hi] (lo <= 0 <= hi)."""
    scale = max(hi - lo, 1e-8) / 255.0
    zero = int(np.clip(np.round(-lo / scale), 0, 255))
    return scale, zero


def weight_params(w):
    """Per-output-channel symmetric scales and the 8-bit weights."""
    peak = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
    scale = np.where(peak > 0, peak / WEIGHT_LEVELS, 1.0).astype(np.float32)
    q = np.clip(np.round(w / scale.reshape(-1, 1, 1, 1)), -WEIGHT_LEVELS, WEIGHT_LEVELS).astype(np.int8)
    return scale, q


class Quantizer:
    """Writes the QDQ groups of `net`'s convolutions named in `table` (layer name -> {"input":
    [lo, hi], "output": [lo, hi]}) but those in `keep_float`. The last convolution stays float: its
    output is the picture, or the detail added to it, where 8-bit steps would show."""

    def __init__(self, net, table, keep_float=()):
        self.table = {k: v for k, v in table.items() if k not in set(keep_float)}
        self.table.pop(conv_layers(net)[-1].name, None)

    def covers(self, layer):
        return layer.name in self.table

    def _qdq(self, g, x, lo, hi, hint):
        scale, zero = activation_params(lo, hi)
        s = g.const(np.float32(scale), hint + "_scale", dtype=np.float32)
        z = g.const(np.uint8(zero), hint + "_zero", dtype=np.uint8)
        q = g.op("QuantizeLinear", [x, s, z], hint=hint + "_q")
        return g.op("DequantizeLinear", [q, s, z], hint=hint + "_dq"), scale

    def conv_inputs(self, g, layer, x):
        """The Conv's inputs: the dequantised input, weights and bias."""
        r = self.table[layer.name]
        x, in_scale = self._qdq(g, x, *r["input"], layer.name + "_in")
        w_scale, wq = weight_params(layer.weights["weight"].astype(np.float64))
        n = len(w_scale)
        w = g.op("DequantizeLinear", [g.const(wq, layer.name + "_wq", dtype=np.int8),
                                      g.const(w_scale, layer.name + "_ws", dtype=np.float32),
                                      g.const(np.zeros(n, np.int8), layer.name + "_wz", dtype=np.int8)],
                 hint=layer.name + "_w", axis=0)
        args = [x, w]
        if "bias" in layer.weights:
            b_scale = (np.float64(in_scale) * w_scale.astype(np.float64)).astype(np.float32)
            bq = np.round(layer.weights["bias"].astype(np.float64) / b_scale).astype(np.int32)
            args.append(g.op("DequantizeLinear", [g.const(bq, layer.name + "_bq", dtype=np.int32),
                                                  g.const(b_scale, layer.name + "_bs", dtype=np.float32),
                                                  g.const(np.zeros(n, np.int32), layer.name + "_bz",
                                                          dtype=np.int32)],
                             hint=layer.name + "_b", axis=0))
        return args

    def conv_output(self, g, layer, y):
        return self._qdq(g, y, *self.table[layer.name]["output"], layer.name + "_out")[0]

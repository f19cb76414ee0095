"""ncnn networks (a .param text graph and a .bin weight file) read and turned into ONNX graphs.

Only the layer types of the networks made here are understood; any other type, a parameter these
layers do not handle, or a weight file that is not consumed to its last byte is an error naming
the layer. Blobs are ncnn's C x H x W (no batch); in ONNX they are 1 x C x H x W.

`Net.forward` runs the same graph in plain numpy straight from the layers' definitions, so the
ONNX conversion can be checked against something that does not go through ONNX.
"""
import numpy as np

from .graph import OWN_DOMAIN, Graph

MAGIC = 7767517
FP16_TAG = 0x01306B47

# ncnn's fused activations of Convolution and Deconvolution (parameter 9).
ACT_NONE, ACT_RELU, ACT_LEAKY = 0, 1, 2
# BinaryOp operation types (parameter 0).
BINARY = {0: "Add", 1: "Sub", 2: "Mul", 3: "Div", 4: "Max", 5: "Min", 7: "RSub", 8: "RDiv"}
# Interp resize types (parameter 0).
NEAREST, BILINEAR = 1, 2
# RIFE's backward warp: a picture sampled at (x + flow_x, y + flow_y), pixel units.
WARP = "rife.Warp"

# The parameters each layer type may carry; anything else set on a layer is refused, so a graph
# that needs a feature this converter does not have fails here and not later with wrong pictures.
ALLOWED = {
    "Input": {0, 1, 2, 11},
    "Split": set(),
    "Convolution": {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 18},
    "Deconvolution": {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19},
    "PReLU": {0},
    "ReLU": {0},
    "Sigmoid": set(),
    "Concat": {0},
    "Crop": {9, 10, 11},
    "Eltwise": {0, 1},
    "BinaryOp": {0, 1, 2},
    "Interp": {0, 1, 2, 3, 4, 6},
    "PixelShuffle": {0, 1},
    WARP: set(),
}


class Layer:
    def __init__(self, kind, name, inputs, outputs, params):
        self.kind, self.name, self.inputs, self.outputs, self.params = kind, name, inputs, outputs, params
        self.weights = {}

    def p(self, key, default=None):
        return self.params.get(key, default)

    def fail(self, what):
        return ValueError(f"{self.kind} layer {self.name}: {what}")


def _value(text):
    """An ncnn parameter value: a float when written with a point or an exponent, else an int."""
    return float(text) if any(c in text for c in ".eE") else int(text)


def parse_param(text, origin="param"):
    """The layers of a .param text, in file order."""
    lines = [ln.split() for ln in text.splitlines() if ln.strip()]
    if not lines or lines[0] != [str(MAGIC)]:
        raise ValueError(f"{origin}: not an ncnn param file (magic {MAGIC} missing)")
    try:
        layer_count, _ = (int(v) for v in lines[1])
    except (IndexError, ValueError):
        raise ValueError(f"{origin}: bad layer and blob count line") from None
    if len(lines) - 2 != layer_count:
        raise ValueError(f"{origin}: {len(lines) - 2} layer lines, header says {layer_count}")
    layers = []
    for fields in lines[2:]:
        try:
            kind, name, n_in, n_out = fields[0], fields[1], int(fields[2]), int(fields[3])
            blobs = fields[4:4 + n_in + n_out]
            if len(blobs) != n_in + n_out:
                raise ValueError
            params = {}
            for item in fields[4 + n_in + n_out:]:
                key, _, val = item.partition("=")
                key = int(key)
                if key <= -23300:  # an array: count, then the values
                    parts = val.split(",")
                    values = [_value(v) for v in parts[1:]]
                    if int(parts[0]) != len(values):
                        raise ValueError
                    params[-key - 23300] = values
                else:
                    params[key] = _value(val)
        except (IndexError, ValueError):
            raise ValueError(f"{origin}: bad layer line: {' '.join(fields[:2])}") from None
        layer = Layer(kind, name, blobs[:n_in], blobs[n_in:], params)
        if kind not in ALLOWED:
            raise layer.fail("layer type not supported")
        extra = set(params) - ALLOWED[kind]
        if extra:
            raise layer.fail(f"parameters {sorted(extra)} not supported")
        layers.append(layer)
    return layers


class _Weights:
    """Reads the .bin in layer order: each buffer aligned to 4 bytes; typed ones start with a tag."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def _take(self, n, layer):
        if self.pos + n > len(self.data):
            raise layer.fail(f"weight file ends at byte {len(self.data)}, {n} more bytes wanted")
        out = self.data[self.pos:self.pos + n]
        self.pos += (n + 3) // 4 * 4
        return out

    def typed(self, count, layer):
        tag = int.from_bytes(self._take(4, layer), "little")
        if tag == FP16_TAG:
            return np.frombuffer(self._take(2 * count, layer), "<f2").astype(np.float32)
        if tag == 0:
            return np.frombuffer(self._take(4 * count, layer), "<f4").astype(np.float32)
        raise layer.fail(f"weight storage tag {tag:#010x} not supported (only float32 and float16)")

    def raw(self, count, layer):
        return np.frombuffer(self._take(4 * count, layer), "<f4").astype(np.float32)


def _conv_geometry(layer):
    kw = layer.p(1, 0)
    g = {"kw": kw, "kh": layer.p(11, kw)}
    g["dw"] = layer.p(2, 1)
    g["dh"] = layer.p(12, g["dw"])
    g["sw"] = layer.p(3, 1)
    g["sh"] = layer.p(13, g["sw"])
    left = layer.p(4, 0)
    g["pads"] = (layer.p(14, left), left, layer.p(16, layer.p(14, left)), layer.p(15, left))  # t l b r
    if min(g["pads"]) < 0:
        raise layer.fail("automatic (same) padding not supported")
    if layer.p(18, 0) not in (0, 0.0) and layer.kind == "Convolution":
        raise layer.fail("pad value other than 0 not supported")
    if layer.kind == "Deconvolution" and (layer.p(18, 0) or layer.p(19, 0)):
        raise layer.fail("output padding not supported")
    act = layer.p(9, ACT_NONE)
    args = layer.p(10, [])
    if act not in (ACT_NONE, ACT_RELU, ACT_LEAKY):
        raise layer.fail(f"fused activation {act} not supported")
    g["act"] = act
    g["slope"] = float(args[0]) if act == ACT_LEAKY else 0.0
    return g


class Net:
    """An ncnn network: its layers (with their weights) and its input and output blobs."""

    def __init__(self, param_text, weight_bytes, origin="ncnn"):
        self.origin = origin
        self.layers = parse_param(param_text, origin)
        reader = _Weights(weight_bytes)
        made = set()
        for layer in self.layers:
            for blob in layer.inputs:
                if blob not in made:
                    raise layer.fail(f"input blob {blob} is made by no earlier layer")
            made.update(layer.outputs)
            if layer.kind in ("Convolution", "Deconvolution"):
                n_out, size = layer.p(0, 0), layer.p(6, 0)
                g = _conv_geometry(layer)
                per = g["kh"] * g["kw"] * n_out
                if size <= 0 or size % per:
                    raise layer.fail(f"weight size {size} is not a multiple of {per}")
                w = reader.typed(size, layer).reshape(n_out, size // per, g["kh"], g["kw"])
                layer.weights["weight"] = w  # ncnn's [kw, kh, in, out]: out, in, kh, kw in memory
                if layer.p(5, 0):
                    layer.weights["bias"] = reader.raw(n_out, layer)
            elif layer.kind == "PReLU":
                layer.weights["slope"] = reader.raw(layer.p(0, 0), layer)
        if reader.pos != len(weight_bytes):
            raise ValueError(f"{origin}: weight file has {len(weight_bytes) - reader.pos} bytes left over "
                             f"after the last layer ({self.layers[-1].name})")
        used = {b for layer in self.layers for b in layer.inputs}
        self.inputs = [layer.outputs[0] for layer in self.layers if layer.kind == "Input"]
        self.outputs = [b for layer in self.layers for b in layer.outputs if b not in used]

    @classmethod
    def load(cls, param_path, bin_path):
        with open(param_path, encoding="utf-8") as f:
            text = f.read()
        with open(bin_path, "rb") as f:
            data = f.read()
        return cls(text, data, origin=str(param_path))

    # ---- ONNX -----------------------------------------------------------------

    def to_onnx(self, g: Graph, inputs, quant=None, blocked=False, pool=1):
        """Adds the network to `g`. `inputs` maps each input blob to a value (1 x C x H x W);
        gives the values of the output blobs. With `quant` (a models.quant.Quantizer) every
        convolution it names runs on 8-bit values: its input, weights and output pass through
        QuantizeLinear/DequantizeLinear. With `blocked`, PReLU and weighted sums are written in
        forms ONNX Runtime's processor provider keeps in its blocked (NCHWc) layout (see
        `_prelu_blocked`). `pool` averages the outputs pool x pool, folded into the last
        convolution of a network that ends in `_shuffle_tail`."""
        consts = {}
        values = dict(inputs)
        chans = self.channels() if blocked else {}
        per_channel = {}

        def channel_const(value, n):
            if (value, n) not in per_channel:
                per_channel[(value, n)] = g.const(np.full(n, value), f"c{n}_{value:g}")
            return per_channel[(value, n)]

        def scaled(x, scale):
            return _scale_channels(g, x, scale, channel_const)

        def weight(layer, key, make):
            if (layer.name, key) not in consts:
                consts[(layer.name, key)] = g.const(make(layer.weights[key]), f"{layer.name}_{key}")
            return consts[(layer.name, key)]

        consumers = {}
        for layer in self.layers:
            for b in layer.inputs:
                consumers.setdefault(b, []).append(layer)
        def readers(blob):
            """The layers reading `blob`, through Splits."""
            out = []
            for layer in consumers.get(blob, []):
                out += [r for b in layer.outputs for r in readers(b)] if layer.kind == "Split" else [layer]
            return out

        fused = set()  # layers already done by the convolution before them
        tail = _shuffle_tail(self, pool)
        if tail is not None and quant is not None and quant.covers(tail[0]):
            tail = None
        if tail is not None:
            fused.update(tail[i].name for i in (0, 1, 3))
        for layer in self.layers:
            if layer.name in fused:
                continue
            if tail is not None and layer is tail[2]:
                values[layer.outputs[0]] = _tail_onnx(g, tail, values, pool)
                continue
            ins = [values[b] for b in layer.inputs]
            kind = layer.kind
            if kind == "Input":
                if layer.outputs[0] not in values:
                    raise layer.fail("no value given for this input")
                continue
            if kind == "Split":
                for b in layer.outputs:
                    values[b] = ins[0]
                continue
            if kind == "Deconvolution" and _sub_pixel(layer):
                after = consumers.get(layer.outputs[0], [])
                shuffle = after[0] if len(after) == 1 and _plain_shuffle(after[0], 2) else None
                y = _deconv_as_conv(g, layer, ins[0], shuffle is not None)
                if shuffle is not None:
                    fused.add(shuffle.name)
                    values[shuffle.outputs[0]] = y
            elif kind in ("Convolution", "Deconvolution"):
                c = _conv_geometry(layer)
                eight_bit = quant is not None and kind == "Convolution" and quant.covers(layer)
                after = consumers.get(layer.outputs[0], [])
                add = after[0] if not eight_bit and kind == "Convolution" and len(after) == 1 and \
                    _residual_add(after[0], layer, values) else None
                if eight_bit:
                    args = quant.conv_inputs(g, layer, ins[0])
                elif add is not None:
                    # conv(x) + x as one convolution: x is the convolution with a centred identity
                    # kernel. The add between convolutions would make the runtime convert every
                    # residual block out of its blocked layout and back (a tenth of RIFE's time).
                    args = [ins[0]]
                    w = layer.weights["weight"].copy()
                    centre = (c["kh"] // 2, c["kw"] // 2)
                    for i in range(w.shape[0]):
                        w[i, i, centre[0], centre[1]] += 1.0
                    args.append(g.const(w, f"{layer.name}_residual"))
                    fused.add(add.name)
                else:
                    args = [ins[0]]
                    if kind == "Convolution":
                        args.append(weight(layer, "weight", lambda w: w))
                    else:  # ONNX ConvTranspose wants in, out, kh, kw
                        args.append(weight(layer, "weight", lambda w: np.ascontiguousarray(w.transpose(1, 0, 2, 3))))
                if not eight_bit and "bias" in layer.weights:
                    args.append(weight(layer, "bias", lambda v: v))
                y = g.op("Conv" if kind == "Convolution" else "ConvTranspose", args, hint=layer.name,
                         **_conv_attributes(c))
                if eight_bit:
                    y = quant.conv_output(g, layer, y)
                if c["act"] == ACT_RELU:
                    y = g.op("Relu", [y])
                elif c["act"] == ACT_LEAKY:
                    y = g.op("LeakyRelu", [y], alpha=c["slope"])
                if add is not None:
                    values[add.outputs[0]] = y
            elif kind == "PReLU" and blocked:
                y = _prelu_blocked(g, ins[0], layer.weights["slope"], scaled)
            elif kind == "PReLU":
                y = g.op("PRelu", [ins[0], weight(layer, "slope", lambda s: s.reshape(-1, 1, 1))], hint=layer.name)
            elif kind == "ReLU":
                slope = float(layer.p(0, 0.0))
                y = g.op("LeakyRelu", ins, alpha=slope) if slope else g.op("Relu", ins)
            elif kind == "Sigmoid":
                y = g.op("Sigmoid", ins)
            elif kind == "Concat":
                axis = _axis(layer, layer.p(0, 0)) + 1
                after = consumers.get(layer.outputs[0], [])
                ins = [part for v in ins for part in (v.parts if isinstance(v, _Joined) else [v])]
                if len(after) == 1 and after[0].kind == "Concat" and _axis(after[0], after[0].p(0, 0)) + 1 == axis:
                    y = _Joined(ins)  # joined once, by the Concat that reads it
                elif axis == 1 and len(after) == 1 and after[0].kind == "Interp":
                    # Every channel is resized on its own, so resizing the parts and joining the
                    # small results is the same picture without joining the large ones (RIFE
                    # joins its frames at full size only to shrink them).
                    y = g.op("Concat", [_interp_onnx(g, after[0], v) for v in ins], axis=1)
                    fused.add(after[0].name)
                    values[after[0].outputs[0]] = y
                else:
                    y = g.op("Concat", ins, axis=axis)
            elif kind == "Crop":
                starts, ends, axes = layer.p(9, []), layer.p(10, []), layer.p(11, [])
                if not (len(starts) == len(ends) == len(axes) > 0):
                    raise layer.fail("only starts/ends/axes crops are supported")
                src = ins[0]
                x = src.x if isinstance(src, _Resized) else src
                y = g.slice(x, starts, ends, [_axis(layer, a) + 1 for a in axes])
                if isinstance(src, _Resized):
                    after = consumers.get(layer.outputs[0], [])
                    if len(after) == 1 and _power_of_two_scale(after[0]):
                        # Scaling by a power of two before the resize changes no rounding and
                        # scales the small picture (RIFE's flows, times 8, 4 or 2).
                        y = g.op(BINARY[after[0].p(0)], [y, g._v(float(after[0].p(2)))])
                        fused.add(after[0].name)
                        values[after[0].outputs[0]] = _interp_onnx(g, src.layer, y)
                    y = _interp_onnx(g, src.layer, y)
            elif kind == "Eltwise":
                if layer.p(0, 0) != 1:
                    raise layer.fail(f"operation {layer.p(0, 0)} not supported (only sum)")
                coeffs = layer.p(1, []) or [1.0] * len(ins)
                # A weight as a per-channel scale stays in the blocked layout (or folds into the
                # convolution before it); a Mul by a constant has no blocked form and would take
                # the sum, and every convolution reading it, out of that layout.
                terms = [v if float(k) == 1.0
                         else scaled(v, np.full(chans[b], float(k))) if chans.get(b)
                         else g.mul(v, float(k)) for v, k, b in zip(ins, coeffs, layer.inputs)]
                y = terms[0]
                for term in terms[1:]:
                    y = g.add(y, term)
            elif kind == "BinaryOp":
                op = BINARY.get(layer.p(0, 0))
                if op is None:
                    raise layer.fail(f"operation {layer.p(0, 0)} not supported")
                if layer.p(1, 0):
                    a, b = ins[0], float(layer.p(2, 0.0))
                else:
                    if len(ins) != 2:
                        raise layer.fail("needs two inputs without a scalar")
                    a, b = ins
                if op in ("RSub", "RDiv"):
                    a, b = b, a
                    op = op[1:]
                y = g.op(op, [g._v(a), g._v(b)])
            elif kind == "Interp" and _channel_crops(readers(layer.outputs[0])):
                # Only channels of it are read: each crop resizes just its channels (RIFE enlarges
                # six channels of flow and mask eight times over and uses five).
                y = _Resized(layer, ins[0])
            elif kind == "Interp":
                y = _interp_onnx(g, layer, ins[0])
            elif kind == "PixelShuffle":
                if layer.p(1, 0) != 0:
                    raise layer.fail("only mode 0 (channels outer, then rows, then columns) is supported")
                y = g.op("DepthToSpace", ins, blocksize=layer.p(0, 1), mode="CRD")
            elif kind == WARP:
                y = warp_onnx(g, ins[0], ins[1])
            else:  # parse_param refuses every other type
                raise layer.fail("layer type not supported")
            if len(layer.outputs) != 1:
                raise layer.fail("one output expected")
            values[layer.outputs[0]] = y
        outs = [values[b] for b in self.outputs]
        if pool > 1 and tail is None:
            outs = [g.op("AveragePool", [y], kernel_shape=[pool, pool], strides=[pool, pool]) for y in outs]
        return outs

    def channels(self):
        """The channel count of every blob that follows from the convolutions' (None where it
        depends on an input's, or on a layer not worked out here)."""
        def step(layer, ins):
            kind = layer.kind
            if kind in ("Convolution", "Deconvolution"):
                return layer.p(0, 0)
            if None in ins:
                return None
            if kind == "Concat":
                return sum(ins) if _axis(layer, layer.p(0, 0)) == 0 else ins[0]
            if kind == "PixelShuffle":
                return ins[0] // layer.p(0, 1) ** 2
            if kind == "Crop":
                return None if 0 in [_axis(layer, a) for a in layer.p(11, [])] else ins[0]
            return ins[0] if kind == WARP else max(ins)
        counts = dict.fromkeys(self.inputs)
        self.walk(counts, step)
        return counts

    # ---- numpy reference ------------------------------------------------------

    def forward(self, inputs):
        """Runs the network in float64 numpy. `inputs` maps input blobs to C x H x W arrays."""
        values = {k: np.asarray(v, np.float64) for k, v in inputs.items()}
        return self.walk(values, _np_layer)

    def walk(self, values, step):
        """Runs the layers in order over `values` (blob -> value, the inputs filled in): Input and
        Split here, and every other layer's one output as step(layer, its input values). Gives the
        values of the output blobs."""
        for layer in self.layers:
            ins = [values[b] for b in layer.inputs]
            if layer.kind == "Input":
                continue
            if layer.kind == "Split":
                for b in layer.outputs:
                    values[b] = ins[0]
                continue
            values[layer.outputs[0]] = step(layer, ins)
        return [values[b] for b in self.outputs]

    # ---- cost -----------------------------------------------------------------

    def flops_per_pixel(self):
        """Multiply-adds x 2 of the convolutions per input pixel (other layers are not counted)."""
        area = {b: 1.0 for b in self.inputs}
        total = 0.0
        for layer in self.layers:
            a = max(area[b] for b in layer.inputs) if layer.inputs else 1.0
            if layer.kind in ("Convolution", "Deconvolution"):
                c = _conv_geometry(layer)
                w = layer.weights["weight"]
                stride = c["sh"] * c["sw"]
                out_area = a / stride if layer.kind == "Convolution" else a * stride
                # A transposed convolution does its multiply-adds per input pixel.
                total += 2.0 * w.size * (out_area if layer.kind == "Convolution" else a)
                a = out_area
            elif layer.kind == "Interp":
                a *= float(layer.p(1, 1.0)) * float(layer.p(2, 1.0))
            elif layer.kind == "PixelShuffle":
                a *= layer.p(0, 1) ** 2
            for b in layer.outputs:
                area[b] = a
        return total


def _axis(layer, axis):
    """ncnn's axis on a C x H x W blob (negative counts from the end)."""
    a = axis + 3 if axis < 0 else axis
    if a not in (0, 1, 2):
        raise layer.fail(f"axis {axis} out of range")
    return a


def _residual_add(add, conv, values):
    """True when `add` adds the convolution's own input to its output and the convolution keeps
    the size and channels with no activation (the residual blocks of RIFE)."""
    if add.kind != "BinaryOp" or add.p(0, 0) != 0 or add.p(1, 0) or len(add.inputs) != 2:
        return False
    other = [b for b in add.inputs if b != conv.outputs[0]]
    if len(other) != 1 or values.get(other[0]) != values.get(conv.inputs[0]):
        return False
    c = _conv_geometry(conv)
    w = conv.weights["weight"]
    k = c["kh"]
    return (w.shape[0] == w.shape[1] and k == c["kw"] and k % 2 == 1 and c["act"] == ACT_NONE
            and (c["sh"], c["sw"], c["dh"], c["dw"]) == (1, 1, 1, 1) and c["pads"] == (k // 2,) * 4)


def _conv_attributes(c):
    """The ONNX attributes of a convolution of geometry `c` (`_conv_geometry`)."""
    return dict(kernel_shape=[c["kh"], c["kw"]], strides=[c["sh"], c["sw"]], dilations=[c["dh"], c["dw"]],
                pads=list(c["pads"]))


def _scale_channels(g, x, scale, channel_const):
    """x times a per-channel `scale`, as BatchNormalization (mean 0, variance 1, epsilon 0, so
    the scale is taken as it is): ONNX Runtime's processor provider turns it into a 1 x 1
    depthwise convolution in its blocked layout, or folds it into the convolution before it."""
    n = len(scale)
    return g.op("BatchNormalization", [x, g.const(np.asarray(scale, np.float64)), channel_const(0.0, n),
                                       channel_const(0.0, n), channel_const(1.0, n)], epsilon=0.0)


def _prelu_blocked(g, z, slope, scaled):
    """PReLU(z) = z + (1 - a) relu(-z), a the slope of z's channel: two per-channel scales, a Relu
    and an Add, which ONNX Runtime's processor provider keeps in its blocked layout as two 1 x 1
    depthwise convolutions (the Relu fused into the first, the Add into the second). It has no
    blocked PRelu: each one cost a reorder out of that layout and one back in, more than the PRelu
    itself (0.78 s of 5.16 s of the fast enlarger's 256 window)."""
    n = len(slope)
    flipped = g.op("Relu", [scaled(z, np.full(n, -1.0))])
    return g.add(z, scaled(flipped, 1.0 - slope.astype(np.float64)))


def _shuffle_tail(net, pool):
    """The layers of an enlarger's last step, picture = shuffle(conv(features)) + the network's
    input enlarged nearest by the shuffle's factor r, when its output is the network's only one
    and its average over pool x pool blocks (pool dividing r) is wanted: (conv, shuffle, add,
    interp), or None."""
    if len(net.outputs) != 1 or len(net.inputs) != 1:
        return None
    by_output = {b: layer for layer in net.layers for b in layer.outputs}
    add = by_output.get(net.outputs[0])
    if add is None or add.kind != "BinaryOp" or add.p(0, 0) != 0 or add.p(1, 0) or len(add.inputs) != 2:
        return None
    shuffle, interp = (by_output.get(b) for b in add.inputs)
    if shuffle is not None and shuffle.kind == "Interp":
        shuffle, interp = interp, shuffle
    if shuffle is None or interp is None or shuffle.kind != "PixelShuffle" or shuffle.p(1, 0) != 0:
        return None
    r = shuffle.p(0, 1)
    conv = by_output.get(shuffle.inputs[0])
    if interp.kind != "Interp" or interp.p(0, 0) != NEAREST or interp.p(3, 0) or interp.p(4, 0) or \
            float(interp.p(1, 1.0)) != r or float(interp.p(2, 1.0)) != r or r % pool:
        return None
    if conv is None or conv.kind != "Convolution" or _conv_geometry(conv)["act"] != ACT_NONE:
        return None
    used = [b for layer in net.layers for b in layer.inputs]
    if used.count(conv.outputs[0]) != 1 or used.count(shuffle.outputs[0]) != 1:
        return None
    return conv, shuffle, add, interp


def _tail_onnx(g, tail, values, pool):
    """`_shuffle_tail` with the enlarged input added before the shuffle, as a 1 x 1 convolution
    copying each input channel to its r x r shuffle channels (ONNX Runtime adds it inside the last
    convolution, where the nearest Resize of the input took a tenth of the network's time), and
    the pool x pool average taken over the convolution's weights (a quarter of its work at pool 2,
    and no averaging pass over the enlarged picture)."""
    conv, shuffle, _, interp = tail
    r = shuffle.p(0, 1) // pool
    c = _conv_geometry(conv)
    w = conv.weights["weight"].astype(np.float64)
    n = w.shape[0] // (shuffle.p(0, 1) ** 2)
    # Shuffle channel k * R^2 + i * R + j lands on row i, column j of channel k's R x R block.
    w = w.reshape(n, r, pool, r, pool, *w.shape[1:]).mean(axis=(2, 4)).reshape(n * r * r, *w.shape[1:])
    args = [values[conv.inputs[0]], g.const(w, f"{conv.name}_pooled")]
    if "bias" in conv.weights:
        b = conv.weights["bias"].astype(np.float64)
        args.append(g.const(b.reshape(n, r, pool, r, pool).mean(axis=(2, 4)).reshape(-1), f"{conv.name}_pooled_bias"))
    y = g.op("Conv", args, hint=conv.name, **_conv_attributes(c))
    copy = np.zeros((n * r * r, n, 1, 1))
    for k in range(n):
        copy[k * r * r:(k + 1) * r * r, k] = 1.0
    y = g.add(y, g.op("Conv", [values[interp.inputs[0]], g.const(copy, "input_to_shuffle")], kernel_shape=[1, 1]))
    return g.op("DepthToSpace", [y], blocksize=r, mode="CRD") if r > 1 else y


class _Resized:
    """An Interp left undone: `x` to be resized by `layer` after each channel crop that reads it."""

    def __init__(self, layer, x):
        self.layer, self.x = layer, x


class _Joined:
    """A Concat left undone: its `parts`, joined by the Concat reading it."""

    def __init__(self, parts):
        self.parts = parts


def _power_of_two_scale(layer):
    """A BinaryOp multiplying or dividing by a constant power of two."""
    if layer.kind != "BinaryOp" or not layer.p(1, 0) or layer.p(0, 0) not in (2, 3):
        return False
    k = float(layer.p(2, 0.0))
    return k > 0 and np.frexp(k)[0] == 0.5


def _channel_crops(layers):
    """True when `layers` are crops, all of channels only."""
    return bool(layers) and all(
        r.kind == "Crop" and r.p(11) and all(_axis(r, a) == 0 for a in r.p(11)) for r in layers)


def _sub_pixel(layer):
    """A transposed convolution of kernel 4, stride 2 and padding 1 (RIFE's upsampling), without
    dilation or activation: the one kind `_deconv_as_conv` rewrites."""
    c = _conv_geometry(layer)
    return (c["kh"], c["kw"], c["sh"], c["sw"], c["dh"], c["dw"], c["pads"], c["act"]) == \
        (4, 4, 2, 2, 1, 1, (1, 1, 1, 1), ACT_NONE)


def _plain_shuffle(layer, r):
    return layer.kind == "PixelShuffle" and layer.p(0, 1) == r and layer.p(1, 0) == 0


def _deconv_as_conv(g, layer, x, shuffle):
    """The transposed convolution (kernel 4, stride 2, padding 1) as a 3 x 3 convolution giving
    each of the 2 x 2 output phases its own channels, then DepthToSpace: the same sums, on the
    runtime's fast convolution instead of its transposed one, which runs its scatter on one
    thread. Output row 2m + a takes input rows m + d with kernel row a + 1 - 2d (d = -1, 0, 1; a
    kernel row outside 0..3 is a zero tap); columns alike. With `shuffle`, the pixel shuffle by 2
    that follows is folded in: one DepthToSpace by 4 with the channels ordered for it."""
    w = layer.weights["weight"]                        # out, in, 4, 4 (ncnn's transposed layout)
    n_out, n_in = w.shape[:2]
    conv = np.zeros((n_out * 4, n_in, 3, 3), np.float32)
    order = np.zeros(n_out * 4, np.int64)              # the deconvolution channel of each conv channel
    for o in range(n_out):
        for a in range(2):
            for b in range(2):
                if shuffle:  # DepthToSpace(4) wants c' * 16 + (2a + e) * 4 + (2b + f), o = 4c' + 2e + f
                    cp, e, f = o // 4, (o // 2) % 2, o % 2
                    ch = cp * 16 + (2 * a + e) * 4 + (2 * b + f)
                else:        # DepthToSpace(2) wants o * 4 + 2a + b
                    ch = o * 4 + 2 * a + b
                order[ch] = o
                for dy in (-1, 0, 1):
                    ky = a + 1 - 2 * dy
                    for dx in (-1, 0, 1):
                        kx = b + 1 - 2 * dx
                        if 0 <= ky < 4 and 0 <= kx < 4:
                            conv[ch, :, dy + 1, dx + 1] = w[o, :, ky, kx]
    args = [x, g.const(conv, f"{layer.name}_phases")]
    if "bias" in layer.weights:
        args.append(g.const(layer.weights["bias"][order], f"{layer.name}_phase_bias"))
    y = g.op("Conv", args, hint=layer.name, kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1])
    return g.op("DepthToSpace", [y], blocksize=4 if shuffle else 2, mode="CRD")


def _interp_onnx(g, layer, x):
    mode = layer.p(0, 0)
    if mode not in (NEAREST, BILINEAR) or layer.p(6, 0):
        raise layer.fail(f"resize type {mode} with align corners {layer.p(6, 0)} not supported")
    if layer.p(3, 0) or layer.p(4, 0):
        sizes = g.op("Concat", [g.slice(g.op("Shape", [x]), [0], [2], [0]),
                                g.ints([layer.p(3, 0), layer.p(4, 0)])], axis=0)
        resize_in = [x, "", "", sizes]
    else:
        scales = np.array([1, 1, layer.p(1, 1.0), layer.p(2, 1.0)], np.float32)
        resize_in = [x, "", g.const(scales, dtype=np.float32)]
    if mode == NEAREST:
        return g.op("Resize", resize_in, hint=layer.name, mode="nearest",
                    coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    return g.op("Resize", resize_in, hint=layer.name, mode="linear", coordinate_transformation_mode="half_pixel")


def warp_onnx(g, picture, flow):
    """Backward warp: out(y, x) = picture sampled at (x + flow[0], y + flow[1]), bilinear, with
    positions outside the picture moved to its nearest edge: `warp_numpy`, as Brisora's own
    operator (OWN_DOMAIN "Warp", src/engine/session_ops.cpp). ONNX's GridSample does the same
    with edge padding and corner-aligned coordinates, but ONNX Runtime runs that form one thread
    per channel with a bounds check per tap: a third of the network's time on eight cores."""
    return g.op("Warp", [picture, flow], domain=OWN_DOMAIN)


def warp_numpy(picture, flow):
    """The same warp written directly: C x H x W picture, 2 x H x W flow in pixels."""
    c, h, w = picture.shape
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    sx = np.clip(xx + flow[0], 0, w - 1)
    sy = np.clip(yy + flow[1], 0, h - 1)
    x0 = np.minimum(np.floor(sx).astype(int), w - 2) if w > 1 else np.zeros_like(sx, int)
    y0 = np.minimum(np.floor(sy).astype(int), h - 2) if h > 1 else np.zeros_like(sy, int)
    ax, ay = sx - x0, sy - y0
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    p = picture
    top = p[:, y0, x0] * (1 - ax) + p[:, y0, x1] * ax
    bottom = p[:, y1, x0] * (1 - ax) + p[:, y1, x1] * ax
    return top * (1 - ay) + bottom * ay


def _np_layer(layer, ins):
    """One layer in float64 numpy (Net.forward's step)."""
    kind = layer.kind
    if kind == "Convolution":
        y = _np_conv(ins[0], layer)
    elif kind == "Deconvolution":
        y = _np_deconv(ins[0], layer)
    elif kind == "PReLU":
        s = layer.weights["slope"].reshape(-1, 1, 1)
        y = np.where(ins[0] > 0, ins[0], ins[0] * s)
    elif kind == "ReLU":
        y = np.where(ins[0] > 0, ins[0], ins[0] * float(layer.p(0, 0.0)))
    elif kind == "Sigmoid":
        y = 1.0 / (1.0 + np.exp(-ins[0]))
    elif kind == "Concat":
        y = np.concatenate(ins, axis=_axis(layer, layer.p(0, 0)))
    elif kind == "Crop":
        y = ins[0]
        for s, e, a in zip(layer.p(9), layer.p(10), layer.p(11)):
            y = np.take(y, range(*slice(s, e).indices(y.shape[a])), axis=a)
    elif kind == "Eltwise":
        coeffs = layer.p(1, []) or [1.0] * len(ins)
        y = sum(float(k) * v for v, k in zip(ins, coeffs))
    elif kind == "BinaryOp":
        a = ins[0]
        b = float(layer.p(2, 0.0)) if layer.p(1, 0) else ins[1]
        y = {0: lambda: a + b, 1: lambda: a - b, 2: lambda: a * b, 3: lambda: a / b,
             4: lambda: np.maximum(a, b), 5: lambda: np.minimum(a, b), 7: lambda: b - a,
             8: lambda: b / a}[layer.p(0, 0)]()
    elif kind == "Interp":
        y = _np_interp(ins[0], layer)
    elif kind == "PixelShuffle":
        r = layer.p(0, 1)
        c, h, w = ins[0].shape
        y = ins[0].reshape(c // (r * r), r, r, h, w).transpose(0, 3, 1, 4, 2).reshape(c // (r * r), h * r, w * r)
    elif kind == WARP:
        y = warp_numpy(ins[0], ins[1])
    return y


def _activate(y, layer):
    c = _conv_geometry(layer)
    if c["act"] == ACT_RELU:
        return np.maximum(y, 0)
    if c["act"] == ACT_LEAKY:
        return np.where(y > 0, y, y * c["slope"])
    return y


def _np_conv(x, layer):
    c = _conv_geometry(layer)
    w = layer.weights["weight"].astype(np.float64)      # out, in, kh, kw
    t, left, b, r = c["pads"]
    xp = np.pad(x, ((0, 0), (t, b), (left, r)))
    _, hp, wp = xp.shape
    ho = (hp - c["dh"] * (c["kh"] - 1) - 1) // c["sh"] + 1
    wo = (wp - c["dw"] * (c["kw"] - 1) - 1) // c["sw"] + 1
    out = np.zeros((w.shape[0], ho, wo))
    for i in range(c["kh"]):
        for j in range(c["kw"]):
            y0, x0 = i * c["dh"], j * c["dw"]
            patch = xp[:, y0:y0 + c["sh"] * (ho - 1) + 1:c["sh"], x0:x0 + c["sw"] * (wo - 1) + 1:c["sw"]]
            out += np.tensordot(w[:, :, i, j], patch, axes=(1, 0))
    if "bias" in layer.weights:
        out += layer.weights["bias"].reshape(-1, 1, 1)
    return _activate(out, layer)


def _np_deconv(x, layer):
    """Each input pixel spreads its value times the kernel over the output (stride apart), then the
    padding is cut from the borders."""
    c = _conv_geometry(layer)
    w = layer.weights["weight"].astype(np.float64)      # out, in, kh, kw
    _, h, wd = x.shape
    hf = (h - 1) * c["sh"] + c["dh"] * (c["kh"] - 1) + 1
    wf = (wd - 1) * c["sw"] + c["dw"] * (c["kw"] - 1) + 1
    full = np.zeros((w.shape[0], hf, wf))
    for i in range(c["kh"]):
        for j in range(c["kw"]):
            y0, x0 = i * c["dh"], j * c["dw"]
            full[:, y0:y0 + c["sh"] * (h - 1) + 1:c["sh"], x0:x0 + c["sw"] * (wd - 1) + 1:c["sw"]] += \
                np.tensordot(w[:, :, i, j], x, axes=(1, 0))
    t, left, b, r = c["pads"]
    out = full[:, t:hf - b, left:wf - r]
    if "bias" in layer.weights:
        out = out + layer.weights["bias"].reshape(-1, 1, 1)
    return _activate(out, layer)


def _np_interp(x, layer):
    _, h, w = x.shape
    if layer.p(3, 0) or layer.p(4, 0):
        ho, wo = layer.p(3, 0), layer.p(4, 0)
    else:
        ho, wo = int(h * float(layer.p(1, 1.0))), int(w * float(layer.p(2, 1.0)))
    if layer.p(0, 0) == NEAREST:
        ys = np.minimum(np.floor(np.arange(ho) * h / ho).astype(int), h - 1)
        xs = np.minimum(np.floor(np.arange(wo) * w / wo).astype(int), w - 1)
        return x[:, ys][:, :, xs]

    def taps(n_in, n_out):
        # Pixel centres aligned (half-pixel); a position before the first centre takes the first.
        src = np.maximum((np.arange(n_out) + 0.5) * n_in / n_out - 0.5, 0.0)
        i0 = np.minimum(np.floor(src).astype(int), n_in - 1)
        i1 = np.minimum(i0 + 1, n_in - 1)
        return i0, i1, src - i0

    y0, y1, fy = taps(h, ho)
    x0, x1, fx = taps(w, wo)
    rows = x[:, y0] * (1 - fy)[None, :, None] + x[:, y1] * fy[None, :, None]
    return rows[:, :, x0] * (1 - fx) + rows[:, :, x1] * fx

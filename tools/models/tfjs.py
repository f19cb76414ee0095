"""TensorFlow.js layers models (model.json + weight shards) read and turned into ONNX graphs."""
import json
import os

import numpy as np

from .graph import Graph, image_shape

# The layer types these super-resolution networks use; anything else is refused.
SUPPORTED = {"InputLayer", "Conv2D", "Activation", "Concatenate", "Add", "MultiplyBeta",
             "UpSampling2D", "PixelShuffle2x", "PixelShuffle3x", "PixelShuffle4x",
             "PixelShuffle8x"}
MULTIPLY_BETA = 0.2


class LayersModel:
    """Layers in file order (a valid topological order) and their named weights."""

    def __init__(self, folder):
        with open(os.path.join(folder, "model.json"), encoding="utf-8") as f:
            meta = json.load(f)
        if meta.get("format") != "layers-model":
            raise ValueError(f"{folder}: not a layers model")
        topo = meta["modelTopology"]
        config = topo.get("model_config", topo)["config"]
        self.layers = config["layers"]
        self.input_name = config["input_layers"][0][0]
        self.output_name = config["output_layers"][0][0]
        for layer in self.layers:
            if layer["class_name"] not in SUPPORTED:
                raise ValueError(f"{folder}: unsupported layer {layer['class_name']}")
        self.weights = {}
        for group in meta["weightsManifest"]:
            blob = b"".join(_read(os.path.join(folder, p)) for p in group["paths"])
            offset = 0
            for w in group["weights"]:
                if w.get("dtype", "float32") != "float32" or "quantization" in w:
                    raise ValueError(f"{folder}: weight {w['name']} is not plain float32")
                count = int(np.prod(w["shape"])) if w["shape"] else 1
                arr = np.frombuffer(blob, dtype="<f4", count=count, offset=offset)
                self.weights[w["name"]] = arr.reshape(w["shape"]).astype(np.float32)
                offset += count * 4
            if offset != len(blob):
                raise ValueError(f"{folder}: weight shards hold {len(blob)} bytes, manifest {offset}")

    def inbound(self, layer):
        nodes = layer["inbound_nodes"]
        return [x[0] for x in nodes[0]] if nodes else []

    def scale(self):
        for layer in self.layers:
            c = layer["class_name"]
            if c == "UpSampling2D":
                return int(layer["config"]["size"][0])
            if c.startswith("PixelShuffle"):
                return int(c[len("PixelShuffle"):-1])
        return 1


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _conv_params(layer, weights):
    c = layer["config"]
    name = layer["name"]
    kernel = weights[f"{name}/kernel"]  # HWIO
    bias = weights.get(f"{name}/bias")
    if tuple(c.get("strides", [1, 1])) != (1, 1) or tuple(c.get("dilation_rate", [1, 1])) != (1, 1):
        raise ValueError(f"conv {name}: only stride 1 and dilation 1 are handled")
    kh, kw = kernel.shape[:2]
    if c["padding"] == "same":
        if kh % 2 == 0 or kw % 2 == 0:
            raise ValueError(f"conv {name}: even kernel with same padding")
        pads = [kh // 2, kw // 2, kh // 2, kw // 2]
    else:
        if (kh, kw) != (1, 1):
            raise ValueError(f"conv {name}: valid padding is handled for 1x1 only")
        pads = [0, 0, 0, 0]
    act = c.get("activation", "linear")
    if act not in ("linear", "relu"):
        raise ValueError(f"conv {name}: activation {act}")
    return kernel, bias, pads, act


def to_onnx(model, name, in_scale, out_scale, dtype=np.float32, fixed=None, reduce=1, doc=""):
    """The network as an ONNX graph taking "input" RGB 0..1 NCHW and giving "output" RGB 0..1.

    in_scale and out_scale map the 0..1 contract to the network's own range (255 for networks
    trained on 0..255 values); the output is clipped to 0..1 as the published pipeline does.
    """
    g = Graph(name, dtype)
    scale = model.scale()
    x = g.input("input", image_shape(3, fixed=fixed))
    if in_scale != 1:
        x = g.mul(x, float(in_scale))
    values = {model.input_name: x}
    for layer in model.layers:
        cls = layer["class_name"]
        lname = layer["name"]
        ins = [values[n] for n in model.inbound(layer)]
        if cls == "InputLayer":
            continue
        if cls == "Conv2D":
            kernel, bias, pads, act = _conv_params(layer, model.weights)
            w = g.const(np.transpose(kernel, (3, 2, 0, 1)), lname + "_w")
            args = [ins[0], w] + ([g.const(bias, lname + "_b")] if bias is not None else [])
            y = g.op("Conv", args, hint=lname, kernel_shape=list(kernel.shape[:2]), pads=pads)
            if act == "relu":
                y = g.op("Relu", [y])
        elif cls == "Activation":
            if layer["config"]["activation"] != "relu":
                raise ValueError(f"activation {layer['config']['activation']}")
            y = g.op("Relu", ins, hint=lname)
        elif cls == "Concatenate":
            axis = layer["config"].get("axis", -1)
            if axis not in (-1, 3):
                raise ValueError(f"concatenate {lname} on axis {axis}")
            y = g.op("Concat", ins, hint=lname, axis=1)
        elif cls == "Add":
            y = g.op("Sum", ins, hint=lname) if len(ins) > 2 else g.op("Add", ins, hint=lname)
        elif cls == "MultiplyBeta":
            y = g.mul(ins[0], MULTIPLY_BETA)
        elif cls == "UpSampling2D":
            if layer["config"].get("interpolation", "nearest") != "nearest":
                raise ValueError(f"upsampling {lname}")
            s = layer["config"]["size"]
            y = g.op("Resize", [ins[0], "", g.const([1, 1, s[0], s[1]], dtype=np.float32)],
                     hint=lname, mode="nearest", coordinate_transformation_mode="asymmetric",
                     nearest_mode="floor")
        else:  # PixelShuffleNx: depth-to-space in TensorFlow's (DCR) order
            y = g.op("DepthToSpace", ins, hint=lname, blocksize=model.scale(), mode="DCR")
        values[lname] = y
    y = values[model.output_name]
    if out_scale != 1:
        y = g.mul(y, 1.0 / out_scale)
    if reduce > 1:
        if scale % reduce:
            raise ValueError(f"x{scale} network cannot be reduced by {reduce}")
        y = g.op("AveragePool", [y], kernel_shape=[reduce, reduce], strides=[reduce, reduce])
    y = g.clip(y, 0.0, 1.0)
    g.output(y, "output", image_shape(3, fixed=fixed, scale=scale // reduce))
    return g.model(doc)


# A plain numpy forward pass of the same layers (NHWC, as TensorFlow.js runs them), used to check
# the conversion.
def _np_conv(x, kernel, bias, pads):
    kh, kw, cin, cout = kernel.shape
    h, w = x.shape[:2]
    xp = np.pad(x, ((pads[0], pads[2]), (pads[1], pads[3]), (0, 0)))
    out = np.zeros((h, w, cout), np.float64)
    for i in range(kh):
        for j in range(kw):
            out += xp[i:i + h, j:j + w, :] @ kernel[i, j].astype(np.float64)
    if bias is not None:
        out += bias
    return out


def numpy_forward(model, rgb):
    """rgb: H x W x 3 float in the network's own range; gives the network's raw output."""
    values = {}
    for layer in model.layers:
        cls = layer["class_name"]
        ins = [values[n] for n in model.inbound(layer)]
        if cls == "InputLayer":
            y = rgb.astype(np.float64)
        elif cls == "Conv2D":
            kernel, bias, pads, act = _conv_params(layer, model.weights)
            y = _np_conv(ins[0], kernel, bias, pads)
            if act == "relu":
                y = np.maximum(y, 0)
        elif cls == "Activation":
            y = np.maximum(ins[0], 0)
        elif cls == "Concatenate":
            y = np.concatenate(ins, axis=-1)
        elif cls == "Add":
            y = sum(ins)
        elif cls == "MultiplyBeta":
            y = ins[0] * MULTIPLY_BETA
        elif cls == "UpSampling2D":
            s = layer["config"]["size"]
            y = ins[0].repeat(s[0], axis=0).repeat(s[1], axis=1)
        else:
            b = model.scale()
            h, w, c = ins[0].shape
            co = c // (b * b)
            y = ins[0].reshape(h, w, b, b, co).transpose(0, 2, 1, 3, 4).reshape(h * b, w * b, co)
        values[layer["name"]] = y
    return values[model.output_name]

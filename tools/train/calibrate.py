#!/usr/bin/python3
"""Measures the activation ranges of the enlargers' 8-bit copies on the training photos.

Runs each float network (the ncnn weights setup converts) with PyTorch on crops of the wallpapers
(never on the evaluation photos) and writes, for every convolution, the range of its input and of
its output before the activation to tools/train/weights/NAME-ranges.json, which
tools/make_models.py reads to write NAME-int8.onnx. Seeded: the same crops on every run. The
convolutions named by --keep-float stay float in the 8-bit file.

Usage: calibrate.py [--crops-per-photo 3] [--edge 64] [--stride 1] [--networks general-x4v3,x4plus] [--threads 4]
                    [--keep-float general-x4v3:Conv_62+Conv_64,...]
"""
import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import common  # noqa: E402
import make_models  # noqa: E402
from models import ncnn, quant  # noqa: E402



def crops(photos, per_photo, edge, seed=11):
    """`per_photo` crops of edge x edge from each photo, each first shrunk to a short side between
    256 and 1,024 (photos as people enlarge them, not wallpapers at full size), 3 x H x W in 0..1."""
    rng = np.random.default_rng(seed)
    out = []
    for path in photos:
        img = Image.open(path).convert("RGB")
        for _ in range(per_photo):
            short = int(rng.integers(256, 1025))
            f = short / min(img.size)
            small = img.resize((max(edge, round(img.width * f)), max(edge, round(img.height * f))), Image.LANCZOS)
            x = int(rng.integers(0, small.width - edge + 1))
            y = int(rng.integers(0, small.height - edge + 1))
            a = np.asarray(small.crop((x, y, x + edge, y + edge)), np.float32) / 255.0
            out.append(np.ascontiguousarray(a.transpose(2, 0, 1)))
    return out


def forward(net, x, observe):
    """The network in PyTorch (float32), layer by layer as ncnn defines them; calls
    observe(layer, input, before_activation) for every convolution."""

    def step(layer, ins):
        kind = layer.kind
        if kind == "Convolution":
            c = ncnn._conv_geometry(layer)
            t, left, b, r = c["pads"]
            w = torch.from_numpy(layer.weights["weight"].astype(np.float32))
            bias = torch.from_numpy(layer.weights["bias"].astype(np.float32)) if "bias" in layer.weights else None
            y = F.conv2d(F.pad(ins[0], (left, r, t, b)), w, bias, stride=(c["sh"], c["sw"]),
                         dilation=(c["dh"], c["dw"]))
            observe(layer, ins[0], y)
            if c["act"] == ncnn.ACT_RELU:
                return F.relu(y)
            return F.leaky_relu(y, c["slope"]) if c["act"] == ncnn.ACT_LEAKY else y
        if kind == "PReLU":
            return F.prelu(ins[0], torch.from_numpy(layer.weights["slope"].astype(np.float32)))
        if kind == "ReLU":
            return F.leaky_relu(ins[0], float(layer.p(0, 0.0)))
        if kind == "Concat" and layer.p(0, 0) == 0:
            return torch.cat(ins, dim=1)
        if kind == "Eltwise" and layer.p(0, 0) == 1:
            coeffs = layer.p(1, []) or [1.0] * len(ins)
            return sum(float(k) * v for v, k in zip(ins, coeffs))
        if kind == "BinaryOp" and layer.p(0, 0) == 0 and not layer.p(1, 0):
            return ins[0] + ins[1]
        if kind == "Interp" and layer.p(0, 0) == ncnn.NEAREST:
            return F.interpolate(ins[0], scale_factor=(float(layer.p(1, 1.0)), float(layer.p(2, 1.0))),
                                 mode="nearest")
        if kind == "PixelShuffle" and layer.p(1, 0) == 0:
            return F.pixel_shuffle(ins[0], layer.p(0, 1))
        raise layer.fail("not handled by the calibration runner")

    return net.walk({net.inputs[0]: torch.from_numpy(x)[None]}, step)


# Every SAMPLE_STEP-th value of each activation is kept: enough for quant.TAIL's quantiles (over 80
# values beyond each at 22 crops of 64 x 64) at a seventh of the memory.
SAMPLE_STEP = 7


def measure(net, pictures):
    """Per convolution: values of its input and of its output before the activation, sampled
    over all pictures."""
    samples = {layer.name: {"input": [], "output": []} for layer in quant.conv_layers(net)}

    def observe(layer, x, y):
        samples[layer.name]["input"].append(x.reshape(-1)[::SAMPLE_STEP].numpy().copy())
        samples[layer.name]["output"].append(y.reshape(-1)[::SAMPLE_STEP].numpy().copy())

    with torch.no_grad():
        for i, pic in enumerate(pictures):
            forward(net, pic, observe)
            print(f"calibrate: {net.origin}: {i + 1}/{len(pictures)}", flush=True)
    return {name: {k: np.concatenate(v) for k, v in kinds.items()} for name, kinds in samples.items()}


def picture_inputs(net):
    """The convolutions that read the network's input picture (directly or through a Split)."""
    blobs = set(net.inputs)
    for layer in net.layers:
        if layer.kind == "Split" and layer.inputs[0] in blobs:
            blobs.update(layer.outputs)
    return {layer.name for layer in quant.conv_layers(net) if layer.inputs[0] in blobs}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--crops-per-photo", type=int, default=3)
    ap.add_argument("--edge", type=int, default=64)
    ap.add_argument("--networks", default=",".join(make_models.RANGES))
    ap.add_argument("--stride", type=int, default=1, help="keep every STRIDE-th crop (the big network)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--keep-float", default="", help="NETWORK:CONV+CONV,... convolutions left float")
    ap.add_argument("--out", default=os.path.join(HERE, "weights"))
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    photos = common.training_photos()
    pictures = crops(photos, args.crops_per_photo, args.edge)[::args.stride]
    command = "tools/train/calibrate.py " + " ".join(sys.argv[1:])
    names = [os.path.relpath(p, os.path.join(common.CACHE, "wallpapers", "x")) for p in photos]
    keep = dict(item.split(":") for item in args.keep_float.split(",") if item)
    for key in args.networks.split(","):
        net = make_models.network(os.path.join(common.ROOT, ".cache"), key)
        convs = {layer.name for layer in quant.conv_layers(net)}
        floats = [n for n in keep.get(key, "").split("+") if n]
        if not set(floats) <= convs:
            sys.exit(f"calibrate: {key} has no convolution {sorted(set(floats) - convs)}")
        samples = measure(net, pictures)
        path = os.path.join(args.out, make_models.RANGES[key])
        quant.save_ranges(path, key, command.strip(), names, quant.ranges(samples, picture_inputs(net)), floats)
        print(f"calibrate: wrote {path}")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes tiny, fast ONNX models for the tests into a folder (build/test_models/).

Every file of the model catalogue is made with the catalogue's file name and the tensors
its kind takes and gives, with a trivial, exactly predictable computation:

  realesr-general-x4v3.onnx       nearest x4 (pixel replication), free height/width
  realesrgan-x4plus.onnx          nearest x4, free height/width
  hat-real-x4.onnx                nearest x4, fixed 1x3x256x256
  scunet-real-gan.onnx            identity, fixed 1x3x256x256
  realesr-general-x4v3-half.onnx  nearest x2, free (and the same as ...-half-fp16.onnx)
  scratch-detector.onnx           identity on the grey input: a white pixel is a sure scratch
  lama.onnx                       input where mask is 0, grey 0.5 where mask is 1
  ddcolor-artistic.onnx           fixed 512: a = 64*grey - 32, b = 32 - 64*grey
  fastdvdnet.onnx                 the middle frame (channels 6..8) of the 15; noise unused
                                  (and the same as fastdvdnet-fp16.onnx)
  rife.onnx                       img0 * (1 - timestep) + img1 * timestep

Extra files for custom ModelSpecs in tests:

  identity.onnx                   identity, 3 channels, free height/width
  blur.onnx                       5x5 Gaussian per channel (zero padded), free height/width
  nearest-x4.onnx, nearest-x2.onnx
  sized/scratch-detector-N.onnx   the identity detector naming N as its working short side
                                  (N = 64, 2048; and 1000, 4096, "x64": sizes it may not name)
  sized/scratch-detector-passes-N.onnx
                                  the identity detector naming N mirror passes (N = 2, 4; and
                                  3, "two": counts it may not name); "64x2" names both 64 and 2

and bench/realesr-general-x4v3.onnx: a network shaped like the fast enlarger (64 features,
32 convolutions, PReLU, pixel shuffle) with fixed pseudo-random weights, so benchmarks have
the real model's cost when the real files are not there.

Usage: make_test_models.py OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FLOAT = TensorProto.FLOAT


def free(channels):
    return ["batch", channels, "height", "width"]


def fixed(channels, edge):
    return [1, channels, edge, edge]


def value(name, shape):
    return helper.make_tensor_value_info(name, FLOAT, shape)


def save(folder, file, nodes, inputs, outputs, initializers=(), metadata=None):
    graph = helper.make_graph(nodes, file.replace(".onnx", ""), inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="brisora-test-models")
    model.ir_version = 8
    if metadata:
        # Written after the graph, as onnx does, so a reader must step over the graph to find it.
        helper.set_model_props(model, metadata)
    onnx.checker.check_model(model)
    path = os.path.join(folder, file)
    tmp = path + ".part"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def nearest(folder, file, factor, shape_in, shape_out):
    nodes = [helper.make_node("Resize", ["input", "", "scales"], ["output"], mode="nearest",
                              coordinate_transformation_mode="asymmetric", nearest_mode="floor")]
    save(folder, file, nodes, [value("input", shape_in)], [value("output", shape_out)],
         [const("scales", [1, 1, factor, factor])])


def identity(folder, file, shape, metadata=None):
    save(folder, file, [helper.make_node("Identity", ["input"], ["output"])],
         [value("input", shape)], [value("output", shape)], metadata=metadata)


def blur(folder, file):
    g = np.array([1, 4, 6, 4, 1], dtype=np.float32)
    k = np.outer(g, g)
    k /= k.sum()
    w = np.stack([k[None]] * 3)  # 3 x 1 x 5 x 5, one kernel per channel
    nodes = [helper.make_node("Conv", ["input", "w"], ["output"], group=3, pads=[2, 2, 2, 2])]
    save(folder, file, nodes, [value("input", free(3))], [value("output", free(3))], [const("w", w)])


def inpaint(folder, file):
    nodes = [
        helper.make_node("Sub", ["one", "mask"], ["keep"]),
        helper.make_node("Mul", ["input", "keep"], ["kept"]),
        helper.make_node("Mul", ["mask", "grey"], ["filled"]),
        helper.make_node("Add", ["kept", "filled"], ["output"]),
    ]
    save(folder, file, nodes, [value("input", free(3)), value("mask", free(1))], [value("output", free(3))],
         [const("one", 1.0), const("grey", 0.5)])


def colorize(folder, file):
    nodes = [
        helper.make_node("Mul", ["input", "k"], ["scaled"]),
        helper.make_node("Add", ["scaled", "offset"], ["output"]),
    ]
    k = np.array([64.0, -64.0], dtype=np.float32).reshape(1, 2, 1, 1)
    offset = np.array([-32.0, 32.0], dtype=np.float32).reshape(1, 2, 1, 1)
    save(folder, file, nodes, [value("input", fixed(1, 512))], [value("output", fixed(2, 512))],
         [const("k", k), const("offset", offset)])


def video_denoise(folder, file):
    nodes = [
        helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["middle"]),
        helper.make_node("Mul", ["noise", "zero"], ["nothing"]),
        helper.make_node("Add", ["middle", "nothing"], ["output"]),
    ]
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n)
             for n, v in (("starts", [6]), ("ends", [9]), ("axes", [1]))]
    save(folder, file, nodes, [value("input", free(15)), value("noise", free(1))], [value("output", free(3))],
         inits + [const("zero", 0.0)])


def interpolate(folder, file):
    nodes = [
        helper.make_node("Sub", ["one", "timestep"], ["w0"]),
        helper.make_node("Mul", ["img0", "w0"], ["a"]),
        helper.make_node("Mul", ["img1", "timestep"], ["b"]),
        helper.make_node("Add", ["a", "b"], ["output"]),
    ]
    save(folder, file, nodes, [value("img0", free(3)), value("img1", free(3)), value("timestep", [1, 1, 1, 1])],
         [value("output", free(3))], [const("one", 1.0)])


def compact_upscaler(folder, file, features=64, convs=32, scale=4):
    """The fast enlarger's shape: conv, PReLU, `convs` x (conv, PReLU), conv, pixel shuffle, + nearest."""
    rng = np.random.default_rng(7)
    nodes, inits = [], []
    prev, cin = "input", 3
    for i in range(convs + 1):
        w = (rng.standard_normal((features, cin, 3, 3)) * np.sqrt(1.0 / (cin * 9))).astype(np.float32)
        inits += [const(f"w{i}", w), const(f"b{i}", np.zeros(features)),
                  const(f"a{i}", np.full((features, 1, 1), 0.25))]
        nodes += [helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("PRelu", [f"c{i}", f"a{i}"], [f"p{i}"])]
        prev, cin = f"p{i}", features
    out_c = 3 * scale * scale
    w = (rng.standard_normal((out_c, features, 3, 3)) * 0.01).astype(np.float32)
    inits += [const("wl", w), const("bl", np.zeros(out_c)), const("scales", [1, 1, scale, scale])]
    nodes += [helper.make_node("Conv", [prev, "wl", "bl"], ["last"], pads=[1, 1, 1, 1]),
              helper.make_node("DepthToSpace", ["last"], ["shuffled"], blocksize=scale, mode="CRD"),
              helper.make_node("Resize", ["input", "", "scales"], ["base"], mode="nearest",
                               coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
              helper.make_node("Add", ["shuffled", "base"], ["output"])]
    save(folder, file, nodes, [value("input", free(3))], [value("output", ["batch", 3, "out_h", "out_w"])], inits)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "bench"), exist_ok=True)
    up4 = ["batch", 3, "out_h", "out_w"]
    nearest(folder, "realesr-general-x4v3.onnx", 4, free(3), up4)
    nearest(folder, "realesrgan-x4plus.onnx", 4, free(3), up4)
    nearest(folder, "hat-real-x4.onnx", 4, fixed(3, 256), fixed(3, 1024))
    identity(folder, "scunet-real-gan.onnx", fixed(3, 256))
    for file in ("realesr-general-x4v3-half.onnx", "realesr-general-x4v3-half-fp16.onnx", "nearest-x2.onnx"):
        nearest(folder, file, 2, free(3), up4)
    nearest(folder, "nearest-x4.onnx", 4, free(3), up4)
    identity(folder, "scratch-detector.onnx", free(1))
    os.makedirs(os.path.join(folder, "sized"), exist_ok=True)
    for size in ("64", "2048", "1000", "4096", "x64"):
        identity(os.path.join(folder, "sized"), f"scratch-detector-{size}.onnx", free(1),
                 {"source": "brisora tests", "working_short_side": size})
    for passes in ("2", "4", "3", "two"):
        identity(os.path.join(folder, "sized"), f"scratch-detector-passes-{passes}.onnx", free(1),
                 {"source": "brisora tests", "mirror_passes": passes})
    identity(os.path.join(folder, "sized"), "scratch-detector-passes-64x2.onnx", free(1),
             {"source": "brisora tests", "working_short_side": "64", "mirror_passes": "2"})
    inpaint(folder, "lama.onnx")
    colorize(folder, "ddcolor-artistic.onnx")
    for file in ("fastdvdnet.onnx", "fastdvdnet-fp16.onnx"):
        video_denoise(folder, file)
    interpolate(folder, "rife.onnx")
    identity(folder, "identity.onnx", free(3))
    blur(folder, "blur.onnx")
    compact_upscaler(os.path.join(folder, "bench"), "realesr-general-x4v3.onnx")
    with open(os.path.join(folder, ".stamp"), "w") as stamp:
        stamp.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

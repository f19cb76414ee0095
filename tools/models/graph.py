"""A small builder over onnx.helper: named nodes, constants and the edge casts of 16-bit files."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8  # what ONNX Runtime releases back to 1.13 read
# The domain of operators of our own, which Brisora's sessions register (src/engine/session_ops.cpp).
OWN_DOMAIN = "ai.brisora"


class Graph:
    """Collects nodes and initialisers; values are tensor names.

    `dtype` is the working precision of the inside of the graph: np.float16 makes a card file whose
    constants are 16-bit and whose inputs and outputs are cast at the edges, so it takes and gives
    the same 32-bit tensors as its 32-bit twin.
    """

    def __init__(self, name, dtype=np.float32):
        self.name = name
        self.dtype = np.dtype(dtype)
        self.nodes = []
        self.inits = []
        self.inputs = []
        self.outputs = []
        self._n = 0

    def _fresh(self, hint):
        self._n += 1
        return f"{hint}_{self._n}"

    @property
    def elem(self):
        return TensorProto.FLOAT16 if self.dtype == np.float16 else TensorProto.FLOAT

    def op(self, op_type, inputs, hint=None, n_out=1, **attrs):
        """Adds a node; returns its output name, or a list of names when n_out > 1."""
        out = self._fresh(hint or op_type.lower())
        outs = [out] + [f"{out}_{i}" for i in range(1, n_out)]
        self.nodes.append(helper.make_node(op_type, list(inputs), outs, name=out, **attrs))
        return out if n_out == 1 else outs

    def const(self, value, hint="c", dtype=None):
        """A constant in the working precision (or `dtype`, e.g. np.int64 for shapes and axes)."""
        arr = np.asarray(value, dtype=dtype if dtype is not None else self.dtype)
        name = self._fresh(hint)
        self.inits.append(numpy_helper.from_array(arr, name))
        return name

    def ints(self, values, hint="i"):
        return self.const(np.asarray(values, dtype=np.int64), hint, dtype=np.int64)

    def input(self, name, shape):
        """A 32-bit float input; returns the value in the working precision."""
        self.inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        if self.dtype == np.float16:
            return self.op("Cast", [name], hint=name + "_h", to=TensorProto.FLOAT16)
        return name

    def output(self, value, name, shape):
        """Makes `value` the 32-bit float output `name`."""
        if self.dtype == np.float16:
            value = self.op("Cast", [value], hint=name + "_f", to=TensorProto.FLOAT)
        self.nodes.append(helper.make_node("Identity", [value], [name], name=name))
        self.outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))

    # Small arithmetic helpers: each takes values (tensor names) and plain numbers.
    def _v(self, x):
        return x if isinstance(x, str) else self.const(x)

    def add(self, a, b):
        return self.op("Add", [self._v(a), self._v(b)])

    def sub(self, a, b):
        return self.op("Sub", [self._v(a), self._v(b)])

    def mul(self, a, b):
        return self.op("Mul", [self._v(a), self._v(b)])

    def div(self, a, b):
        return self.op("Div", [self._v(a), self._v(b)])

    def clip(self, x, lo, hi):
        return self.op("Clip", [x, self._v(lo), self._v(hi)])

    def reduce_sum(self, x, axes, keepdims=1):
        return self.op("ReduceSum", [x, self.ints(axes)], keepdims=keepdims)

    def reduce_mean(self, x, axes, keepdims=1):
        # ReduceMean takes its axes as an attribute up to opset 17.
        return self.op("ReduceMean", [x], axes=list(axes), keepdims=keepdims)

    def slice(self, x, starts, ends, axes):
        return self.op("Slice", [x, self.ints(starts), self.ints(ends), self.ints(axes)])

    def box(self, x, k):
        """Mean over a k x k window, same size out, the window cut at the edges."""
        p = k // 2
        return self.op("AveragePool", [x], kernel_shape=[k, k], pads=[p, p, p, p],
                       strides=[1, 1], count_include_pad=0)

    def model(self, doc):
        graph = helper.make_graph(self.nodes, self.name, self.inputs, self.outputs, self.inits)
        imports = [helper.make_opsetid("", OPSET)]
        if any(n.domain == OWN_DOMAIN for n in self.nodes):
            imports.append(helper.make_opsetid(OWN_DOMAIN, 1))
        m = helper.make_model(graph, producer_name="brisora-make-models", doc_string=doc, opset_imports=imports)
        m.ir_version = IR_VERSION
        return m


def image_shape(channels, fixed=None, scale=1):
    """NCHW shape with batch 1: free "height"/"width" dims, or a fixed square edge."""
    if fixed:
        return [1, channels, fixed * scale, fixed * scale]
    if scale == 1:
        return [1, channels, "height", "width"]
    return [1, channels, f"height_x{scale}", f"width_x{scale}"]

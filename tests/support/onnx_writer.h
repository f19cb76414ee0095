// Small ONNX files written field by field in protobuf's wire format, for the reader's tests and
// the own kernels' session: a compact enlarger with chosen weights, and bytes to damage.
#pragma once

// standard library
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brisora::test {

/// One message's bytes.
struct Pb {
    std::string b;

    Pb& varint(std::uint64_t v) {
        while (v >= 0x80) {
            b += char((v & 0x7f) | 0x80);
            v >>= 7;
        }
        b += char(v);
        return *this;
    }
    Pb& key(int field, int type) { return varint(std::uint64_t(field) << 3 | std::uint64_t(type)); }
    Pb& num(int field, std::uint64_t v) { return key(field, 0).varint(v); }
    Pb& bytes(int field, std::string_view s) {
        key(field, 2).varint(s.size());
        b += s;
        return *this;
    }
    Pb& msg(int field, const Pb& m) { return bytes(field, m.b); }
    Pb& f32(int field, float f) {
        key(field, 5);
        char raw[4];
        std::memcpy(raw, &f, 4);
        b.append(raw, 4);
        return *this;
    }
    Pb& packed_ints(int field, const std::vector<std::int64_t>& v) {
        Pb inner;
        for (auto x : v) inner.varint(std::uint64_t(x));
        return msg(field, inner);
    }
};

inline std::string float_bytes(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

/// TensorProto: floats as raw_data, or (raw false) as packed float_data.
inline Pb tensor(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& values,
                 bool raw = true) {
    Pb t;
    t.packed_ints(1, dims).num(2, 1).bytes(8, name);
    if (raw) t.bytes(9, float_bytes(values));
    else t.bytes(4, float_bytes(values));
    return t;
}

inline Pb attr_ints(const std::string& name, const std::vector<std::int64_t>& v) {
    Pb a;
    a.bytes(1, name).num(20, 7).packed_ints(8, v);
    return a;
}
inline Pb attr_int(const std::string& name, std::int64_t v) {
    Pb a;
    a.bytes(1, name).num(20, 2).num(3, std::uint64_t(v));
    return a;
}
inline Pb attr_float(const std::string& name, float v) {
    Pb a;
    a.bytes(1, name).num(20, 1).f32(2, v);
    return a;
}
inline Pb attr_string(const std::string& name, const std::string& v) {
    Pb a;
    a.bytes(1, name).num(20, 3).bytes(4, v);
    return a;
}

inline Pb node(const std::string& op, const std::vector<std::string>& in, const std::string& out,
               const std::vector<Pb>& attrs = {}) {
    Pb n;
    for (const auto& i : in) n.bytes(1, i);
    n.bytes(2, out).bytes(3, out + "_node").bytes(4, op);
    for (const auto& a : attrs) n.msg(5, a);
    return n;
}

/// ValueInfoProto of a float tensor; a dim of -1 is a free one named by `params`.
inline Pb value(const std::string& name, const std::vector<std::int64_t>& dims,
                const std::vector<std::string>& params = {}) {
    Pb shape;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        Pb d;
        if (dims[i] >= 0) d.num(1, std::uint64_t(dims[i]));
        else d.bytes(2, i < params.size() ? params[i] : "d" + std::to_string(i));
        shape.msg(1, d);
    }
    Pb tt;
    tt.num(1, 1).msg(2, shape);
    Pb type;
    type.msg(1, tt);
    Pb v;
    v.bytes(1, name).msg(2, type);
    return v;
}

inline std::string model(const Pb& graph, std::int64_t opset = 17) {
    Pb op;
    op.bytes(1, "").num(2, std::uint64_t(opset));
    Pb m;
    m.num(1, 8).msg(8, op).msg(7, graph);
    return m.b;
}

/// A Clip of `x` to [0, 1] into "clipped", its two bounds stored as scalars "lo" and "hi".
inline void clip_to_unit(Pb& g, std::vector<Pb>& inits, const std::string& x) {
    Pb lo, hi;
    lo.num(2, 1).bytes(8, "lo").bytes(9, float_bytes({0.0f}));
    hi.num(2, 1).bytes(8, "hi").bytes(9, float_bytes({1.0f}));
    inits.push_back(lo);
    inits.push_back(hi);
    g.msg(1, node("Clip", {x, "lo", "hi"}, "clipped"));
}

/// The graph `g` named `name`, with its stored tensors, taking "input" and giving "output" (both
/// 1 × 3 × height × width floats), as a model file.
inline std::string picture_model(Pb& g, const std::string& name, const std::vector<Pb>& inits) {
    g.bytes(2, name);
    for (const auto& t : inits) g.msg(5, t);
    g.msg(11, value("input", {1, 3, -1, -1}, {"", "", "height", "width"}));
    g.msg(12, value("output", {1, 3, -1, -1}, {"", "", "height_x", "width_x"}));
    return model(g);
}

/// What may be changed in the compact enlarger written by `compact_enlarger`.
struct CompactOptions {
    int features = 16;
    int body = 2;  ///< convolutions with a PReLU between the first and the last
    int scale = 2;
    std::string mode = "CRD";
    bool clip = true;
    std::string activation = "Relu";  ///< another op name makes a graph our kernels do not take
    bool extra_node = false;          ///< a Neg and a second Neg after the clip
    unsigned seed = 3;
};

/// The compact enlarger as tools/models writes it (PReLU as z + (1 - a) relu(-z) through two
/// BatchNormalizations), with random weights of a trained network's size.
inline std::string compact_enlarger(const CompactOptions& o) {
    std::mt19937 rng(o.seed);
    auto values = [&rng](std::size_t n, float scale) {
        std::uniform_real_distribution<float> d(-scale, scale);
        std::vector<float> v(n);
        for (auto& x : v) x = d(rng);
        return v;
    };
    const std::int64_t f = o.features, blocks = 3 * o.scale * o.scale;
    Pb g;
    std::vector<Pb> inits;
    const std::vector<Pb> conv3 = {attr_ints("dilations", {1, 1}), attr_ints("kernel_shape", {3, 3}),
                                   attr_ints("pads", {1, 1, 1, 1}), attr_ints("strides", {1, 1})};
    inits.push_back(tensor("zero", {f}, std::vector<float>(std::size_t(f), 0.0f)));
    inits.push_back(tensor("one", {f}, std::vector<float>(std::size_t(f), 1.0f)));
    inits.push_back(tensor("minus", {f}, std::vector<float>(std::size_t(f), -1.0f)));
    std::string x = "input";
    std::int64_t cin = 3;
    const int convs = o.body + 2;
    for (int i = 0; i < convs; ++i) {
        const bool last = i == convs - 1;
        const std::int64_t cout = last ? blocks : f;
        const std::string n = "conv" + std::to_string(i);
        inits.push_back(tensor(n + "_w", {cout, cin, 3, 3}, values(std::size_t(cout * cin * 9), 1.0f / std::sqrt(9.0f * cin)),
                               i % 2 == 0));
        inits.push_back(tensor(n + "_b", {cout}, values(std::size_t(cout), 0.1f)));
        g.msg(1, node("Conv", {x, n + "_w", n + "_b"}, n, conv3));
        x = n;
        cin = f;
        if (last) break;
        std::vector<float> keep = values(std::size_t(f), 0.4f);
        for (auto& k : keep) k += 0.75f;  // 1 - slope, slopes within ±0.4 of 0.25
        inits.push_back(tensor(n + "_keep", {f}, keep));
        g.msg(1, node("BatchNormalization", {x, "minus", "zero", "zero", "one"}, n + "_bn1", {attr_float("epsilon", 0.0f)}));
        g.msg(1, node(o.activation, {n + "_bn1"}, n + "_relu"));
        g.msg(1, node("BatchNormalization", {n + "_relu", n + "_keep", "zero", "zero", "one"}, n + "_bn2",
                      {attr_float("epsilon", 0.0f)}));
        g.msg(1, node("Add", {x, n + "_bn2"}, n + "_act"));
        x = n + "_act";
    }
    inits.push_back(tensor("shortcut_w", {blocks, 3, 1, 1}, values(std::size_t(blocks * 3), 1.0f), false));
    g.msg(1, node("Conv", {"input", "shortcut_w"}, "shortcut", {attr_ints("kernel_shape", {1, 1})}));
    g.msg(1, node("Add", {x, "shortcut"}, "sum"));
    g.msg(1, node("DepthToSpace", {"sum"}, "shuffled", {attr_int("blocksize", o.scale), attr_string("mode", o.mode)}));
    x = "shuffled";
    if (o.clip) {
        clip_to_unit(g, inits, x);
        x = "clipped";
    }
    if (o.extra_node) {
        g.msg(1, node("Neg", {x}, "neg1"));
        g.msg(1, node("Neg", {"neg1"}, "neg2"));
        x = "neg2";
    }
    g.msg(1, node("Identity", {x}, "output"));
    return picture_model(g, "compact", inits);
}

}  // namespace brisora::test

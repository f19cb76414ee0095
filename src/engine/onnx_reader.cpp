// ONNX files read field by field from protobuf's wire format, every length checked against what
// is left, so a truncated or hostile file gives an error and never a read past its end.
#include "engine/onnx_reader.h"

// standard library
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

// ours
#include "engine/core.h"

namespace brisora::onnx {
namespace {

// Wire types.
constexpr int VARINT = 0;
// Types 3 and 4, protobuf's old group markers, have no constant here, so skip() refuses them as
// damage.
constexpr int FIXED64 = 1;
constexpr int BYTES = 2;
constexpr int FIXED32 = 5;

// No tensor of a model we read comes near this many values; a larger count is a damaged file.
constexpr std::int64_t MOST_VALUES = std::int64_t(1) << 34;

// Marked noreturn so that varint() may end in a call to it without returning a value.
[[noreturn]] void damaged(const std::string& why) { throw ValueError("the ONNX file is damaged: " + why); }

/// One message's bytes, read front to back.
class Wire {
public:
    // Holds a view, not a copy: the bytes must outlive the reader and the views that bytes() and
    // message() hand out.
    explicit Wire(std::string_view bytes) : _bytes(bytes) {}

    bool done() const { return _pos >= _bytes.size(); }

    /// The next field's number and wire type.
    std::pair<std::uint64_t, int> key() {
        // The low three bits are the wire type and the rest is the field number: the byte 0x0A
        // (10) gives field 10 >> 3 = 1 and type 10 & 7 = 2, a length-delimited value.
        const std::uint64_t k = varint();
        if ((k >> 3) == 0) damaged("a field numbered 0");
        return {k >> 3, int(k & 7)};
    }

    // Seven bits a byte, lowest group first, with the high bit saying that more follow: 0xAC 0x02
    // gives 44 + (2 << 7) = 300.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        // The shifts 0, 7 … 63 allow ten bytes, which a negative 64-bit integer needs. Of the
        // tenth byte only the lowest bit still fits; the shift drops the others without an error.
        for (int shift = 0; shift < 64; shift += 7) {
            if (_pos >= _bytes.size()) damaged("it ends inside a number");
            const auto byte = static_cast<unsigned char>(_bytes[_pos++]);
            value |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        damaged("a number longer than ten bytes");
    }

    std::uint32_t fixed32() {
        const std::string_view b = take(4);
        std::uint32_t v = 0;
        // Built from the last byte down, so b[0] ends lowest whatever the processor's byte order:
        // 00 00 80 3F becomes 0x3F800000, which to_float() turns into 1.0.
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[std::size_t(i)]);
        return v;
    }

    std::string_view bytes() {
        const std::uint64_t length = varint();
        // Compared with what is left rather than as _pos + length, which a huge length could wrap.
        // _pos does not pass the size, so the subtraction cannot go below zero. The test also
        // comes before the length is narrowed to size_t.
        if (length > _bytes.size() - _pos) damaged("a length past its end");
        return take(std::size_t(length));
    }

    // Reads a value and drops it, which leaves the position at the next key. This is how fields
    // that the parsers do not know are passed over.
    void skip(int type) {
        switch (type) {
            case VARINT: varint(); break;
            case FIXED64: take(8); break;
            case BYTES: bytes(); break;
            case FIXED32: take(4); break;
            default: damaged("wire type " + std::to_string(type));
        }
    }

    /// A repeated integer field's values, packed or one at a time.
    void ints(int type, std::vector<std::int64_t>& out) {
        // A writer may use either form, and even both for one field, so values are appended to
        // `out` and never replace it. The cast to signed turns the ten-byte form back into a
        // negative number.
        if (type == VARINT) {
            out.push_back(std::int64_t(varint()));
            return;
        }
        expect(type, BYTES);
        // A reader of its own confines the numbers to this run: one that is cut off at the end of
        // the run is an error instead of borrowing bytes from the next field.
        Wire packed(bytes());
        while (!packed.done()) out.push_back(std::int64_t(packed.varint()));
    }

    /// A repeated float field's values, packed or one at a time.
    void floats(int type, std::vector<float>& out) {
        if (type == FIXED32) {
            out.push_back(to_float(fixed32()));
            return;
        }
        expect(type, BYTES);
        const std::string_view packed = bytes();
        // Checked before the resize, since size / 4 would round down and the copy below would then
        // write more bytes than were made room for.
        if (packed.size() % 4) damaged("packed floats of a length not a multiple of four");
        // Values from earlier occurrences of the field stay; the new ones go in behind them.
        const std::size_t first = out.size();
        out.resize(first + packed.size() / 4);
        std::memcpy(out.data() + first, packed.data(), packed.size());  // little-endian, as this processor
    }

    // Copies the text out of the buffer, so the result may outlive it, unlike the view from
    // message().
    std::string string(int type) {
        expect(type, BYTES);
        return std::string(bytes());
    }

    // Gives the raw 64 bits. Callers cast them to signed, or to int, which keeps only the low 32.
    std::uint64_t number(int type) {
        expect(type, VARINT);
        return varint();
    }

    std::string_view message(int type) {
        expect(type, BYTES);
        return bytes();
    }

    static float to_float(std::uint32_t bits) {
        float f;
        // Copying the bits reinterprets them without breaking the language's aliasing rules, as a
        // pointer cast would.
        std::memcpy(&f, &bits, 4);
        return f;
    }

private:
    // The wire type decides how many bytes a value takes, so reading one in the wrong form would
    // lose the place for all that follows.
    static void expect(int type, int wanted) {
        if (type != wanted) damaged("wire type " + std::to_string(type) + " where " + std::to_string(wanted) + " belongs");
    }

    // The bound is tested before _pos moves, which keeps _pos within the size; the subtractions
    // here and in bytes() rely on that.
    std::string_view take(std::size_t n) {
        if (n > _bytes.size() - _pos) damaged("it ends inside a value");
        const std::string_view b = _bytes.substr(_pos, n);
        _pos += n;
        return b;
    }

    std::string_view _bytes;
    std::size_t _pos = 0;
};

/// A tensor's `count` values from raw_data (little-endian, as this processor stores them) or
/// from the typed field already read into `values`.
template <class T>
void fill(std::vector<T>& values, std::string_view raw, bool has_raw, std::int64_t count, const std::string& name,
          const char* what) {
    if (has_raw) {
        // Values in both forms at once are refused. A 2 × 3 float tensor must bring exactly 24 raw
        // bytes. parse_tensor() has bounded the count by 2^34, so the product fits 64 bits, and
        // the resize below cannot ask for more than the file holds.
        if (!values.empty() || raw.size() != std::size_t(count) * sizeof(T))
            damaged("tensor '" + name + "' holds " + std::to_string(raw.size()) + " bytes for " +
                    std::to_string(count) + " " + what);
        values.resize(std::size_t(count));
        std::memcpy(values.data(), raw.data(), raw.size());
    } else if (values.size() != std::size_t(count)) {
        damaged("tensor '" + name + "' holds " + std::to_string(values.size()) + " values for " +
                std::to_string(count));
    }
}

// Protobuf fields may come in any order, so the loop only collects; values are judged against type
// and shape once all fields have been read.
Tensor parse_tensor(std::string_view bytes) {
    Tensor t;
    Wire w(bytes);
    // A view into the caller's bytes; large weights are copied once, in fill().
    std::string_view raw;
    bool has_raw = false;
    while (!w.done()) {
        const auto [field, type] = w.key();
        switch (field) {
            case 1: w.ints(type, t.dims); break;
            case 2: t.data_type = int(w.number(type)); break;
            case 4: w.floats(type, t.floats); break;
            case 7: w.ints(type, t.ints); break;
            case 8: t.name = w.string(type); break;
            case 9:
                raw = w.message(type);
                has_raw = true;
                break;
            case 13:
                t.external = true;
                w.skip(type);
                break;
            case 14: t.external = t.external || w.number(type) == 1; break;
            default: w.skip(type);
        }
    }
    // Starting at 1 gives a tensor without dimensions one value, a scalar. A dimension of 0 makes
    // the count 0, and then no values may be present.
    std::int64_t count = 1;
    // With the shape 2^20 × 2^20 the count is 2^20 after the first step, and the second dimension
    // exceeds 2^34 / 2^20 = 2^14, so it is refused. The max() keeps a dimension of 0 from dividing
    // by zero.
    for (const std::int64_t d : t.dims) {
        // Divided, not multiplied: two dimensions under the bound can still pass 2^63 together.
        if (d < 0 || d > MOST_VALUES || count > MOST_VALUES / std::max<std::int64_t>(d, 1))
            damaged("tensor '" + t.name + "' has a shape out of range");
        count *= d;
    }
    // The values of the types read; any other type's (and a stored-elsewhere tensor's) are dropped.
    const bool ints = t.data_type == INT64 && !t.external, floats = t.data_type == FLOAT && !t.external;
    // Clearing comes before fill(), which is called only for the type that matches. For another
    // type, or with external values, both lists end empty, the count goes unchecked, and name and
    // shape remain.
    if (!ints) t.ints.clear();
    if (!floats) t.floats.clear();
    if (ints) fill(t.ints, raw, has_raw, count, t.name, "integers");
    if (floats) fill(t.floats, raw, has_raw, count, t.name, "floats");
    return t;
}

// Stores each value under its own member and keeps `type` as the file gives it, without checking
// that the two agree. Members whose field is absent keep their defaults.
Attribute parse_attribute(std::string_view bytes) {
    Attribute a;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        switch (field) {
            case 1: a.name = w.string(type); break;
            case 2:
                // fixed32() takes four bytes without looking at the wire type, so it has to be
                // checked here first.
                if (type != FIXED32) damaged("attribute float of wire type " + std::to_string(type));
                a.f = Wire::to_float(w.fixed32());
                break;
            case 3: a.i = std::int64_t(w.number(type)); break;
            case 4: a.s = w.string(type); break;
            case 7: w.floats(type, a.floats); break;
            case 8: w.ints(type, a.ints); break;
            case 20: a.type = int(w.number(type)); break;
            default: w.skip(type);  // tensors, graphs and the rest: no model we run has them
        }
    }
    return a;
}

// Inputs and outputs keep their file order and their empty names: ONNX marks an omitted optional
// input by an empty name, and dropping it would shift the positions of those after it.
Node parse_node(std::string_view bytes) {
    Node n;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        switch (field) {
            case 1: n.inputs.push_back(w.string(type)); break;
            case 2: n.outputs.push_back(w.string(type)); break;
            case 3: n.name = w.string(type); break;
            case 4: n.op_type = w.string(type); break;
            case 5: n.attributes.push_back(parse_attribute(w.message(type))); break;
            case 7: n.domain = w.string(type); break;
            default: w.skip(type);
        }
    }
    return n;
}

// A dimension with neither field stays 0 with an empty name, which means that its size is not
// declared.
Dim parse_dim(std::string_view bytes) {
    Dim d;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        if (field == 1) d.value = std::int64_t(w.number(type));
        else if (field == 2) d.param = w.string(type);
        else w.skip(type);
    }
    return d;
}

/// TypeProto → its tensor type's element type and shape.
void parse_type(std::string_view bytes, ValueInfo& v) {
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        // Field 1 is the tensor type. Sequences, maps and other kinds are skipped, which leaves
        // elem_type 0 and has_shape false.
        if (field != 1) {
            w.skip(type);
            continue;
        }
        Wire tensor(w.message(type));
        while (!tensor.done()) {
            const auto [tf, tt] = tensor.key();
            if (tf == 1) {
                v.elem_type = int(tensor.number(tt));
            } else if (tf == 2) {
                // Set even when the shape lists no dimensions, so that a declared scalar can be
                // told from a value of unknown shape.
                v.has_shape = true;
                Wire shape(tensor.message(tt));
                while (!shape.done()) {
                    const auto [sf, st] = shape.key();
                    if (sf == 1) v.dims.push_back(parse_dim(shape.message(st)));
                    else shape.skip(st);
                }
            } else {
                tensor.skip(tt);
            }
        }
    }
}

ValueInfo parse_value(std::string_view bytes) {
    ValueInfo v;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        if (field == 1) v.name = w.string(type);
        else if (field == 2) parse_type(w.message(type), v);
        else w.skip(type);
    }
    return v;
}

Graph parse_graph(std::string_view bytes) {
    Graph g;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        switch (field) {
            case 1: g.nodes.push_back(parse_node(w.message(type))); break;
            case 5: {
                Tensor t = parse_tensor(w.message(type));
                // Copied first because the tensor is moved into the map, and the error message
                // still needs its name.
                const std::string name = t.name;
                // emplace() does not replace an existing entry, so a repeated name, the empty one
                // included, shows up here as an error instead of silently losing one tensor.
                if (!g.initializers.emplace(name, std::move(t)).second)
                    damaged("two initializers named '" + name + "'");
                break;
            }
            case 11: g.inputs.push_back(parse_value(w.message(type))); break;
            case 12: g.outputs.push_back(parse_value(w.message(type))); break;
            default: w.skip(type);
        }
    }
    // Done after the loop, because an initializer may stand behind the input of the same name.
    // What is left are the inputs a caller has to supply.
    std::erase_if(g.inputs, [&g](const ValueInfo& v) { return g.initializers.count(v.name) > 0; });
    return g;
}

}  // namespace

// The pointer leads into this node's own vector and is good only while that vector is unchanged.
// Of two attributes with one name the first is found.
const Attribute* Node::attribute(std::string_view name) const {
    for (const auto& a : attributes)
        if (a.name == name) return &a;
    return nullptr;
}

Model parse(std::string_view bytes) {
    Model m;
    bool has_graph = false;
    Wire w(bytes);
    while (!w.done()) {
        const auto [field, type] = w.key();
        switch (field) {
            case 1: m.ir_version = std::int64_t(w.number(type)); break;
            case 7:
                // A second graph field would replace the first.
                m.graph = parse_graph(w.message(type));
                has_graph = true;
                break;
            case 8: {
                Wire opset(w.message(type));
                // Starts as an empty domain and version 0, so an entry that leaves out its domain
                // counts for the standard operators.
                std::pair<std::string, std::int64_t> entry;
                while (!opset.done()) {
                    const auto [of, ot] = opset.key();
                    if (of == 1) entry.first = opset.string(ot);
                    else if (of == 2) entry.second = std::int64_t(opset.number(ot));
                    else opset.skip(ot);
                }
                m.opsets.push_back(std::move(entry));
                break;
            }
            default: w.skip(type);
        }
    }
    // Zero bytes also parse without an error as a message with no fields, so this check is what
    // refuses an empty file.
    if (!has_graph) damaged("it has no graph");
    return m;
}

Model read(const std::filesystem::path& path) {
    // Binary mode matters: text mode on Windows would translate line ends and change the bytes.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw IoError("cannot open " + path.string());
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw IoError("cannot read " + path.string());
    // The readers' views point into `bytes`, which lives until this call returns; the Model holds
    // copies, so nothing in it refers to the buffer afterwards.
    return parse(bytes);
}

}  // namespace brisora::onnx

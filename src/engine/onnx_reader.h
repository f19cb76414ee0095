// A reader of ONNX model files (protobuf's wire format) for the parts our own sessions use: the
// graph's nodes with their attributes, its float initializers, inputs, outputs and operator sets.
#pragma once

// standard library
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brisora::onnx {

/// TensorProto's data type for 32-bit floats.
inline constexpr int FLOAT = 1;
/// TensorProto's data type for 64-bit integers.
inline constexpr int INT64 = 7;

struct Tensor {
    std::string name;
    int data_type = 0;
    std::vector<std::int64_t> dims;
    /// The values when the type is FLOAT (from raw_data or float_data); empty otherwise.
    std::vector<float> floats;
    /// The values when the type is INT64 (from raw_data or int64_data); empty otherwise.
    std::vector<std::int64_t> ints;
    bool external = false;  ///< the values live in another file (not read)
};

struct Attribute {
    std::string name;
    int type = 0;  ///< AttributeProto's type (1 float, 2 int, 3 string, 6 floats, 7 ints, ...)
    float f = 0.0f;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
};

struct Node {
    std::string name;
    std::string op_type;
    std::string domain;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attribute> attributes;

    /// The attribute of that name, or null.
    const Attribute* attribute(std::string_view name) const;
};

/// One dimension of a declared shape: a number, or a name for a free one.
struct Dim {
    std::int64_t value = 0;
    std::string param;
};

struct ValueInfo {
    std::string name;
    int elem_type = 0;
    bool has_shape = false;
    std::vector<Dim> dims;
};

struct Graph {
    std::vector<Node> nodes;
    std::map<std::string, Tensor> initializers;
    std::vector<ValueInfo> inputs;  ///< without the initializers an older file lists among them
    std::vector<ValueInfo> outputs;
};

struct Model {
    std::int64_t ir_version = 0;
    /// (domain, version); the standard operators' domain is "".
    std::vector<std::pair<std::string, std::int64_t>> opsets;
    Graph graph;
};

/// Parses a model from its bytes. Throws ValueError naming what is wrong for bytes that are not a
/// well-formed model (truncated, a length past the end, a wire type protobuf does not have, an
/// initializer whose values do not fill its shape).
Model parse(std::string_view bytes);
/// Reads and parses a file; IoError when it cannot be read.
Model read(const std::filesystem::path& path);

}  // namespace brisora::onnx

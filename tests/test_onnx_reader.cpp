// The ONNX reader: what a written file holds comes back, and damaged or hostile bytes give a
// clear error, never a crash (this suite also runs under the sanitizers).
#include <gtest/gtest.h>

// standard library
#include <cstring>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/onnx_reader.h"
#include "engine/session.h"
#include "engine/session_compact.h"
#include "engine/winograd.h"
#include "support/onnx_writer.h"
#include "support/test_util.h"

namespace brisora::onnx {
namespace {

using test::Pb;

// Round trip through the test writer, checked from the outside in: version, opsets, nodes,
// attributes, initializers, then the graph's inputs and outputs. The size checks are ASSERTs
// because the lines after them index into those lists.
TEST(OnnxReader, ReadsWhatWasWritten) {
    test::CompactOptions options;
    options.body = 1;
    const Model m = parse(test::compact_enlarger(options));
    EXPECT_EQ(m.ir_version, 8);
    ASSERT_EQ(m.opsets.size(), 1u);
    EXPECT_EQ(m.opsets[0], (std::pair<std::string, std::int64_t>{"", 17}));
    const Graph& g = m.graph;
    // conv, 4 for the PReLU, conv, 4, last conv, shortcut, add, shuffle, clip, identity
    ASSERT_EQ(g.nodes.size(), 16u);
    const Node& conv = g.nodes[0];
    EXPECT_EQ(conv.op_type, "Conv");
    EXPECT_EQ(conv.inputs, (std::vector<std::string>{"input", "conv0_w", "conv0_b"}));
    EXPECT_EQ(conv.outputs, (std::vector<std::string>{"conv0"}));
    ASSERT_NE(conv.attribute("pads"), nullptr);
    EXPECT_EQ(conv.attribute("pads")->ints, (std::vector<std::int64_t>{1, 1, 1, 1}));
    // An attribute the node does not have comes back as a null pointer, so callers must test the
    // result before reading through it.
    EXPECT_EQ(conv.attribute("missing"), nullptr);
    EXPECT_EQ(g.nodes[1].attribute("epsilon")->f, 0.0f);
    // The value 0 alone could also be a field that was never read; the type, 1 for a float, shows
    // the attribute really was.
    EXPECT_EQ(g.nodes[1].attribute("epsilon")->type, 1);
    // Counting the list above from 0: conv 0, PReLU 1 to 4, conv 5, PReLU 6 to 9, last conv 10,
    // shortcut 11, add 12, so the shuffle is 13.
    const Node& shuffle = g.nodes[13];
    EXPECT_EQ(shuffle.op_type, "DepthToSpace");
    EXPECT_EQ(shuffle.attribute("mode")->s, "CRD");
    EXPECT_EQ(shuffle.attribute("blocksize")->i, 2);
    // Raw and packed values alike.
    const Tensor& raw = g.initializers.at("conv0_w");
    EXPECT_EQ(raw.dims, (std::vector<std::int64_t>{16, 3, 3, 3}));
    // 16 filters of 3 × 3 × 3 make 432 values, which must agree with the dims.
    EXPECT_EQ(raw.floats.size(), 16u * 27u);
    const Tensor& packed = g.initializers.at("conv1_w");
    EXPECT_EQ(packed.floats.size(), 16u * 16u * 9u);
    EXPECT_EQ(g.initializers.at("minus").floats, std::vector<float>(16, -1.0f));
    // A scalar has no dimensions at all; an empty shape means one value, not none.
    EXPECT_EQ(g.initializers.at("lo").dims, std::vector<std::int64_t>{});
    ASSERT_EQ(g.inputs.size(), 1u);
    EXPECT_EQ(g.inputs[0].name, "input");
    EXPECT_EQ(g.inputs[0].elem_type, FLOAT);
    ASSERT_EQ(g.inputs[0].dims.size(), 4u);
    EXPECT_EQ(g.inputs[0].dims[1].value, 3);
    // A dimension the model leaves open carries a name in param instead of a number in value.
    EXPECT_EQ(g.inputs[0].dims[2].param, "height");
    ASSERT_EQ(g.outputs.size(), 1u);
    EXPECT_EQ(g.outputs[0].name, "output");
}

TEST(OnnxReader, ReadsValuesOneAtATimeAndLeavesOutInitializersListedAsInputs) {
    Pb t;  // dims and float_data not packed, as older writers do
    // Two entries of field 1 give the shape 2 × 2, and four entries of field 4 fill it in the
    // order written.
    t.num(1, 2).num(1, 2).num(2, 1).bytes(8, "w").f32(4, 1.5f).f32(4, -2.0f).f32(4, 0.25f).f32(4, 8.0f);
    Pb a;
    // Field 20 is the attribute's type, 7 for a list of integers; each entry of field 8 adds one
    // element.
    a.bytes(1, "ints").num(20, 7).num(8, 4).num(8, 5);
    Pb n;
    n.bytes(1, "x").bytes(1, "w").bytes(2, "y").bytes(4, "MatMul").msg(5, a).num(99, 7);  // an unknown field
    Pb g;
    // Older ONNX files list weights among the graph inputs too. Here w is both, and only x may
    // remain as an input the caller has to feed.
    g.msg(1, n).msg(5, t).msg(11, test::value("x", {2, 2})).msg(11, test::value("w", {2, 2}));
    g.msg(12, test::value("y", {2, 2}));
    const Model m = parse(test::model(g));
    const Tensor& w = m.graph.initializers.at("w");
    EXPECT_EQ(w.dims, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(w.floats, (std::vector<float>{1.5f, -2.0f, 0.25f, 8.0f}));
    EXPECT_EQ(m.graph.nodes.at(0).attribute("ints")->ints, (std::vector<std::int64_t>{4, 5}));
    ASSERT_EQ(m.graph.inputs.size(), 1u);
    EXPECT_EQ(m.graph.inputs[0].name, "x");
}

TEST(OnnxReader, ReadsIntegerTensorsRawPackedAndOneAtATime) {
    std::string raw;
    // ONNX raw data is little-endian and memcpy writes the host's order, so the two agree on a
    // little-endian machine. The values -1 and 2^40 show that the sign and the upper 32 bits
    // survive.
    for (const std::int64_t v : {std::int64_t(2), std::int64_t(-1), std::int64_t(1) << 40}) {
        char b[8];
        std::memcpy(b, &v, 8);
        raw.append(b, 8);
    }
    Pb from_raw;
    from_raw.packed_ints(1, {3}).num(2, INT64).bytes(8, "raw").bytes(9, raw);
    Pb packed;
    // The trailing 0 must count as a value, or the tensor would look one short.
    packed.packed_ints(1, {2}).num(2, INT64).bytes(8, "packed").packed_ints(7, {4, 0});
    Pb single;
    single.num(1, 1).num(2, INT64).bytes(8, "single").num(7, 9);
    Pb outside;  // stored in another file: no values
    outside.packed_ints(1, {1}).num(2, INT64).bytes(8, "outside").num(14, 1);
    const Model m = parse(test::model(Pb{}.msg(5, from_raw).msg(5, packed).msg(5, single).msg(5, outside)));
    const auto& inits = m.graph.initializers;
    EXPECT_EQ(inits.at("raw").ints, (std::vector<std::int64_t>{2, -1, std::int64_t(1) << 40}));
    EXPECT_EQ(inits.at("packed").ints, (std::vector<std::int64_t>{4, 0}));
    EXPECT_EQ(inits.at("single").ints, (std::vector<std::int64_t>{9}));
    // The shape asks for one value and none is there, yet this parses: data kept outside the file
    // is exempt from the count check that refuses the two tensors below.
    EXPECT_TRUE(inits.at("outside").ints.empty());
    EXPECT_TRUE(inits.at("raw").floats.empty());
    // A float tensor keeps no integers, and integers that do not fill the shape are damage.
    EXPECT_TRUE(parse(test::model(Pb{}.msg(5, test::tensor("f", {1}, {1.0f})))).graph.initializers.at("f").ints.empty());
    Pb short_raw;
    // Two 64-bit integers need 16 bytes; 12 hold one and a half.
    short_raw.packed_ints(1, {2}).num(2, INT64).bytes(8, "short").bytes(9, raw.substr(0, 12));
    EXPECT_THROW(parse(test::model(Pb{}.msg(5, short_raw))), ValueError);
    Pb few;
    few.packed_ints(1, {3}).num(2, INT64).bytes(8, "few").packed_ints(7, {1, 2});
    EXPECT_THROW(parse(test::model(Pb{}.msg(5, few))), ValueError);
}

/// Parses or throws ValueError: anything else (another exception, a crash) fails.
void parses_or_refuses(std::string_view bytes) {
    try {
        parse(bytes);
    } catch (const ValueError& e) {
        // A refusal must also say the file is damaged. A parse that succeeds is accepted as well,
        // since a changed byte can leave a readable model.
        EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
}

TEST(OnnxReader, DamagedBytesGiveAClearError) {
    const std::string good = test::model(Pb{});
    Pb dims_out_of_range;
    // Each dimension fits in 32 bits, but together they ask for 2^60 floats.
    dims_out_of_range.packed_ints(1, {1 << 30, 1 << 30}).num(2, 1).bytes(8, "huge");
    // Two dimensions within the bound whose product passes 2^64: it must not wrap to a small count.
    Pb dims_wrapping;
    // 2^33 × 2^33 is 2^66, which is 0 in 64-bit arithmetic. A plain product would then match the
    // zero values stored and let the tensor through.
    dims_wrapping.packed_ints(1, {std::int64_t(1) << 33, std::int64_t(1) << 33, 4}).num(2, 1).bytes(8, "wrap");
    Pb dims_negative;
    dims_negative.packed_ints(1, {-4}).num(2, 1).bytes(8, "negative");
    Pb raw_short = test::tensor("short", {4}, {1.0f, 2.0f, 3.0f});
    Pb packed_odd;
    packed_odd.packed_ints(1, {1}).num(2, 1).bytes(4, "abc");
    Pb float_attr_wrong;
    // Field 2 holds the attribute's float as a fixed 4-byte value; here it is written as a varint
    // instead.
    float_attr_wrong.bytes(1, "f").num(2, 5);
    // A protobuf key is field number × 8 + wire type. The strings with a zero byte or a cut value
    // pass their length explicitly, because a plain C string would end at the first zero.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty: no graph", ""},
        {"a length past the end", std::string("\x3a\xff\x01", 3)},
        {"a number of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01"},
        {"a group's wire type", std::string("\x0b")},
        {"wire type 7", std::string("\x0f")},
        {"field number 0", std::string("\x00\x00", 2)},
        {"cut inside a fixed value", std::string("\x1d\x01\x02", 3)},
        {"a shape out of range", test::model(Pb{}.msg(5, dims_out_of_range))},
        {"a shape whose product wraps", test::model(Pb{}.msg(5, dims_wrapping))},
        {"a negative dimension", test::model(Pb{}.msg(5, dims_negative))},
        {"raw values too few", test::model(Pb{}.msg(5, raw_short))},
        {"packed floats of 3 bytes", test::model(Pb{}.msg(5, packed_odd))},
        {"a float attribute as a number", test::model(Pb{}.msg(1, Pb{}.bytes(4, "Relu").msg(5, float_attr_wrong)))},
        {"two initializers of one name",
         test::model(Pb{}.msg(5, test::tensor("a", {1}, {1.0f})).msg(5, test::tensor("a", {1}, {2.0f})))},
    };
    // The control: the same wrapper around an empty graph parses, so the refusals below come from
    // the damage alone.
    EXPECT_NO_THROW(parse(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(parse(c.bytes), ValueError);
        // The second parse checks the message, which EXPECT_THROW does not look at.
        parses_or_refuses(c.bytes);
    }
}

TEST(OnnxReader, EveryCutAndFlippedByteOfAModelIsReadOrRefused) {
    test::CompactOptions options;
    options.body = 0;
    const std::string good = test::compact_enlarger(options);
    // Each length below 4096 is tried, then every seventh, which bounds the number of parses on a
    // long model.
    for (std::size_t n = 0; n < good.size(); n += n < 4096 ? 1 : 7) parses_or_refuses(std::string_view(good).substr(0, n));
    // The fixed seed gives the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        std::string bad = good;
        // One to three bytes change per round. A byte may be replaced by itself, so some rounds
        // still parse.
        for (int k = 0; k < 1 + i % 3; ++k) bad[rng() % bad.size()] = char(rng());
        parses_or_refuses(bad);
    }
}

TEST(OnnxReader, AMissingFileIsAnIoError) {
    test::TempDir dir;
    // A file that cannot be opened is an IoError; bad content is a ValueError. Callers can tell
    // the two apart by type.
    EXPECT_THROW(read(dir / "none.onnx"), IoError);
}

TEST(OnnxReader, ADamagedEnlargerFileFailsItsBuildWithAnError) {
    test::TempDir dir;
    const std::string good = test::compact_enlarger({});
    const auto path = dir / "cut.onnx";
    test::write_file(path, good.substr(0, good.size() / 2));
    session::BuildRequest request;
    request.engine = session::ENGINE_CPU;
    request.file = path;
    request.override_dims = true;
    request.height = request.width = 16;
    std::string why;
    if (!winograd::variant().empty()) {
        EXPECT_THROW(session::build_compact_session(request, &why), ValueError);
    }
    // Through the processor's backend: our reader refuses it, ONNX Runtime then gives its error.
    if (!session::runtime_error().empty()) GTEST_SKIP() << "no runtime";
    // The forced choice outlives this test unless it is set back. The check between is an EXPECT,
    // so the reset still runs when the build does not throw.
    session::_force_kernels(session::Kernels::OWN);
    EXPECT_THROW(session::cpu_backend()->build(request), RuntimeError);
    session::_force_kernels(session::Kernels::AUTO);
}

}  // namespace
}  // namespace brisora::onnx

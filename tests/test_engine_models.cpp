// The model catalogue: its table, the roles and the look-ups over the models folder.
#include <gtest/gtest.h>

// standard library
#include <filesystem>
#include <set>
#include <string>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "support/test_util.h"

namespace brisora::models {
namespace {

using test::TempDir;

// Gives each test an empty models folder of its own. The folder is a setting that outlives the
// test, so TearDown goes back to the default while the temporary folder still exists.
class ModelsFolder : public ::testing::Test {
protected:
    void SetUp() override { set_models_dir(dir.path()); }
    void TearDown() override { set_models_dir({}); }
    // The content is no real model, which is enough because these look-ups depend on the files
    // being there and not on what they hold.
    void touch(const std::string& file) { test::write_file(dir / file, "onnx"); }
    void touch_all() {
        for (const auto& spec : MODELS) {
            touch(spec.file);
            // An empty gpu_file means that the model has no separate file for the card, so there
            // is nothing to create.
            if (!spec.gpu_file.empty()) touch(spec.gpu_file);
        }
    }
    TempDir dir;
};

TEST(Catalogue, HoldsTheTenModelsInOrderWithTheirFigures) {
    struct Row {
        const char* id;
        const char* kind;
        int scale, tile;
        bool fixed;
        const char* gpu_file;
        int pad, card_mb, cpu_mb;
    };
    // The expected table is written out in full, so a change to any figure in the catalogue has to
    // be made here too. The order counts as well, because rows are matched by position.
    const Row rows[] = {
        {"realesr-general-x4v3", UPSCALE, 4, 256, false, "", 24, 150, 100},
        {"scunet-real-gan", DENOISE, 1, 256, true, "", 24, 2400, 1200},
        {"realesrgan-x4plus", UPSCALE, 4, 336, false, "", 48, 2400, 4400},
        {"hat-real-x4", UPSCALE, 4, 256, true, "", 24, 5800, 7700},
        {"scratch-detector", SCRATCHES, 1, 256, false, "", 24, 1100, 700},
        {"lama", INPAINT, 1, 512, false, "", 24, 1300, 850},
        {"ddcolor-artistic", COLORIZE, 1, 512, true, "", 24, 4000, 3100},
        {"fastdvdnet", DENOISE_VIDEO, 1, 0, false, "fastdvdnet-fp16.onnx", 24, 2300, 2300},
        {"realesr-general-x4v3-half", UPSCALE_HALF, 2, 256, false, "realesr-general-x4v3-half-fp16.onnx", 24, 100,
         100},
        {"rife", INTERPOLATE, 1, 0, false, "", 24, 1000, 1000},
    };
    // Must stop on a mismatch: the loop steps through rows once per model and would run past the
    // end if the catalogue were longer.
    ASSERT_EQ(MODELS.size(), std::size(rows));
    std::size_t i = 0;
    for (const auto& spec : MODELS) {
        const Row& row = rows[i++];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(spec.id, row.id);
        EXPECT_EQ(spec.file, std::string(row.id) + ".onnx");
        EXPECT_EQ(spec.kind, row.kind);
        EXPECT_EQ(spec.scale, row.scale);
        EXPECT_EQ(spec.tile, row.tile);
        EXPECT_EQ(spec.fixed_shape, row.fixed);
        EXPECT_EQ(spec.gpu_file, row.gpu_file);
        EXPECT_EQ(spec.pad, row.pad);
        EXPECT_EQ(spec.session_mb, std::make_pair(row.card_mb, row.cpu_mb));
        EXPECT_FALSE(spec.licence.empty());
        EXPECT_FALSE(spec.source.empty());
    }
    // The two look-ups differ for an unknown id: find gives a null pointer, at throws.
    EXPECT_EQ(MODELS.find("nope"), nullptr);
    EXPECT_THROW(MODELS.at("nope"), ValueError);
    EXPECT_TRUE(MODELS.contains(PROBE_MODEL));
}

TEST(Catalogue, RolesNameCatalogueModelsAndCoverEveryModel) {
    ASSERT_EQ(ROLES.size(), 24u);
    std::set<std::string> named;
    for (const auto& role : ROLES) {
        EXPECT_TRUE(MODELS.contains(role.model_id)) << role.model_id;
        named.insert(role.model_id);
    }
    // Each role's id was found in the catalogue above, so equal counts mean that no model is left
    // without a role.
    EXPECT_EQ(named.size(), MODELS.size());
    EXPECT_EQ(ROLES[0].kind, DENOISE);
    EXPECT_EQ(ROLES[0].quality, QUALITY_FAST);
    EXPECT_EQ(role_model_id(UPSCALE, QUALITY_FAST), "realesr-general-x4v3");
    EXPECT_EQ(role_model_id(UPSCALE, QUALITY_STANDARD), "realesrgan-x4plus");
    EXPECT_EQ(role_model_id(UPSCALE, QUALITY_MAX), "hat-real-x4");
    EXPECT_EQ(role_model_id(INTERPOLATE, QUALITY_MAX), "rife");
    // An unknown kind gives an empty id, not an exception.
    EXPECT_EQ(role_model_id("nope", QUALITY_MAX), "");
}

TEST(Catalogue, DefaultFolderIsBesideTheExecutable) {
    // Clears any folder set earlier, so the result does not depend on the order of the tests.
    set_models_dir({});
    EXPECT_EQ(models_dir(), std::filesystem::absolute(program_dir() / "models"));
    const ModelSpec& spec = MODELS.at("realesr-general-x4v3");
    EXPECT_EQ(spec.path(), models_dir() / "realesr-general-x4v3.onnx");
    // Without a file for the card, gpu_path falls back to the ordinary one; fastdvdnet below has
    // its own.
    EXPECT_EQ(spec.gpu_path(), spec.path());
    EXPECT_EQ(MODELS.at("fastdvdnet").gpu_path(), models_dir() / "fastdvdnet-fp16.onnx");
}

TEST_F(ModelsFolder, ForRoleGivesTheModelOnlyWhenItsFilesAreThere) {
    // The role exists, but the folder is still empty, so there is no model to give.
    EXPECT_FALSE(for_role(UPSCALE, QUALITY_FAST));
    touch_all();
    auto fast = for_role(UPSCALE, QUALITY_FAST);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->id, "realesr-general-x4v3");
    // An unknown quality or kind gives nothing even with all files present, and does not throw.
    EXPECT_FALSE(for_role(UPSCALE, "ultra"));
    EXPECT_FALSE(for_role("sharpen", QUALITY_FAST));

    // Removed after successful look-ups, so the answer has to come from the disk each time and not
    // from an earlier result.
    std::filesystem::remove(dir / "hat-real-x4.onnx");
    // A missing model is not replaced by one of lower quality: max gives nothing although standard
    // still works.
    EXPECT_FALSE(for_role(UPSCALE, QUALITY_MAX));
    EXPECT_TRUE(for_role(UPSCALE, QUALITY_STANDARD));
    EXPECT_EQ(missing_models(), std::vector<std::string>{"hat-real-x4"});
}

TEST_F(ModelsFolder, ACardFileMissingMakesTheModelUnavailableEverywhere) {
    touch_all();
    // The ordinary fastdvdnet.onnx stays in place. A model counts as available only with both of
    // its files, and the missing list names it by id, not by file.
    std::filesystem::remove(dir / "fastdvdnet-fp16.onnx");
    for (const char* q : QUALITIES) EXPECT_FALSE(for_role(DENOISE_VIDEO, q)) << q;
    EXPECT_FALSE(MODELS.at("fastdvdnet").available());
    EXPECT_EQ(missing_models(), std::vector<std::string>{"fastdvdnet"});
}

TEST_F(ModelsFolder, MissingModelsListsEveryIdOnceSorted) {
    // The ids are sorted and do not follow the catalogue, where realesr-general-x4v3 comes first.
    EXPECT_EQ(missing_models(),
              (std::vector<std::string>{"ddcolor-artistic", "fastdvdnet", "hat-real-x4", "lama", "realesr-general-x4v3",
                                        "realesr-general-x4v3-half", "realesrgan-x4plus", "rife", "scratch-detector",
                                        "scunet-real-gan"}));
    touch_all();
    EXPECT_TRUE(missing_models().empty());
    std::filesystem::remove(dir / "scunet-real-gan.onnx");
    EXPECT_EQ(missing_models(), std::vector<std::string>{"scunet-real-gan"});  // three roles, listed once
}

TEST_F(ModelsFolder, AFolderNamedLikeTheFileIsNotTheFile) {
    touch_all();
    std::filesystem::remove(dir / "lama.onnx");
    // The path exists again, now as a directory, so a mere check for existence would wrongly
    // accept it.
    std::filesystem::create_directory(dir / "lama.onnx");
    EXPECT_FALSE(MODELS.at("lama").available());
    EXPECT_FALSE(for_role(INPAINT, QUALITY_FAST));
}

TEST(FileMetadata, ReadsAKeyAfterTheGraphAndNothingWhereThereIsNone) {
    const std::filesystem::path models = test::build_dir() / "test_models";
    EXPECT_EQ(file_metadata(models / "sized" / "scratch-detector-64.onnx", "working_short_side"), "64");
    // The value comes back as the text stored in the file; making a number of it is left to the
    // caller.
    EXPECT_EQ(file_metadata(models / "sized" / "scratch-detector-x64.onnx", "working_short_side"), "x64");
    EXPECT_EQ(file_metadata(models / "sized" / "scratch-detector-64.onnx", "source"), "brisora tests");
    // The key has to match as a whole: "working" is only the beginning of a key that this file
    // does have.
    EXPECT_EQ(file_metadata(models / "sized" / "scratch-detector-64.onnx", "working"), std::nullopt);
    // An intact file without the key gives nullopt; exceptions are kept for files that cannot be
    // read.
    EXPECT_EQ(file_metadata(models / "scratch-detector.onnx", "working_short_side"), std::nullopt);
}

TEST(FileMetadata, DamagedOrMissingFileIsAClearError) {
    const std::string whole = test::read_file(test::build_dir() / "test_models" / "sized" / "scratch-detector-64.onnx");
    TempDir dir;
    // The first two cases are a real model cut in half and the same model short of its last three
    // bytes; the others are built by hand. Each must end in the same error, not in a hang or an
    // empty result.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in the graph", whole.substr(0, whole.size() / 2)},
        {"cut in the metadata", whole.substr(0, whole.size() - 3)},
        {"a length past the end", std::string("\x3a\xff\xff\x03", 4)},
        {"an endless varint", std::string(12, '\xff')},
        {"a group", std::string("\x0b\x0c", 2)},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "m.onnx", c.bytes);
        try {
            file_metadata(dir / "m.onnx", "working_short_side");
            // Reached only when nothing was thrown. The failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            // The message names the file without its folder, so the expected text holds wherever
            // the temporary folder lies.
            EXPECT_STREQ(e.what(), "the model file 'm.onnx' is damaged") << c.name;
        }
    }
    EXPECT_THROW(file_metadata(dir / "none.onnx", "working_short_side"), RuntimeError);
}

}  // namespace
}  // namespace brisora::models

// Result files: each writer's own temporary file and the final name taken without replacing another's.
#include "platform/result_file.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// system
#include <unistd.h>

// third-party
#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::platform;
namespace fs = std::filesystem;
namespace test = brisora::test;

namespace {

// A directory iterator gives its entries in no fixed order, so the names are sorted to compare
// with a literal list. The sort is by byte: a space comes before a dot, which puts "x_brisora
// (2).jpg" ahead of "x_brisora.jpg".
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// A finished temporary file of `target` holding `text`.
fs::path finished(const fs::path& target, const std::string& text) {
    // The file is made beside `target` and stays on disk after the close; the caller owns it until
    // take_name gives it its final name.
    const TempFile temp = create_temp(target, "part");
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a path.
    EXPECT_EQ(::write(temp.fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(temp.fd);
    return temp.path;
}

}  // namespace

TEST(ResultFile, NextNameContinuesTheSeries) {
    const struct {
        const char* name;
        const char* next;
    } cases[] = {
        {"/f/x_brisora.jpg", "/f/x_brisora (2).jpg"},
        {"/f/x_brisora (2).jpg", "/f/x_brisora (3).jpg"},
        {"/f/x_brisora (19).mp4", "/f/x_brisora (20).mp4"},
        {"/f/.hidden_brisora.mp4", "/f/.hidden_brisora (2).mp4"},
        {"/f/noext", "/f/noext (2)"},
        // Not a number of the series: the name is a stem like any other.
        {"/f/x (1).jpg", "/f/x (1) (2).jpg"},
        {"/f/x (02).jpg", "/f/x (02) (2).jpg"},
        {"/f/x (a).jpg", "/f/x (a) (2).jpg"},
        {"/f/x ().jpg", "/f/x () (2).jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(next_name(c.name), fs::path(c.next)) << c.name;
}

TEST(ResultFile, TemporariesAreEachWritersOwnAndNeverALink) {
    test::TempDir dir;
    const fs::path target = dir / "r.png";
    test::write_file(dir / "victim.txt", "keep me");
    std::set<fs::path> made;
    // Closing does not delete, so the earlier temporaries still stand in the folder while each
    // further name is chosen.
    for (int i = 0; i < 50; ++i) {
        const TempFile temp = create_temp(target, "part");
        // Fatal, so a negative descriptor never reaches close().
        ASSERT_GE(temp.fd, 0);
        ::close(temp.fd);
        EXPECT_TRUE(temp.path.is_absolute());
        // The temporary has to share the target's folder, because a rename or a hard link cannot
        // cross file systems.
        EXPECT_EQ(temp.path.parent_path(), dir.path());
        // rfind with position 0 looks only at the start, which makes it a prefix test.
        EXPECT_EQ(temp.path.filename().string().rfind("r.png.", 0), 0u) << temp.path;
        EXPECT_EQ(temp.path.extension(), ".part");
        EXPECT_TRUE(made.insert(temp.path).second) << "a name given twice: " << temp.path;
    }
    const TempFile video = create_temp(target, "video.part");
    ::close(video.fd);
    // extension() would give just ".part" here, so the two-part suffix is searched for in the
    // whole name.
    EXPECT_NE(video.path.filename().string().find(".video.part"), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "victim.txt"), "keep me");

    try {
        // The folder "gone" does not exist. The error must carry errno and name the target the
        // caller asked for.
        create_temp(dir / "gone" / "r.png", "part");
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.errno_value, ENOENT);
        EXPECT_NE(std::string(e.what()).find((dir / "gone" / "r.png").string()), std::string::npos) << e.what();
    }
}

TEST(ResultFile, AFreshNameNeverReplacesWhatStandsThere) {
    test::TempDir dir;
    const fs::path target = dir / "x_brisora.jpg";
    // The name is free, so the target itself comes back and no number is added.
    EXPECT_EQ(take_name(finished(target, "first"), target, Naming::Fresh), target);
    // Taken by a file, a folder and a dangling link: each is passed over, none is touched.
    EXPECT_EQ(take_name(finished(target, "second"), target, Naming::Fresh), dir / "x_brisora (2).jpg");
    fs::create_directory(dir / "x_brisora (3).jpg");
    // A check that follows links would report this name as free, since its destination does not
    // exist.
    fs::create_symlink(dir / "nowhere", dir / "x_brisora (4).jpg");
    EXPECT_EQ(take_name(finished(target, "third"), target, Naming::Fresh), dir / "x_brisora (5).jpg");
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(test::read_file(dir / "x_brisora (2).jpg"), "second");
    EXPECT_EQ(test::read_file(dir / "x_brisora (5).jpg"), "third");
    EXPECT_TRUE(fs::is_symlink(dir / "x_brisora (4).jpg"));
    // Had the link been opened for writing, "nowhere" would have been created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A name chosen further along the series goes on from there.
    EXPECT_EQ(take_name(finished(target, "fourth"), dir / "x_brisora (2).jpg", Naming::Fresh),
              dir / "x_brisora (6).jpg");
    // Four results, the folder and the link make six names; a temporary left behind would show up
    // as a seventh.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"x_brisora (2).jpg", "x_brisora (3).jpg",
                                                              "x_brisora (4).jpg", "x_brisora (5).jpg",
                                                              "x_brisora (6).jpg", "x_brisora.jpg"}));
}

TEST(ResultFile, ARedoReplacesAndFailuresLeaveTheTemporary) {
    test::TempDir dir;
    const fs::path target = dir / "r.jpg";
    test::write_file(target, "earlier");
    EXPECT_EQ(take_name(finished(target, "again"), target, Naming::Replace), target);
    EXPECT_EQ(test::read_file(target), "again");
    // The only name left is the target's, so the temporary was moved and not copied.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"r.jpg"});

    // A folder in the way of a replacement: the caller gets errno and still has its temporary.
    fs::create_directory(dir / "d.jpg");
    const fs::path temp = finished(dir / "d.jpg", "x");
    try {
        take_name(temp, dir / "d.jpg", Naming::Replace);
        FAIL();
    } catch (const IoError& e) {
        // The system refuses to put a plain file in the place of a folder, and that errno has to
        // arrive unchanged.
        EXPECT_EQ(e.errno_value, EISDIR) << e.what();
    }
    // After a failure the temporary still belongs to the caller, who can try another name or
    // delete it.
    EXPECT_TRUE(fs::exists(temp));
}

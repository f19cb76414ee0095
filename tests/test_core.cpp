// Shared types: the picture array's buffer sharing, sizes and errors; the layering of the engine.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <fstream>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core.h"
#include "support/test_util.h"

using namespace brisora;

TEST(Array, CopiesShareTheBufferAndCloneDoesNot) {
    Array a(3, 4, 3, DType::F32);
    Array b = a;
    EXPECT_TRUE(a.same_buffer(b));
    b.at<float>(2, 3, 1) = 0.5f;
    EXPECT_EQ(a.at<float>(2, 3, 1), 0.5f);
    Array c = a.clone();
    EXPECT_FALSE(a.same_buffer(c));
    c.at<float>(2, 3, 1) = 0.25f;
    EXPECT_EQ(a.at<float>(2, 3, 1), 0.5f);
    EXPECT_EQ(a.byte_size(), 3u * 4 * 3 * 4);
}

TEST(Array, RefusesWrongTypesAndImpossibleSizes) {
    Array a(2, 2, 3, DType::U16);
    EXPECT_THROW(a.data<std::uint8_t>(), ValueError);
    EXPECT_NO_THROW(a.data<std::uint16_t>());
    EXPECT_THROW(Array(-1, 2, 3, DType::U8), ValueError);
    EXPECT_THROW(Array(2, 2, 0, DType::U8), ValueError);
    EXPECT_THROW(Array(1 << 30, 1 << 30, 1 << 20, DType::F32), ValueError);
    Array zero(0, 5, 3, DType::U8);
    EXPECT_TRUE(zero.empty());
}

TEST(Rounding, HalvesGoToEven) {
    const struct { double in, out; } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, -0}, {-1.5, -2}, {2.4999, 2}};
    for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
}

TEST(Errors, CancelledIsNotAFailure) {
    bool caught_as_error = false;
    try {
        throw Cancelled();
    } catch (const Error&) {
        caught_as_error = true;
    } catch (const Cancelled&) {
    }
    EXPECT_FALSE(caught_as_error);
    IoError io("disk full", 28);
    EXPECT_EQ(io.errno_value, 28);
    EXPECT_STREQ(io.what(), "disk full");
}

namespace {

// Every include line of the .cpp and .h files under src/<folder>, with the file it is in.
std::vector<std::pair<std::string, std::string>> includes_under(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> found;
    const fs::path root = fs::path(BRISORA_SOURCE_DIR) / "src" / folder;
    if (!fs::is_directory(root)) return found;
    const std::regex include(R"(^\s*#\s*include\s*([<"][^>"]+[>"]))");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".in")) continue;
        std::ifstream f(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(f, line))
            if (std::regex_search(line, m, include)) found.emplace_back(entry.path().string(), m[1].str());
    }
    return found;
}

bool is_qt(const std::string& header) { return header.size() > 1 && header[1] == 'Q'; }
bool names(const std::string& header, const std::string& folder) { return header.rfind("\"" + folder + "/", 0) == 0; }

}  // namespace

TEST(Layers, TheQtFreeFoldersIncludeNoQt) {
    std::size_t files = 0;
    for (const std::string folder : {"engine", "photo"}) {
        for (const auto& [file, header] : includes_under(folder)) {
            EXPECT_FALSE(is_qt(header)) << file << ": " << header;
            ++files;
        }
    }
    // The foundation's Qt-free modules: everything there but the single-instance channel.
    for (const auto& [file, header] : includes_under("foundation")) {
        if (file.find("single_instance") == std::string::npos) {
            EXPECT_FALSE(is_qt(header)) << file << ": " << header;
        }
    }
    EXPECT_GT(files, 0u);
}

TEST(Layers, NothingIncludesALayerAboveIt) {
    for (const std::string folder : {"engine", "photo", "foundation", "video", "platform"})
        for (const auto& [file, header] : includes_under(folder))
            EXPECT_FALSE(names(header, "ui") || names(header, "app")) << file << ": " << header;
    for (const auto& [file, header] : includes_under("ui")) EXPECT_FALSE(names(header, "app")) << file << ": " << header;
    // The scan must see the folder prefixes, or an empty result would prove nothing.
    bool saw_prefix = false;
    for (const auto& [file, header] : includes_under("ui")) saw_prefix |= names(header, "ui");
    EXPECT_TRUE(saw_prefix);
}

TEST(ProgramDir, IsTheFolderOfTheTestExecutable) {
    EXPECT_EQ(program_dir(), brisora::test::build_dir());
}

TEST(ParallelFor, CoversEveryIndexOnceAndPassesOnTheFirstFailure) {
    for (int threads : {1, 3, 8}) {
        std::vector<std::atomic<int>> seen(1000);
        parallel_for(1000, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) seen[std::size_t(i)]++;
        }, threads, 7);
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1) << threads;
    }
    int calls = 0;
    parallel_for(0, [&](int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(parallel_for(100, [](int begin, int) {
        if (begin == 0) throw ValueError("first chunk");
    }, 4), ValueError);
}

TEST(Array, LargeBuffersStartZeroAndCloneWhole) {
    // Large enough for the huge-page allocation.
    Array a(1500, 2000, 3, DType::F32);
    const float* p = a.data<float>();
    EXPECT_EQ(*std::max_element(p, p + a.value_count()), 0.0f);
    a.at<float>(1499, 1999, 2) = 3.0f;
    const Array b = a.clone();
    EXPECT_EQ(b.at<float>(1499, 1999, 2), 3.0f);
    EXPECT_FALSE(a.same_buffer(b));
}

TEST(ParallelFor, TheThreadCapApplies) {
    set_parallel_threads(1);
    EXPECT_EQ(parallel_threads(), 1);
    int calls = 0;
    parallel_for(1000, [&](int b, int e) {
        ++calls;
        EXPECT_EQ(b, 0);
        EXPECT_EQ(e, 1000);
    });
    EXPECT_EQ(calls, 1);
    set_parallel_threads(0);
    EXPECT_GE(parallel_threads(), 1);
}

// The distinct threads a parallel_for over 64 slow-enough chunks ran on.
static std::set<std::thread::id> threads_used(int asked) {
    std::mutex lock;
    std::set<std::thread::id> ids;
    parallel_for(64, [&](int, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard hold(lock);
        ids.insert(std::this_thread::get_id());
    }, asked);
    return ids;
}

TEST(ParallelFor, AThreadsCapHoldsOnItsOwnThreadOnly) {
    const int cores = parallel_threads();
    struct Case {
        int cap, asked;
        std::size_t at_most;
    };
    for (const Case c : {Case{1, 0, 1}, Case{1, 8, 1}, Case{2, 8, 2}, Case{3, 0, 3}}) {
        const ParallelCap guard(c.cap);
        EXPECT_EQ(parallel_threads(), std::min(cores, c.cap));
        const std::set<std::thread::id> ids = threads_used(c.asked);
        EXPECT_LE(ids.size(), c.at_most) << c.cap << " " << c.asked;
        if (c.cap == 1) {
            EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
        }
        // Another thread is not bound by this one's cap.
        int elsewhere = 0;
        std::thread([&] { elsewhere = parallel_threads(); }).join();
        EXPECT_EQ(elsewhere, cores);
    }
    EXPECT_EQ(parallel_threads(), cores);
}

TEST(ParallelFor, CapsNestAndEndInOrder) {
    const int cores = parallel_threads();
    {
        const ParallelCap outer(2);
        {
            const ParallelCap inner(1);
            EXPECT_EQ(parallel_threads(), 1);
            EXPECT_EQ(threads_used(0).size(), 1u);
        }
        EXPECT_EQ(parallel_threads(), std::min(cores, 2));
        // Every index still runs once under a cap.
        std::vector<std::atomic<int>> seen(500);
        parallel_for(500, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) seen[std::size_t(i)]++;
        }, 8);
        for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
    EXPECT_EQ(parallel_threads(), cores);
}

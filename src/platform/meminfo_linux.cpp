// The memory the process can still take, from the kernel's own accounting.
#include "platform/meminfo.h"

// standard library
#include <charconv>
#include <fstream>
#include <sstream>

namespace brisora::platform {
namespace {

// Works out how many bytes the process can still take from small text files of the kernel, read
// afresh on each call. available_commit_bytes() adds free memory and swap, and cgroup_room() can
// only lower that sum. Unreadable memory figures give no result, whereas an absent or unlimited
// cgroup leaves the sum as it is. parse_int() skips leading blanks and stops at the first
// character after the number, so "  2048 kB" gives 2048.
std::optional<std::int64_t> parse_int(const std::string& text) {
    std::int64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p == b) return std::nullopt;
    return v;
}

std::optional<std::string> first_line(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return std::nullopt;
    return line;
}

// Room left under the cgroup v2 limit of this process, or none when unlimited or unknown.
std::optional<std::int64_t> cgroup_room(const std::string& self_cgroup, const std::string& root) {
    std::ifstream f(self_cgroup);
    std::string line, group;
    // The cgroup v2 entry starts with "0::", so "0::/user.slice/app" gives "/user.slice/app",
    // which is then appended to the root.
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) group = line.substr(3);
    if (group.empty()) return std::nullopt;
    const std::string dir = root + group;
    const auto max = first_line(dir + "/memory.max");
    const auto current = first_line(dir + "/memory.current");
    // The kernel writes the word "max" when the group has no limit.
    if (!max || !current || *max == "max") return std::nullopt;
    const auto limit = parse_int(*max);
    const auto used = parse_int(*current);
    if (!limit || !used) return std::nullopt;
    // Usage can stand above a limit that was lowered later: a limit of 1000 with 1200 used gives
    // 0, not -200.
    return std::max<std::int64_t>(0, *limit - *used);
}

}  // namespace

std::optional<std::int64_t> available_commit_bytes(std::string* why, const std::string& meminfo,
                                                   const std::string& self_cgroup, const std::string& cgroup_root) {
    std::ifstream f(meminfo);
    if (!f) {
        if (why) *why = "cannot open '" + meminfo + "'";
        return std::nullopt;
    }
    std::optional<std::int64_t> avail_kb, swap_kb;
    std::string line;
    while (std::getline(f, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "MemAvailable") avail_kb = parse_int(line.substr(colon + 1));
        else if (key == "SwapFree") swap_kb = parse_int(line.substr(colon + 1));
    }
    // A machine without swap still passes, because its SwapFree line reads 0, which is a figure.
    if (!avail_kb || !swap_kb) {
        if (why) *why = "no MemAvailable or SwapFree in '" + meminfo + "'";
        return std::nullopt;
    }
    // The kernel's kB are 1024 bytes: 2000 kB and 500 kB make 2,560,000 bytes.
    std::int64_t bytes = (*avail_kb + *swap_kb) * 1024;
    if (auto room = cgroup_room(self_cgroup, cgroup_root)) bytes = std::min(bytes, *room);
    return bytes;
}

}  // namespace brisora::platform

// The memory the process can still take, from the kernel's own accounting.
#pragma once

// standard library
#include <cstdint>
#include <optional>
#include <string>

namespace brisora::platform {

/// Free memory plus free swap (MemAvailable + SwapFree of `meminfo`), lowered to what the
/// process's cgroup v2 limit still allows when one applies (`cgroup_root` + the group of
/// `self_cgroup`). None when the figures cannot be read; `why` then says what failed.
/// The paths are parameters so tests can give their own files.
std::optional<std::int64_t> available_commit_bytes(std::string* why = nullptr,
                                                   const std::string& meminfo = "/proc/meminfo",
                                                   const std::string& self_cgroup = "/proc/self/cgroup",
                                                   const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace brisora::platform

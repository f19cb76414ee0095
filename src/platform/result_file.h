// Result files beside their final name: a temporary file of each writer's own, and the final
// name taken without ever replacing what another writer put there meanwhile.
#pragma once

// standard library
#include <filesystem>
#include <string_view>

namespace brisora::platform {

/// How a finished result takes its name.
enum class Naming {
    /// Replaces a file of that name: the caller's own earlier result of the same item.
    Replace,
    /// Never replaces: when the name was taken since it was chosen, the next " (n)" name is used.
    Fresh,
};

/// A temporary file made by one writer: "<target's name>.<random>.<kind>" in the target's
/// folder, created exclusively and never through a link, open for reading and writing.
/// `path` is absolute. The caller owns `fd` and the file (it removes it on failure).
struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};

/// Makes the temporary file of `target` ("part", "video.part"). Throws IoError
/// "cannot create '<path>': <system text>" carrying errno.
TempFile create_temp(const std::filesystem::path& target, std::string_view kind);

/// The name after `name` in its series: "x.jpg" → "x (2).jpg", "x (2).jpg" → "x (3).jpg".
std::filesystem::path next_name(const std::filesystem::path& name);

/// Moves the finished temporary file `temp` onto `target` as `naming` says and returns the name
/// it now has. A fresh name is taken atomically (renameat2 with RENAME_NOREPLACE, else link and
/// unlink). Throws IoError "cannot move the result to '<name>': <system text>" carrying errno;
/// `temp` is then still there for the caller to remove. Any thread.
std::filesystem::path take_name(const std::filesystem::path& temp, const std::filesystem::path& target, Naming naming);

}  // namespace brisora::platform

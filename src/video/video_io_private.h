// Helpers shared by the video_io source files; not for other modules.
#pragma once

// standard library
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// ours
#include "foundation/logging_setup.h"
#include "platform/child_process.h"
#include "video/video_io.h"

namespace brisora::video_io::detail {

/// The logger "video_io".
const logging::Logger& log();

/// `text` with every byte that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_replaced(std::string_view text);

/// `value` with exactly `decimals` decimals, whatever the C locale says ("2.500000").
std::string fixed(double value, int decimals);

/// The absolute form of a path as FFmpeg must get it (a relative "a:b.mp4" reads as a protocol).
std::string absolute(const std::string& path);

/// ENOSPC or EDQUOT when FFmpeg's error text tells of a full disk or quota, else 0. FFmpeg runs
/// in the C locale, so the system's English words are what it prints.
int disk_full_errno(std::string_view ffmpeg_errors);

/// Throws IoError "cannot write '<path>': <system text>" carrying `err`.
[[noreturn]] void throw_write_error(const std::filesystem::path& path, int err);

/// FFMPEG followed by `args`.
std::vector<std::string> command(std::initializer_list<std::string> args);

}  // namespace brisora::video_io::detail

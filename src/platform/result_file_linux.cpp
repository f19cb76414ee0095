// Result files on Linux: O_EXCL | O_NOFOLLOW temporaries and renameat2(RENAME_NOREPLACE), with
// link() then unlink() where a file system refuses the flag.
#include "platform/result_file.h"

// standard library
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ours
#include "engine/core.h"

namespace brisora::platform {
namespace {

constexpr int TEMP_NAME_TRIES = 100;
constexpr int FREE_NAME_TRIES = 10'000;

[[noreturn]] void throw_os_error(const char* what, const std::filesystem::path& path, int err) {
    throw IoError(std::string(what) + " '" + path.string() + "': " + std::strerror(err), err);
}

std::string random_tag() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{(std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}()};
    std::string tag(8, 'a');
    for (char& c : tag) c = LETTERS[rng() % (sizeof LETTERS - 1)];
    return tag;
}

/// Where renameat2's flag is refused: old kernels and some network and FUSE file systems.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

/// Where hard links are refused (FAT, exFAT and some network file systems).
bool links_refused(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK; }

/// 0 when `temp` now bears `name`, EEXIST when that name is taken, else the system's errno.
int take_if_free(const std::filesystem::path& temp, const std::filesystem::path& name) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (!flag_refused(err)) return err;
    if (::link(temp.c_str(), name.c_str()) == 0) {
        ::unlink(temp.c_str());  // a failure leaves a second name the caller's clean-up removes
        return 0;
    }
    err = errno;
    if (!links_refused(err)) return err;
    // Neither way is atomic here: look, then move. A writer that comes between the two wins the name.
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) return EEXIST;
    return ::rename(temp.c_str(), name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

TempFile create_temp(const std::filesystem::path& target, std::string_view kind) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    if (ec) absolute = target;
    for (int i = 0;; ++i) {
        std::filesystem::path path = absolute;
        path += "." + random_tag() + "." + std::string(kind);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return {path, fd};
        if (errno != EEXIST || i + 1 == TEMP_NAME_TRIES) throw_os_error("cannot create", path, errno);
    }
}

std::filesystem::path next_name(const std::filesystem::path& name) {
    const std::string file = name.filename().string();
    const std::size_t first = file.find_first_not_of('.');
    std::size_t dot = file.rfind('.');
    if (first == std::string::npos || dot == std::string::npos || dot <= first) dot = file.size();
    std::string stem = file.substr(0, dot);
    const std::string ext = file.substr(dot);
    long long n = 2;
    // "stem (k)" continues at k + 1.
    const std::size_t open = stem.rfind(" (");
    if (open != std::string::npos && stem.size() > open + 3 && stem.back() == ')') {
        const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
        const bool number = digits.size() <= 9 && digits[0] != '0' &&
                            digits.find_first_not_of("0123456789") == std::string::npos;
        if (number && std::stoll(digits) >= 2) {
            n = std::stoll(digits) + 1;
            stem.resize(open);
        }
    }
    return name.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

std::filesystem::path take_name(const std::filesystem::path& temp, const std::filesystem::path& target, Naming naming) {
    if (naming == Naming::Replace) {
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_os_error("cannot move the result to", target, errno);
        return target;
    }
    std::filesystem::path name = target;
    for (int i = 0;; ++i) {
        const int err = take_if_free(temp, name);
        if (err == 0) return name;
        if (err != EEXIST || i + 1 == FREE_NAME_TRIES) throw_os_error("cannot move the result to", name, err);
        name = next_name(name);
    }
}

}  // namespace brisora::platform

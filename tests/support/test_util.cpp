// Helpers every test may use: temporary folders, the build's folders, running child programs.
#include "support/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brisora::test {

// Gives tests scratch folders, child processes, whole-file reads and writes, and fixtures made by
// scripts. Programs are started through run, which hands its text to a shell, so names and paths
// spliced into a command go through shell_quote first. tool_fixtures builds on these helpers: it
// hashes a script's text with read_file, runs the script into a private folder and renames that
// folder into place under a file lock.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    _path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    // A test may have made parts read-only; give write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    // The walk above visits what is inside the folder but not the folder itself, which must be
    // writable for its entries to be removed.
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(_path, ec);
}

std::filesystem::path build_dir() { return BRISORA_BUILD_DIR; }
std::filesystem::path source_dir() { return BRISORA_TEST_SOURCE_DIR; }

int run(const std::string& command, std::string* output) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = ::pclose(pipe);
    if (output) *output = out;
    if (status == -1) return -1;
    // Follows the shell's convention for signals: an exit with 3 gives 3, a death by signal 9
    // gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool have_program(const std::string& name) {
    return run("command -v " + shell_quote(name) + " >/dev/null 2>&1") == 0;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::filesystem::path tool_fixtures(const std::string& tool, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path script = source_dir().parent_path() / "tools" / tool;
    // The script's text is part of the folder name, so an edited script gets a new folder instead
    // of the old files.
    const std::string stamp = std::to_string(std::hash<std::string>{}(read_file(script)));
    const fs::path root = build_dir() / "test_fixtures";
    fs::create_directories(root);
    const fs::path out = root / (name + "-" + stamp);
    // O_CLOEXEC keeps the script from inheriting the descriptor; an flock lasts until the last
    // copy of its descriptor is closed.
    const int lock = ::open((root / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Tested after the lock is taken, so a process that waited finds the finished folder and does
    // not run the script again.
    if (!fs::exists(out / "done")) {
        const fs::path tmp = root / (name + "-part-" + std::to_string(::getpid()));
        fs::remove_all(tmp);
        // Debian's python3 carries the modules the tools use (Pillow, numpy).
        const std::string runner = script.extension() == ".sh"          ? "bash"
                                   : fs::exists("/usr/bin/python3") ? "/usr/bin/python3"
                                                                    : "python3";
        if (run(runner + " " + shell_quote(script.string()) + " " + shell_quote(tmp.string()) + " >/dev/null 2>&1") ==
            0) {
            // The marker goes in before the rename, so the final name never shows a half-made
            // folder. When the script fails, the returned path may not exist.
            write_file(tmp / "done", "");
            fs::rename(tmp, out);
        }
    }
    if (lock >= 0) ::close(lock);
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

locale_t make_german_locale(const std::filesystem::path& dir) {
    const std::string target = (dir / "de_DE.UTF-8").string();
    if (!have_program("localedef") ||
        run("localedef -i de_DE -f UTF-8 " + shell_quote(target) + " >/dev/null 2>&1") != 0)
        return nullptr;
    ::setenv("LOCPATH", dir.c_str(), 1);
    locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
    ::unsetenv("LOCPATH");
    return german;
}

}  // namespace brisora::test

// Helpers every test may use: temporary folders, the build's folders, running child programs.
#pragma once

#include <filesystem>
#include <string>

#include <locale.h>
#include <vector>

namespace brisora::test {

/// A fresh folder removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

/// The build folder (executables, models/, assets/, test_models/).
std::filesystem::path build_dir();
/// The tests' source folder.
std::filesystem::path source_dir();

/// Runs a shell command line; returns its exit status (-1 when it could not run).
/// `output` receives what it wrote to stdout when given.
int run(const std::string& command, std::string* output = nullptr);
/// True when the program is on PATH.
bool have_program(const std::string& name);

/// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

/// A German locale (decimal comma) compiled into `dir`, for uselocale; nullptr when none can be
/// made here (no localedef or no source data). The caller frees it with freelocale.
locale_t make_german_locale(const std::filesystem::path& dir);
/// Forces the light or the dark look ("light", "dark"; nullptr: the system's) and makes the
/// application read it again.
void set_colour_scheme(const char* look);
/// Applies the application's theme the first time it is called in a test program.
void apply_theme_once();

/// The folder of files that `tool` (a script in tools/, run with Debian's python3 or bash) makes
/// into the folder it is given: made once per build and again when the tool changes; test
/// processes running at the same time share it under a lock. Files missing from it mean the
/// tool could not run here.
std::filesystem::path tool_fixtures(const std::string& tool, const std::string& name);

/// Quotes a path for a shell command line.
std::string shell_quote(const std::string& text);

}  // namespace brisora::test

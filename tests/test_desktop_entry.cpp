// The desktop's files: the entry and the metadata pass the desktop's own validators, the entry
// opens every file the program reads, and an install puts each file where the desktop looks.
#include <filesystem>
#include <set>
#include <string>

// Qt
#include <QImage>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

// ours
#include "foundation/version.h"
#include "photo/photo_io.h"
#include "support/test_util.h"
#include "video/video_io.h"

namespace brisora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path SHARE = test::build_dir() / "share";
const std::string DESKTOP_FILE = std::string(DESKTOP_ID) + ".desktop";
const int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

/// One key of the entry's [Desktop Entry] group, as written (lists keep their ';').
QString entry_value(const fs::path& file, const QString& key) {
    const QString text = QString::fromStdString(test::read_file(file));
    const QRegularExpression line("^" + QRegularExpression::escape(key) + "=(.*)$",
                                  QRegularExpression::MultilineOption);
    return line.match(text).captured(1).trimmed();
}

std::set<QString> entry_list(const fs::path& file, const QString& key) {
    std::set<QString> out;
    for (const QString& item : entry_value(file, key).split(';', Qt::SkipEmptyParts)) out.insert(item);
    return out;
}

fs::path metainfo_file(const fs::path& share) {
    for (const auto& entry : fs::directory_iterator(share / "metainfo"))
        if (entry.path().string().ends_with(".metainfo.xml")) return entry.path();
    return {};
}

/// The texts of every element named `tag`, or of its attribute `attribute` when one is given.
std::vector<QString> xml_values(const fs::path& file, const QString& tag, const QString& attribute = {}) {
    std::vector<QString> out;
    QXmlStreamReader xml(QByteArray::fromStdString(test::read_file(file)));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != tag) continue;
        out.push_back(attribute.isEmpty() ? xml.readElementText() : xml.attributes().value(attribute).toString());
    }
    EXPECT_FALSE(xml.hasError()) << qPrintable(xml.errorString());
    return out;
}

TEST(DesktopEntry, PassesTheDesktopsValidators) {
    const fs::path entry = SHARE / "applications" / DESKTOP_FILE;
    ASSERT_TRUE(fs::exists(entry)) << entry;
    if (!test::have_program("desktop-file-validate")) GTEST_SKIP() << "no desktop-file-validate";
    std::string said;
    EXPECT_EQ(test::run("desktop-file-validate " + test::shell_quote(entry.string()) + " 2>&1", &said), 0) << said;
    EXPECT_EQ(said, "");

    const fs::path meta = metainfo_file(SHARE);
    ASSERT_FALSE(meta.empty());
    if (!test::have_program("appstreamcli")) GTEST_SKIP() << "no appstreamcli";
    // Strict: a warning or a hint fails too; only pedantic remarks pass.
    EXPECT_EQ(test::run("appstreamcli validate --no-net --strict " + test::shell_quote(meta.string()) + " 2>&1", &said), 0)
        << said;
}

TEST(DesktopEntry, OpensEveryFileTheProgramReads) {
    const fs::path entry = SHARE / "applications" / DESKTOP_FILE;
    const std::set<QString> listed = entry_list(entry, "MimeType");
    std::set<QString> offered;
    for (const QString& type : xml_values(metainfo_file(SHARE), "mediatype")) offered.insert(type);

    std::vector<std::string> extensions = photo_io::READ_EXTENSIONS();
    extensions.insert(extensions.end(), video_io::EXTENSIONS.begin(), video_io::EXTENSIONS.end());
    const QMimeDatabase mime;
    for (const std::string& ext : extensions) {
        const QMimeType type = mime.mimeTypeForFile("x" + QString::fromStdString(ext), QMimeDatabase::MatchExtension);
        ASSERT_TRUE(type.isValid() && !type.isDefault()) << ext << ": the desktop knows no type";
        // The entry may name the type by its name or by one of its aliases.
        QStringList names = type.aliases();
        names.prepend(type.name());
        const auto in = [&names](const std::set<QString>& set) {
            for (const QString& n : names)
                if (set.count(n)) return true;
            return false;
        };
        EXPECT_TRUE(in(listed)) << ext << " (" << qPrintable(type.name()) << ") is not in the entry's MimeType";
        EXPECT_TRUE(in(offered)) << ext << " (" << qPrintable(type.name()) << ") is not in the metadata";
    }
    EXPECT_EQ(entry_list(entry, "Categories"), (std::set<QString>{"Graphics", "Photography"}));
    EXPECT_EQ(entry_value(entry, "Exec"), "brisora %F");
}

TEST(DesktopEntry, AnInstallPutsEveryFileWhereTheDesktopLooks) {
    TempDir prefix;
    std::string said;
    for (const char* component : {"program", "desktop"}) {
        ASSERT_EQ(test::run(std::string(BRISORA_CMAKE_COMMAND) + " --install " + test::shell_quote(test::build_dir().string()) +
                                " --prefix " + test::shell_quote(prefix.path().string()) + " --component " + component +
                                " 2>&1",
                            &said),
                  0)
            << said;
    }
    const fs::path share = prefix.path() / "share";
    const fs::path entry = share / "applications" / DESKTOP_FILE;
    ASSERT_TRUE(fs::is_regular_file(entry)) << entry;

    // The command the entry starts, on the prefix's bin, is the program with its folder around it.
    const QString exec = entry_value(entry, "Exec").section(' ', 0, 0);
    const fs::path command = prefix.path() / "bin" / exec.toStdString();
    ASSERT_TRUE(fs::exists(command)) << command;
    const fs::path program = fs::canonical(command);
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(program.string().starts_with(fs::canonical(prefix.path()).string())) << program;
    for (const char* beside : {"assets/icon.png", "assets/THIRD_PARTY_LICENSES.txt", "translations", "lib"})
        EXPECT_TRUE(fs::exists(program.parent_path() / beside)) << beside;
    EXPECT_EQ(entry_value(entry, "TryExec"), exec);

    // The icon the entry names, at every usual size and as a drawing.
    const std::string icon = entry_value(entry, "Icon").toStdString();
    for (int size : ICON_SIZES) {
        const std::string edge = std::to_string(size);
        const fs::path png = share / "icons/hicolor" / (edge + "x" + edge) / "apps" / (icon + ".png");
        const QImage image(QString::fromStdString(png.string()));
        EXPECT_EQ(image.size(), QSize(size, size)) << png;
    }
    EXPECT_TRUE(fs::is_regular_file(share / "icons/hicolor/scalable/apps" / (icon + ".svg")));

    // The metadata is named by its id and launches this entry.
    const fs::path meta = metainfo_file(share);
    ASSERT_FALSE(meta.empty());
    EXPECT_EQ(xml_values(meta, "id"), std::vector<QString>{QString::fromStdString(meta.filename().string()).section(".metainfo", 0, 0)});
    EXPECT_EQ(xml_values(meta, "launchable"), std::vector<QString>{QString::fromStdString(DESKTOP_FILE)});
    EXPECT_EQ(xml_values(meta, "release", "version"), std::vector<QString>{APP_VERSION});
}

}  // namespace
}  // namespace brisora

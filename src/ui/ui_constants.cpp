// The interface's constants: the assets folder, the settings defaults and the line drawings.
#include "ui/ui.h"

// standard library
#include <algorithm>

// Qt
#include <QDir>

// ours
#include "engine/models.h"
#include "photo/photo_io.h"
#include "ui/theme.h"

namespace brisora::ui {

// The settings table is a list of key and value pairs scanned from the front, so keys stay in the
// order they were first inserted. The constructor and update both go through insert, which keeps
// each key unique. ASSETS_DIR and the default table are filled during static initialisation, so
// static initialisers in other source files can't count on them being ready. The drawings are SVG
// fragments without a root element: _goal_icon picks one by key, and svg_pixmap can wrap and paint
// it.
QString ASSETS_DIR = QDir(QString::fromStdString(program_dir().string())).filePath(QStringLiteral("assets"));

// ---- settings ------------------------------------------------------------------

SettingsMap::SettingsMap(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) insert(e.first, e.second);
}

bool SettingsMap::contains(const QString& key) const {
    return std::any_of(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.first == key; });
}

// A missing key gives an invalid QVariant, so contains is what tells an absent key from one stored
// with an invalid value.
QVariant SettingsMap::value(const QString& key) const {
    for (const Entry& e : _entries)
        if (e.first == key) return e.second;
    return {};
}

// Overwriting leaves the entry at its old position: a new "goal" in a copy of the defaults still
// comes first in keys().
void SettingsMap::insert(const QString& key, const QVariant& value) {
    for (Entry& e : _entries) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    _entries.emplace_back(key, value);
}

// Keys absent from changes keep their values. Unknown keys are appended in sorted order, because
// QVariantMap iterates by key.
void SettingsMap::update(const QVariantMap& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) insert(it.key(), it.value());
}

QStringList SettingsMap::keys() const {
    QStringList out;
    out.reserve(size());
    for (const Entry& e : _entries) out << e.first;
    return out;
}

// QVariantMap sorts by key, so the insertion order is lost here; use keys() where order matters.
QVariantMap SettingsMap::to_variant_map() const {
    QVariantMap out;
    for (const Entry& e : _entries) out.insert(e.first, e.second);
    return out;
}

namespace {

QVariant text(const char* value) { return QVariant(QString::fromUtf8(value)); }
// The length is passed on because a string_view need not end in a null byte.
QVariant text(std::string_view value) {
    return QVariant(QString::fromUtf8(value.data(), qsizetype(value.size())));
}

}  // namespace

// Each value's type is part of the default: print_w and print_h hold doubles, px_w and px_h
// integers.
const SettingsMap SETTINGS_DEFAULTS = {
    {QStringLiteral("goal"), text(GOAL_SHARP)},
    {QStringLiteral("sharp_kind"), text(SHARP_BLUR)},
    {QStringLiteral("big_mode"), text(BIG_2)},
    {QStringLiteral("print_size"), text("a4")},
    {QStringLiteral("screen_size"), text("full_hd")},
    {QStringLiteral("print_w"), QVariant(20.0)},
    {QStringLiteral("print_h"), QVariant(25.0)},
    {QStringLiteral("px_w"), QVariant(1080)},
    {QStringLiteral("px_h"), QVariant(1350)},
    {QStringLiteral("old_scale"), QVariant(1)},
    {QStringLiteral("scratches"), QVariant(true)},
    {QStringLiteral("scratch_strength"), text("normal")},
    {QStringLiteral("colorize"), QVariant(true)},
    {QStringLiteral("deflicker"), QVariant(false)},
    {QStringLiteral("smooth"), QVariant(false)},
    {QStringLiteral("denoise"), QVariant(70)},
    {QStringLiteral("quality"), text(models::QUALITY_STANDARD)},
    {QStringLiteral("style"), text(STYLE_NATURAL)},
    {QStringLiteral("format"), text(photo_io::FORMAT_SAME)},
};

// ---- drawings --------------------------------------------------------------------

const std::array<IconBody, 6> _GOAL_ICONS = {{
    {GOAL_SHARP,
     "<circle cx=\"12\" cy=\"12\" r=\"8\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/>"
     "<path d=\"M12 1v4M12 19v4M1 12h4M19 12h4\"/>"},
    {GOAL_BIG, "<path d=\"M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7\"/>"},
    {GOAL_OLD, "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/><path d=\"M8 4l3 7-2 3 3 6\"/>"},
    {"photo",
     "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"3\"/><circle cx=\"9\" cy=\"10\" r=\"2\"/>"
     "<path d=\"M21 16l-5-5-9 9\"/>"},
    {"done", "<path d=\"M5 12l5 5 9-10\"/>"},
    {"menu", "<path d=\"M5 12h.01M12 12h.01M19 12h.01\"/>"},
}};

// The match is exact, including letter case. An unknown key gives a null string, which svg_pixmap
// turns into a transparent picture.
QString _goal_icon(const QString& key) {
    for (const IconBody& icon : _GOAL_ICONS)
        if (key == QLatin1String(icon.key)) return QString::fromUtf8(icon.body);
    return {};
}

bool svg_available() { return theme::_svg_ok(); }

}  // namespace brisora::ui

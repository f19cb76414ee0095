// The light and dark palettes, the application stylesheet and the bundled fonts.
#include "ui/theme.h"

// standard library
#include <algorithm>

// Qt
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <QtGlobal>

// ours
#include "engine/core.h"
#include "platform/colour_scheme.h"

namespace brisora::theme {
namespace {

/// The six base colours of a scheme.
struct BaseColours {
    const char* window;
    const char* base;
    const char* alternate_base;
    const char* text;
    const char* mid;
    const char* dark_line;
};

constexpr BaseColours LIGHT = {"#F1F4F8", "#FFFFFF", "#F3F6F9", "#0F172A", "#C6CDD6", "#AEB6C2"};
constexpr BaseColours DARK = {"#1E1F22", "#26272B", "#2B2C30", "#F2F3F5", "#474A50", "#5A5D64"};

const char* const STYLESHEET_TEXT =
    "QWidget { font-size: 13px; font-family: 'Geist', 'Inter', 'Segoe UI', sans-serif; }\n"
    "QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTextEdit, QListWidget {"
    " background: palette(base); border: 1px solid palette(mid); border-radius: 10px; padding: 5px 8px; }\n"
    "QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTextEdit:focus {"
    " border: 1px solid " BRISORA_ACCENT "; }\n"
    "QComboBox::drop-down { border: none; width: 24px; }\n"
    // The rounded frame cuts through the native step buttons; the numbers are typed, and the
    // arrow keys and the wheel still step them.
    "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { width: 0; border: none; }\n"
    "QComboBox { combobox-popup: 0; }\n"
    "QComboBox QAbstractItemView { background: palette(base); color: palette(text);"
    " border: 1px solid palette(mid); outline: none; padding: 4px; }\n"
    "QComboBox QAbstractItemView::item { padding: 4px 8px; border-radius: 4px; }\n"
    "QComboBox QAbstractItemView::item:selected, QComboBox QAbstractItemView::item:hover,"
    " QComboBox QAbstractItemView::item:focus { background: " BRISORA_ACCENT "; color: white; }\n"
    "QListWidget { padding: 4px; }\n"
    "QListWidget::item { padding: 4px 6px; border-radius: 4px; }\n"
    "QListWidget::item:selected { background: " BRISORA_ACCENT "; color: white; }\n"
    "QPushButton { background: palette(button); border: 1px solid palette(mid); border-radius: 10px;"
    " padding: 7px 14px; }\n"
    "QPushButton:hover { border: 1px solid " BRISORA_ACCENT "; }\n"
    "QPushButton:pressed { background: palette(mid); }\n"
    "QPushButton:disabled { color: palette(mid); }\n"
    "QPushButton:checked { background: " BRISORA_ACCENT "; color: white; border: 1px solid " BRISORA_ACCENT "; }\n"
    "QPushButton:checked:hover { background: " BRISORA_ACCENT "; }\n"
    "QPushButton[class=\"primary\"] { background: " BRISORA_ACCENT "; color: white; border: none; }\n"
    "QPushButton[class=\"primary\"]:hover { background: " BRISORA_ACCENT "; }\n"
    "QPushButton[class=\"primary\"]:pressed { background: palette(dark); }\n"
    "QPushButton[class=\"primary\"]:disabled { background: palette(mid); color: palette(dark); }\n"
    "QProgressBar { background: palette(base); border: 1px solid palette(mid); border-radius: 10px;"
    " text-align: center; height: 16px; }\n"
    "QProgressBar::chunk { background: " BRISORA_ACCENT "; border-radius: 5px; }\n"
    "QSlider::groove:horizontal { background: palette(mid); height: 4px; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { background: " BRISORA_ACCENT "; width: 16px; height: 16px;"
    " margin: -6px 0; border-radius: 8px; }\n"
    "QDialog { background: palette(window); }\n";

QString asset_dir(const char* name) {
    return QString::fromStdString((program_dir() / "assets" / name).string());
}

QString& icons_dir_slot() {
    static QString dir = asset_dir("icons");
    return dir;
}

void set_palette_now() { QApplication::setPalette(_build_palette(is_dark())); }

// The sheet's palette(...) colours are copied into each styled widget when it is polished;
// without a repolish, buttons and inputs would keep the old scheme inside the new one.
void repolish_all() {
    for (QWidget* w : QApplication::allWidgets()) {
        QStyle* style = w->style();
        style->unpolish(w);
        style->polish(w);
        w->update();
    }
}

}  // namespace

const QString& _stylesheet() {
    static const QString sheet = QString::fromLatin1(STYLESHEET_TEXT);
    return sheet;
}

QString _fonts_dir() {
    static const QString dir = asset_dir("fonts");
    return dir;
}

QString _icons_dir() { return icons_dir_slot(); }

void _set_icons_dir(const QString& dir) { icons_dir_slot() = dir; }

bool _svg_ok() {
    // Qt Svg is a link-time dependency of this module, so the renderer is always there.
    return true;
}

bool is_dark() { return platform::colour_scheme() == platform::ColourScheme::Dark; }

QPalette _build_palette(bool dark) {
    // A default palette copies the application's, so roles not set here keep Fusion's values.
    QPalette pal;
    const BaseColours& c = dark ? DARK : LIGHT;
    const QColor accent(dark ? ACCENT_DARK : ACCENT_LIGHT);
    const std::pair<QPalette::ColorRole, QColor> roles[] = {
        {QPalette::Window, QColor(c.window)},
        {QPalette::WindowText, QColor(c.text)},
        {QPalette::Base, QColor(c.base)},
        {QPalette::AlternateBase, QColor(c.alternate_base)},
        {QPalette::Text, QColor(c.text)},
        {QPalette::Button, QColor(c.alternate_base)},
        {QPalette::ButtonText, QColor(c.text)},
        {QPalette::Mid, QColor(c.mid)},
        {QPalette::Dark, QColor(c.dark_line)},
        {QPalette::Highlight, accent},
        {QPalette::HighlightedText, QColor("#FFFFFF")},
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
        {QPalette::Accent, accent},
#endif
        {QPalette::PlaceholderText, QColor(c.mid)},
    };
    // The same colours for active, inactive and disabled: disabled looks come from the sheet.
    for (const auto& [role, colour] : roles) pal.setColor(QPalette::All, role, colour);
    return pal;
}

QStringList _font_files(const QString& dir) {
    QStringList fonts;
    const QDir folder(dir);
    if (!folder.exists()) return fonts;
    QStringList names = folder.entryList(QDir::Files | QDir::Readable | QDir::Hidden);
    // Code-point order, upper case before lower case, whatever the locale says.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    for (const QString& name : names) {
        const QString lower = name.toLower();
        if (lower.endsWith(".ttf") || lower.endsWith(".otf")) fonts << folder.filePath(name);
    }
    return fonts;
}

QSet<QString> _load_fonts_from(const QString& dir) {
    QSet<QString> families;
    for (const QString& path : _font_files(dir)) {
        const int id = QFontDatabase::addApplicationFont(path);
        if (id == -1) continue;
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) families.insert(family);
    }
    return families;
}

QSet<QString> load_bundled_fonts() { return _load_fonts_from(_fonts_dir()); }

void apply_theme(QApplication& app) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    load_bundled_fonts();
    set_palette_now();
    app.setStyleSheet(_stylesheet());
    // Only the palette follows the system: the style, the fonts and the sheet stay.
    platform::on_colour_scheme_changed(&app, [](platform::ColourScheme) {
        set_palette_now();
        repolish_all();
    });
}

}  // namespace brisora::theme

// The interface's shared vocabulary (ids, sizes, settings defaults, line drawings) and its small helpers.
#pragma once

// standard library
#include <array>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

// Qt
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

// ours
#include "engine/core.h"

class QComboBox;
class QMenu;

namespace brisora::ui {

// ---- constants (ui_constants.cpp) -------------------------------------------

/// The folder "assets" beside the program. Set once at load; nothing checks that it exists.
/// Tests and the screenshot tool may point it elsewhere before building widgets.
extern QString ASSETS_DIR;

/// Thumbnail edge: thumbnails fit a square of twice this edge.
inline constexpr int THUMB_EDGE = 112;
/// An item's icon in the thumbnail strip; the strip, its cells and the add button derive from it.
inline constexpr QSize STRIP_ICON{84, 56};
/// Fixed width of the choices panel.
inline constexpr int PANEL_WIDTH = 340;
/// Side, in source pixels, of the blocks in which a result is held, drawn and read back.
inline constexpr int PREVIEW_BLOCK = 576;

/// Goals, in display order.
inline constexpr const char* GOAL_SHARP = "sharp";
inline constexpr const char* GOAL_BIG = "big";
inline constexpr const char* GOAL_OLD = "old";
inline constexpr std::array<const char*, 3> GOALS = {GOAL_SHARP, GOAL_BIG, GOAL_OLD};

/// What is wrong with a photo under Sharper (the panel offers blur first).
inline constexpr const char* SHARP_GRAIN = "grain";
inline constexpr const char* SHARP_BLUR = "blur";

/// How much bigger, in display order.
inline constexpr const char* BIG_2 = "2";
inline constexpr const char* BIG_4 = "4";
inline constexpr const char* BIG_PRINT = "print";
inline constexpr const char* BIG_SCREEN = "screen";
inline constexpr std::array<const char*, 4> BIG_MODES = {BIG_2, BIG_4, BIG_PRINT, BIG_SCREEN};

/// The way an enlargement is made, in display order.
inline constexpr const char* STYLE_RECONSTRUCTED = "reconstructed";
inline constexpr const char* STYLE_NATURAL = "natural";
inline constexpr std::array<const char*, 2> STYLES = {STYLE_RECONSTRUCTED, STYLE_NATURAL};

/// Settings values that live for one run of the program: never stored, never read back.
inline constexpr std::array<const char*, 2> SESSION_ONLY = {"deflicker", "smooth"};

/// An insertion-ordered map from settings key to a typed value (QString, double, int or bool).
/// A value type: a copy is independent of its source.
class SettingsMap {
public:
    using Entry = std::pair<QString, QVariant>;

    SettingsMap() = default;
    SettingsMap(std::initializer_list<Entry> entries);

    int size() const { return int(_entries.size()); }
    bool contains(const QString& key) const;
    /// The key's value; an invalid QVariant when the key is absent.
    QVariant value(const QString& key) const;
    /// Replaces the key's value in place, or appends the key at the end.
    void insert(const QString& key, const QVariant& value);
    /// insert() for each entry of `changes` (a one-key map from a widget's `changed`).
    void update(const QVariantMap& changes);
    /// The keys in order.
    QStringList keys() const;
    /// The same values in a QVariantMap (keys sorted), for signals.
    QVariantMap to_variant_map() const;

    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }
    bool operator==(const SettingsMap& other) const = default;

private:
    std::vector<Entry> _entries;
};

/// Every settings value with its default, 19 keys in a fixed order; each default's type is the
/// value's type. Never changed: the window, panel and dialog start from copies.
extern const SettingsMap SETTINGS_DEFAULTS;

/// A line drawing on the 24 × 24 grid: paths, circles and rectangles without fill or stroke.
struct IconBody {
    const char* key;
    const char* body;
};
/// The drawings of the three goals, then "photo", "done" and "menu".
extern const std::array<IconBody, 6> _GOAL_ICONS;
/// The body of a drawing of _GOAL_ICONS; empty (a blank drawing) for an unknown key.
QString _goal_icon(const QString& key);

/// Whether SVG rendering is available; without it every drawing comes out blank.
bool svg_available();

// ---- helpers (ui_helpers.cpp) --------------------------------------------------
// GUI thread only, except array_to_qimage and array_to_rgb32 (any thread).

/// "about {n} s", "about {n} min" or "about {h} h {m} min" for a finite number of seconds;
/// halves round to even, negatives count as 0, never below 1 s.
QString format_duration(double seconds);
/// "1920 × 1080 (2.1 MP)", the decimal mark of the interface language.
QString format_megapixels(int width, int height);
/// The catalogue's name of a known pixel size with `dims` filled in, else "W × H px".
QString pixels_label(const QString& size_id, QSize dims);
/// "Pictures › Brisora" (in the interface language) for the default output folder written in
/// any equivalent way; any other path as given, with U+200B after each "/" and "\".
QString short_folder(const QString& folder);
/// The Pictures folder's "Brisora" when the Pictures folder exists, else "Brisora" in the home
/// folder. Looks at the disk on each call; creates nothing.
QString default_output_dir();
/// A rich-text tooltip that word-wraps at `max_width` pixels.
QString tip(const QString& text, int max_width = 280);
/// Widens the list a combo box drops down to its widest item, so no item is cut short in the
/// popup however narrow the box; call it again after the items change.
void fit_popup(QComboBox* box);

/// A new label without parent, in bold (headings of dialogs).
QLabel* _section_label(const QString& text);
/// Gives the label the muted text colour (replacing its style sheet); returns the same label.
QLabel* _muted(QLabel* label);

/// Colours that are not palette roles, for the scheme in force at the call.
QColor accent();
QColor _bright_accent();
QString _accent_soft();
QString muted_color();

/// Renders an SVG body (see _GOAL_ICONS) at `size` logical pixels, device pixel ratio 2, in
/// `color` (alpha dropped) with `stroke` grid units. Blank when SVG is unavailable or the body
/// is malformed.
QPixmap svg_pixmap(const QString& body, int size, const QColor& color, double stroke = 1.8);

/// An 8-bit, 3-channel picture as an RGB888 image owning its pixels (one copy, no per-pixel
/// loop). Throws ValueError for any other picture. Safe on any thread.
QImage array_to_qimage(const Array& rgb);
/// The same picture as an RGB32 image, which Qt paints without converting. One pass; any thread.
QImage array_to_rgb32(const Array& rgb);

/// A one-line label that shortens its text in the middle to the width it has, keeping the
/// whole text in its tooltip. Set its text through ElideLabel::setText.
class ElideLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElideLabel(const QString& text = QString(), QWidget* parent = nullptr);
    /// Hides QLabel::setText.
    void setText(const QString& text);
    QString full_text() const { return _full; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _elide();

    QString _full;
};

// ---- menus, pickers and boxes made on demand (ui_dialogs.cpp) -------------------------
// GUI thread only. Each is made when called and gone when it closes.

/// The language submenu: Automatic (naming `system_language`'s own name), a separator, then each
/// interface language under its own name with its flag. The entry matching `stored` (any other
/// value counts as "system") is checked and bold. Triggering an entry calls `chosen` with its code
/// or "system", also for the entry already checked. Built, not shown; owned by `parent`.
QMenu* language_menu(QWidget* parent, const QString& stored, const QString& system_language,
                     std::function<void(const QString&)> chosen);

/// The whole UTF-8 text of a file in ASSETS_DIR, or `fallback` when it cannot be read. Bytes that
/// are not UTF-8 show as replacement characters.
QString _read_asset_text(const QString& filename, const QString& fallback = QString());

/// The open dialog's filters from extensions such as ".jpg": with `videos` the combined filter,
/// the photos and the videos; without it the photos alone.
QStringList _open_filters(const QStringList& photo_extensions, const QStringList& video_extensions, bool videos);

/// The same filters for the photos this build reads and the videos it handles.
QStringList _picker_filters(bool videos);
/// The open dialog for photos (and videos); the chosen paths, empty when cancelled.
QStringList ask_photos(QWidget* parent, const QString& start, bool videos = true);
/// The folder chooser; the chosen folder, empty when cancelled.
QString ask_folder(QWidget* parent, const QString& start);
/// A Yes/No question; true only for Yes (No, Escape and closing give false).
bool confirm(QWidget* parent, const QString& title, const QString& text);
/// An information box, or a warning box when `warning`; returns when it is closed.
void inform(QWidget* parent, const QString& title, const QString& text, bool warning = false);

}  // namespace brisora::ui

// The look of the program: palettes, stylesheet, fonts, role icons and the small shared widgets.
#pragma once

// standard library
#include <optional>
#include <utility>

// Qt
#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QSet>
#include <QString>
#include <QStringList>

class QApplication;
class QPushButton;
class QVariantAnimation;

/// Everything here runs on the GUI thread and needs the application object.
namespace brisora::theme {

// ---- palettes, stylesheet and fonts (theme_palette.cpp) --------------------

/// Accent of each scheme: the palette's Highlight, and the badge level "accent".
inline constexpr const char* ACCENT_LIGHT = "#166534";
inline constexpr const char* ACCENT_DARK = "#15803D";

// Qt 6.6 brought the palette's Accent role; before it stylesheets take the Highlight, which our
// palettes give the same colour. A string literal, so stylesheets can splice it in.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
#define BRISORA_ACCENT "palette(accent)"
#else
#define BRISORA_ACCENT "palette(highlight)"
#endif

/// Fusion, the bundled fonts, the palette of the scheme in force and the stylesheet;
/// afterwards the palette (only the palette) is rebuilt whenever the scheme changes. Call once.
void apply_theme(QApplication& app);

/// True while the system's colour scheme is dark; read afresh on every call.
bool is_dark();

/// Registers the .ttf and .otf files of the fonts folder, in code-point order of their names;
/// gives the families they provide. A missing folder or unloadable files give nothing, silently.
QSet<QString> load_bundled_fonts();
/// The same for any folder (tests).
QSet<QString> _load_fonts_from(const QString& dir);
/// The paths that folder's fonts are registered from, in registration order.
QStringList _font_files(const QString& dir);

/// A fresh palette of the light or the dark scheme, every role in every colour group.
QPalette _build_palette(bool dark);

/// The application stylesheet. It names colours through palette roles only (and white),
/// so one sheet serves both schemes.
const QString& _stylesheet();

/// assets/fonts and assets/icons beside the program; neither needs to exist.
QString _fonts_dir();
QString _icons_dir();
/// Points the icons folder elsewhere (tests and the screenshot tool only).
void _set_icons_dir(const QString& dir);
/// Whether SVG rendering is available.
bool _svg_ok();

// ---- role icons, flags and status colours (theme_icons.cpp) ----------------

/// The icon of a semantic role in the current look: our SVG glyph tinted with ButtonText,
/// else a drawn icon, else the style's standard icon, else a null icon. Cached per (role, look).
QIcon icon(const QString& role);
/// Gives the button the role's icon and remembers the role in its `iconRole` property.
QPushButton* with_icon(QPushButton* button, const QString& role);
/// Marks the button accent-filled (`class` = "primary") and re-tints its role glyph white.
/// Apply before the button is first shown.
QPushButton* make_primary(QPushButton* button);
/// The flag of an interface language ("en", "it", "fr", "de", "es"); null for any other code.
QIcon flag_icon(const QString& code);

/// "#RRGGBB" texts for the current look. Levels outside the tables throw ValueError.
QString warning_color();
/// (background, text) of "success", "warning" or "error".
std::pair<QString, QString> status_colors(const QString& level);
/// The mark colour of "info", "accent", "success", "warning" or "error".
QString badge_color(const QString& level);

/// The role's glyph tinted with `colour` (ButtonText when none); nothing when there is no glyph.
std::optional<QIcon> _svg_icon(const QString& role, std::optional<QColor> colour = std::nullopt);
/// A globe drawn in ButtonText, `size` logical pixels at `ratio` device pixels each.
QIcon _globe_icon(int size = 16, int ratio = 3);

/// Every role the icon tables know, in table order (for the screenshot tool and tests).
QStringList _roles();

// ---- small widgets (theme_widgets.cpp) ----------------------------------------

/// A word-wrapped label whose minimum height follows what its text needs at its width.
class WrapLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrapLabel(const QString& text = QString(), QWidget* parent = nullptr);
    /// Hides QLabel::setText: sets the text, then fits the minimum height.
    void setText(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fit_height();
};

/// A rounded status pill, 22 px high, coloured by a status level.
class Badge : public QLabel {
    Q_OBJECT
public:
    explicit Badge(const QString& text = QString(), const QString& level = QStringLiteral("info"),
                   QWidget* parent = nullptr);
    /// Recolours for the look in force now; an unknown level throws ValueError.
    void set_level(const QString& level);
};

/// A notice docked at the top of its parent that deletes itself after `duration_ms`.
/// Title and content are plain text (escaped before they reach the label's rich text).
class Toast : public QFrame {
    Q_OBJECT
public:
    Toast(QWidget* parent, const QString& title, const QString& content,
          const QString& level = QStringLiteral("success"), int duration_ms = 4000);

private:
    void _reposition();
};

/// Makes and shows a Toast on `parent` (required); the toast owns its own lifetime.
Toast* show_toast(QWidget* parent, const QString& title, const QString& content = QString(),
                  const QString& level = QStringLiteral("success"), int duration_ms = 4000);

/// An on/off check box drawn as a pill whose knob slides in 120 ms; its text wraps.
class Switch : public QCheckBox {
    Q_OBJECT
public:
    static constexpr int TRACK_W = 34;
    static constexpr int TRACK_H = 18;
    static constexpr int GAP = 10;
    static constexpr int SLIDE_MS = 120;

    explicit Switch(const QString& text = QString(), QWidget* parent = nullptr);
    /// Hides QCheckBox::setChecked: also puts the knob at its end when no slide runs,
    /// so a state set with the signals blocked or while hidden shows at once.
    void setChecked(bool on);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The knob's place: 0 off, 1 on, between while it slides (tests).
    double _knob_pos() const { return _pos; }

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _on_anim(const QVariant& value);
    void _animate(bool on);
    int _text_width(int width) const;
    QRect _text_rect(int width) const;

    double _pos = 0.0;
    QVariantAnimation* _anim;  // child of the switch
};

}  // namespace brisora::theme

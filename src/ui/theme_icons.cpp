// Role icons (our SVG glyphs, a drawn globe, the style's standard icons), flags and status colours.
#include "ui/theme.h"

// standard library
#include <cmath>

// Qt
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QSvgRenderer>

// ours
#include "engine/core.h"

namespace brisora::theme {
namespace {

/// One role: the stem of its glyph in the icons folder and its standard pixmap, either optional.
struct Role {
    const char* name;
    const char* svg_stem;  // nullptr: no glyph
    // Roles with neither a stem nor a standard pixmap depend on drawn_icon(); those with only a
    // stem end as a null icon when the glyph file can't be used.
    std::optional<QStyle::StandardPixmap> standard;
};

// Names must stay unique, since find_role() stops at the first match; stems may repeat, as "start"
// and "next" both use "play". The row order is what _roles() reports.
const Role ROLES[] = {
    {"add-files", "document-add", QStyle::SP_FileIcon},
    {"remove", "delete", QStyle::SP_TrashIcon},
    {"clear", "dismiss", QStyle::SP_DialogResetButton},
    {"folder-open", "folder-open", QStyle::SP_DirOpenIcon},
    {"folder", "folder", QStyle::SP_DirIcon},
    {"open", "open", QStyle::SP_DialogOpenButton},
    {"save", "save", QStyle::SP_DialogSaveButton},
    {"start", "play", QStyle::SP_MediaPlay},
    {"next", "play", QStyle::SP_ArrowForward},
    {"back", nullptr, QStyle::SP_ArrowBack},
    {"stop", "stop", QStyle::SP_MediaStop},
    {"check", "checkmark", QStyle::SP_FileDialogContentsView},
    {"confirm", "checkmark", QStyle::SP_DialogApplyButton},
    {"cancel", "dismiss", QStyle::SP_DialogCancelButton},
    {"close", "dismiss", QStyle::SP_DialogCloseButton},
    {"help", "question", QStyle::SP_TitleBarContextHelpButton},
    {"about", "info", QStyle::SP_MessageBoxInformation},
    {"update", "arrow-download", QStyle::SP_ArrowDown},
    {"crop", "crop", std::nullopt},
    {"cut", "cut", std::nullopt},
    {"rotate-left", "rotate-left", std::nullopt},
    {"rotate-right", "rotate-right", std::nullopt},
    {"language", nullptr, std::nullopt},
};

// Linear scan that hands out a pointer into the static table, valid for the whole run; nullptr for
// an unknown name, which callers must check.
const Role* find_role(const QString& name) {
    for (const Role& r : ROLES)
        if (name == QLatin1String(r.name)) return &r;
    return nullptr;
}

/// Roles drawn in code because neither a glyph nor a standard icon fits.
std::optional<QIcon> drawn_icon(const QString& role) {
    if (role == QLatin1String("language")) return _globe_icon();
    return std::nullopt;
}

/// Flags on a 30 × 20 view box.
struct Flag {
    const char* code;
    // SVG elements without a root: flag_icon() adds the <svg> element around them and a thin
    // outline on top.
    const char* body;
};

// Within a body, later elements paint over earlier ones, so their order matters: in "en" the
// upright cross must follow the diagonals to cover them at the centre.
const Flag FLAGS[] = {
    {"en",
     "<rect width='30' height='20' fill='#012169'/>"
     "<path d='M0,0 L30,20 M30,0 L0,20' stroke='#fff' stroke-width='4'/>"
     "<path d='M0,0 L30,20 M30,0 L0,20' stroke='#C8102E' stroke-width='1.5'/>"
     "<path d='M15,0 V20 M0,10 H30' stroke='#fff' stroke-width='6'/>"
     "<path d='M15,0 V20 M0,10 H30' stroke='#C8102E' stroke-width='3.6'/>"},
    {"it",
     "<rect x='0' width='10' height='20' fill='#009246'/>"
     "<rect x='10' width='10' height='20' fill='#fff'/>"
     "<rect x='20' width='10' height='20' fill='#CE2B37'/>"},
    {"fr",
     "<rect x='0' width='10' height='20' fill='#002395'/>"
     "<rect x='10' width='10' height='20' fill='#fff'/>"
     "<rect x='20' width='10' height='20' fill='#ED2939'/>"},
    // Each band overlaps the lower edge of the one before, so no seam shows between them.
    {"de",
     "<rect y='0' width='30' height='7' fill='#000'/>"
     "<rect y='6.67' width='30' height='7' fill='#DD0000'/>"
     "<rect y='13.33' width='30' height='6.67' fill='#FFCE00'/>"},
    {"es",
     "<rect width='30' height='20' fill='#AA151B'/>"
     "<rect y='5' width='30' height='10' fill='#F1BF00'/>"},
};

struct Level {
    const char* name;
    const char* light;
    const char* dark;
};

// The accent row reuses the constants the palette's Highlight is built from, so badge and buttons
// can't drift apart. The warning row also feeds warning_color().
const Level BADGE_COLORS[] = {
    {"info", "#8A8A8A", "#9D9D9D"},
    {"accent", ACCENT_LIGHT, ACCENT_DARK},
    {"success", "#0F7B0F", "#6CCB5F"},
    {"warning", "#9D5D00", "#FFD972"},
    {"error", "#C42B1C", "#FF99A4"},
};

struct Block {
    const char* name;
    const char* light_bg;
    const char* light_text;
    const char* dark_bg;
    const char* dark_text;
};

// The text colours equal the badge colours of the same level in both looks; change them together.
// There is no "info" or "accent" row, so status_colors() throws for those two.
const Block TOAST_COLORS[] = {
    {"success", "#DFF6DD", "#0F7B0F", "#393D1B", "#6CCB5F"},
    {"warning", "#FFF4CE", "#9D5D00", "#433519", "#FFD972"},
    {"error", "#FDE7E9", "#C42B1C", "#442726", "#FF99A4"},
};

const int GLYPH_PX = 64;
// Tied to the target rectangle in flag_icon(): a 48 px width at 3:2 gives 32 px of height, and (48
// - 32) / 2 leaves the 8 px offset.
const int FLAG_PX = 48;

/// Role icons under "role:<role>:<0|1>", flags under "flag:<code>"; never cleared.
QHash<QString, QIcon>& icon_cache() {
    static QHash<QString, QIcon> cache;
    return cache;
}

// Read from the application palette at each call, so the tint is that of the palette set at that
// moment.
QColor button_text() { return QApplication::palette().color(QPalette::ButtonText); }

}  // namespace

QStringList _roles() {
    QStringList names;
    for (const Role& r : ROLES) names << QString::fromLatin1(r.name);
    return names;
}

// Works through a row of guards, and each failure gives nothing instead of a null icon. That lets
// icon() go on to its next source and make_primary() keep the icon the button has. The result
// isn't cached here.
std::optional<QIcon> _svg_icon(const QString& role, std::optional<QColor> colour) {
    if (!_svg_ok()) return std::nullopt;
    const Role* r = find_role(role);
    // An empty stem counts as no glyph too; otherwise the path would end in a bare ".svg".
    if (!r || !r->svg_stem || !*r->svg_stem) return std::nullopt;
    const QString path = QDir(_icons_dir()).filePath(QString::fromLatin1(r->svg_stem) + ".svg");
    if (!QFileInfo::exists(path)) return std::nullopt;
    QSvgRenderer renderer(path);
    // A file that exists but can't be parsed as SVG is treated like a missing one.
    if (!renderer.isValid()) return std::nullopt;

    QPixmap glyph(GLYPH_PX, GLYPH_PX);
    glyph.fill(Qt::transparent);
    {
        // The inner scope ends this painter, so the glyph is complete before it is read as a
        // source below.
        QPainter p(&glyph);
        renderer.render(&p);
    }
    // Keep the glyph's alpha and take the tint's colour: one monochrome file serves both looks.
    QPixmap tinted(GLYPH_PX, GLYPH_PX);
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawPixmap(0, 0, glyph);
    // SourceIn multiplies the fill by the alpha already there: a clear pixel stays clear, and an
    // edge pixel at half alpha gets the tint at half alpha.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), colour.value_or(button_text()));
    p.end();
    return QIcon(tinted);
}

QIcon _globe_icon(int size, int ratio) {
    QPixmap pm(size * ratio, size * ratio);
    // Drawing below stays in logical units: with the defaults the pixmap is 48 pixels wide but the
    // painter sees 16.
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(button_text(), 1.1));
    p.setBrush(Qt::NoBrush);
    // For size 16 this is a 13 by 13 square centred on (8, 8); the inset leaves room for half the
    // pen's width outside the circle.
    const QRectF square(1.5, 1.5, size - 3.0, size - 3.0);
    const QPointF c = square.center();
    p.drawEllipse(square);
    const double inner_w = 0.44 * square.width();
    p.drawEllipse(QRectF(c.x() - inner_w / 2.0, square.top(), inner_w, square.height()));
    p.drawLine(QPointF(c.x(), square.top()), QPointF(c.x(), square.bottom()));
    p.drawLine(QPointF(square.left(), c.y()), QPointF(square.right(), c.y()));
    // Offsets are fractions of the circle's height and must stay within 0.5 either way, or the
    // root below has a negative argument. At size 16, 0.27 gives y = 8 ± 3.51 and a half chord of
    // 6.5 * sqrt(1 - 0.54²), about 5.47.
    for (const double dy : {-0.27, 0.27}) {
        // Half the circle's chord at that height, so each latitude ends on the rim.
        const double half = square.width() / 2.0 * std::sqrt(1.0 - (2.0 * dy) * (2.0 * dy));
        const double y = c.y() + square.height() * dy;
        p.drawLine(QPointF(c.x() - half, y), QPointF(c.x() + half, y));
    }
    p.end();
    return QIcon(pm);
}

// Tries the glyph, then the drawn icon, then the style's standard icon. Whatever comes out is
// cached, even a null icon, so the palette, the style and the icons folder must be in place before
// a role is first asked for.
QIcon icon(const QString& role) {
    // The look is part of the key ("role:save:1" when dark) because the tint is baked into the
    // pixmap; after a scheme change the other look gets its own entry.
    const QString key = QStringLiteral("role:%1:%2").arg(role).arg(is_dark() ? 1 : 0);
    auto& cache = icon_cache();
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

    std::optional<QIcon> result = _svg_icon(role);
    if (!result) result = drawn_icon(role);
    if (!result) {
        const Role* r = find_role(role);
        result = (r && r->standard) ? QApplication::style()->standardIcon(*r->standard) : QIcon();
    }
    cache.insert(key, *result);
    return *result;
}

QPushButton* with_icon(QPushButton* button, const QString& role) {
    // make_primary() reads this property to find the glyph to re-tint, so with_icon() has to come
    // first on a primary button.
    button->setProperty("iconRole", role);
    button->setIcon(icon(role));
    return button;
}

QPushButton* make_primary(QPushButton* button) {
    // The stylesheet's QPushButton[class="primary"] rules match on this exact text.
    button->setProperty("class", QStringLiteral("primary"));
    const QString role = button->property("iconRole").toString();
    // A button without a role keeps its icon, as does one whose role has no glyph, such as "back".
    if (!role.isEmpty()) {
        // Not cached: primary buttons are few and made once.
        if (std::optional<QIcon> white = _svg_icon(role, QColor(Qt::white))) button->setIcon(*white);
    }
    return button;
}

QIcon flag_icon(const QString& code) {
    // No look in the key: flag colours are fixed, so one entry serves both schemes.
    const QString key = QStringLiteral("flag:") + code;
    auto& cache = icon_cache();
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;

    const Flag* flag = nullptr;
    for (const Flag& f : FLAGS)
        if (code == QLatin1String(f.code)) flag = &f;
    // Returns before the insert, so unknown codes leave no entry in the cache.
    if (!flag || !_svg_ok()) return QIcon();

    // The outline comes last to lie over the bands. Its 0.5 stroke is centred 0.25 inside the view
    // box, so none of it is clipped.
    const QString svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 20'>") +
                        QString::fromLatin1(flag->body) +
                        QStringLiteral("<rect x='0.25' y='0.25' width='29.5' height='19.5' fill='none' stroke='#000'"
                                       " stroke-opacity='0.3' stroke-width='0.5'/></svg>");
    QSvgRenderer renderer(svg.toUtf8());
    QPixmap pm(FLAG_PX, FLAG_PX);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // 3:2 across the middle; the top and bottom 8 rows stay clear.
    renderer.render(&p, QRectF(0, 8, 48, 32));
    p.end();
    QIcon result(pm);
    cache.insert(key, result);
    return result;
}

// The look is read at the call, so a text kept by the caller doesn't follow a later scheme change;
// ask again to recolour.
QString badge_color(const QString& level) {
    for (const Level& l : BADGE_COLORS)
        if (level == QLatin1String(l.name)) return QString::fromLatin1(is_dark() ? l.dark : l.light);
    throw ValueError("unknown badge level '" + level.toStdString() + "'");
}

std::pair<QString, QString> status_colors(const QString& level) {
    // Read once, so background and text come from the same look.
    const bool dark = is_dark();
    for (const Block& b : TOAST_COLORS)
        if (level == QLatin1String(b.name))
            return {QString::fromLatin1(dark ? b.dark_bg : b.light_bg), QString::fromLatin1(dark ? b.dark_text : b.light_text)};
    throw ValueError("unknown status level '" + level.toStdString() + "'");
}

QString warning_color() { return badge_color(QStringLiteral("warning")); }

}  // namespace brisora::theme

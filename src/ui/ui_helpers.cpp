// The interface's helpers: texts for people, scheme colours, line drawings, pictures as images, ElideLabel.
#include "ui/ui.h"

// standard library
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

// Qt
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QSvgRenderer>

// ours
#include "foundation/i18n.h"
#include "photo/printing.h"
#include "ui/theme.h"

namespace brisora::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

/// "W × H" with plain numbers.
std::string size_text(int width, int height) {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

/// A path compared as the file system sees it: "." and ".." resolved, doubled and trailing "/" dropped.
QString normalised(const QString& path) {
    QString out = QDir::cleanPath(path);
    while (out.size() > 1 && out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
}

[[noreturn]] void not_rgb8(const Array& rgb) {
    throw ValueError("not an 8-bit RGB picture: " + std::to_string(rgb.height()) + " x " +
                     std::to_string(rgb.width()) + " x " + std::to_string(rgb.channels()) + " " +
                     dtype_name(rgb.dtype()));
}

void check_rgb8(const Array& rgb) {
    if (rgb.empty() || rgb.dtype() != DType::U8 || rgb.channels() != 3) not_rgb8(rgb);
}

[[noreturn]] void no_image(const Array& rgb) {
    throw RuntimeError("could not make an image of " + std::to_string(rgb.width()) + " x " +
                       std::to_string(rgb.height()) + " pixels");
}

}  // namespace

// ---- texts for people ---------------------------------------------------------------

QString format_duration(double seconds) {
    if (std::isnan(seconds)) seconds = 0.0;
    // Clamped before the cast so that no value can overflow it; no run lasts 30,000 years.
    const double rounded = std::clamp(std::nearbyint(seconds), 0.0, 1e12);
    const long long s = static_cast<long long>(rounded);
    if (s < 60) return qs(i18n::tr("time.seconds", {{"n", std::max(1LL, s)}}));
    long long minutes = s / 60;
    const long long rest = s % 60;
    if (minutes < 60) return qs(i18n::tr("time.minutes", {{"n", minutes + (rest >= 30 ? 1 : 0)}}));
    const long long hours = minutes / 60;
    minutes %= 60;
    return qs(i18n::tr("time.hours", {{"h", hours}, {"m", minutes}}));
}

QString format_megapixels(int width, int height) {
    const double mp = double(width) * double(height) / 1e6;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, mp, std::chars_format::fixed, 1);
    const std::string number(buf, res.ptr);
    return qs(size_text(width, height) + " (" + i18n::decimal(number) + " MP)");
}

QString pixels_label(const QString& size_id, QSize dims) {
    const std::string size = size_text(dims.width(), dims.height());
    const std::string id = size_id.toStdString();
    if (printing::PIXELS.count(id)) return qs(i18n::tr("pixels." + id, {{"size", size}}));
    return qs(size + " px");
}

QString default_output_dir() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QString base = !pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
    return QDir(base).filePath(QStringLiteral("Brisora"));
}

QString short_folder(const QString& folder) {
    // Case-sensitive: another letter case is another folder here.
    if (!folder.isEmpty() && normalised(folder) == normalised(default_output_dir()))
        return qs(i18n::tr("s.default_folder"));
    QString out;
    out.reserve(folder.size() + folder.size() / 4);
    for (QChar c : folder) {
        out += c;
        if (c == QLatin1Char('/') || c == QLatin1Char('\\')) out += QChar(0x200B);
    }
    return out;
}

QString tip(const QString& text, int max_width) {
    return QStringLiteral("<div style=\"max-width:%1px;\">").arg(max_width) + text + QStringLiteral("</div>");
}

void fit_popup(QComboBox* box) {
    // The popup is as wide as the box, and its items carry the style sheet's padding, which the
    // box's own width does not count: a long item would be cut in the middle.
    QAbstractItemView* view = box->view();
    view->ensurePolished();
    // A short list drops down whole, without a scroll bar beside its items.
    constexpr int WHOLE_UP_TO = 16;
    if (box->count() <= WHOLE_UP_TO) box->setMaxVisibleItems(std::max(box->maxVisibleItems(), box->count()));
    int widest = view->sizeHintForColumn(0);
    if (box->count() > box->maxVisibleItems()) {
        const QScrollBar* bar = view->verticalScrollBar();
        widest += std::max(bar->sizeHint().width(), view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar));
    }
    view->setMinimumWidth(widest + 2 * view->frameWidth());
}

// ---- labels and colours ---------------------------------------------------------------

QLabel* _section_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    return label;
}

QLabel* _muted(QLabel* label) {
    label->setStyleSheet(QStringLiteral("color: ") + muted_color() + QStringLiteral(";"));
    return label;
}

QColor accent() { return QColor(QLatin1String(theme::is_dark() ? theme::ACCENT_DARK : theme::ACCENT_LIGHT)); }

QColor _bright_accent() { return theme::is_dark() ? QColor(QStringLiteral("#4ADE80")) : accent(); }

QString _accent_soft() { return theme::is_dark() ? QStringLiteral("#1D3325") : QStringLiteral("#E3F1E7"); }

QString muted_color() { return theme::is_dark() ? QStringLiteral("#A3A8B1") : QStringLiteral("#5B6576"); }

// ---- drawings and pictures ---------------------------------------------------------------

QPixmap svg_pixmap(const QString& body, int size, const QColor& color, double stroke) {
    // Always ratio 2, whatever the screen: sharp on dense screens without asking which one.
    QPixmap pixmap(2 * std::max(0, size), 2 * std::max(0, size));
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    if (!svg_available() || size <= 0) return pixmap;
    const QString doc = QStringLiteral(
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                            "stroke=\"%1\" stroke-width=\"%2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">")
                            .arg(QColor(color).name(), QString::number(stroke)) +
                        body + QStringLiteral("</svg>");
    QSvgRenderer renderer(doc.toUtf8());
    if (!renderer.isValid()) return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return pixmap;
}

QImage array_to_qimage(const Array& rgb) {
    check_rgb8(rgb);
    // Wrap the rows as they lie, then one deep copy so the image outlives the picture.
    const QImage view(rgb.bytes(), rgb.width(), rgb.height(), qsizetype(rgb.row_values()), QImage::Format_RGB888);
    QImage out = view.copy();
    if (out.isNull()) no_image(rgb);
    return out;
}

QImage array_to_rgb32(const Array& rgb) {
    check_rgb8(rgb);
    QImage out(rgb.width(), rgb.height(), QImage::Format_RGB32);
    if (out.isNull()) no_image(rgb);
    const int w = rgb.width();
    for (int y = 0; y < rgb.height(); ++y) {
        const std::uint8_t* src = rgb.row<std::uint8_t>(y);
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x, src += 3)
            dst[x] = 0xFF000000u | (QRgb(src[0]) << 16) | (QRgb(src[1]) << 8) | QRgb(src[2]);
    }
    return out;
}

// ---- ElideLabel ------------------------------------------------------------------------

ElideLabel::ElideLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setMinimumWidth(40);
    // Ignored: the layout gives it what is left, so a long name never pushes the buttons out.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(text);
}

void ElideLabel::setText(const QString& text) {
    _full = text;
    setToolTip(text);
    _elide();
}

void ElideLabel::_elide() {
    QLabel::setText(fontMetrics().elidedText(_full, Qt::ElideMiddle, std::max(10, width() - 2)));
}

void ElideLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _elide();
}

QSize ElideLabel::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    if (width() > 0) hint.setWidth(std::min(hint.width(), width()));
    return hint;
}

}  // namespace brisora::ui

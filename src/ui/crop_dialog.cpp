// The crop-and-rotate dialog: layout, quarter turns, straightening with its grid, Reset, the size line and proportions.
#include "ui/crop_dialog.h"

// standard library
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

// Qt
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace brisora::ui {

// Turns a reduced preview and a stored edit into widgets, and reads the edit back from them. The
// quarter turn and the angle live in the dialog, the crop rectangle lives in the canvas, and
// edit() joins them. A turn or a tilt renders a new frame, hands it to the canvas and only then
// sets the crop, because the canvas converts fractions with the frame size it holds at that
// moment. Handlers that change the framing finish with _refresh, which derives the angle text and
// the size line anew. The last proportion and custom numbers are static, so the next dialog starts
// from them.
std::string CropDialog::_last_ratio = "free";
std::pair<int, int> CropDialog::_last_custom = {1080, 1350};

namespace {

// How long the grid stays after a slider change made without holding the handle, such as by key or
// wheel. Each such change restarts the wait.
constexpr int GRID_HOLD_MS = 900;
// A crop's proportion matches an entry within half a percent.
constexpr double RATIO_TOLERANCE = 0.005;

QString tr_q(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }
QString tr_q(std::string_view key, std::initializer_list<i18n::Field> fields) {
    return QString::fromStdString(i18n::tr(key, fields));
}

// Runs before anything is converted or built. A full size of at least 1 × 1 also keeps zero out of
// the divisions that give the proportions.
void check_input(const Array& preview, std::pair<int, int> full_size) {
    if (preview.empty() || preview.dtype() != DType::U8 || preview.channels() != 3)
        throw ValueError("the crop preview must be an 8-bit RGB picture");
    if (full_size.first < 1 || full_size.second < 1)
        throw ValueError("the photo's size must be at least 1 × 1, not " + std::to_string(full_size.first) + " × " +
                         std::to_string(full_size.second));
}

/// The preview as four bytes a pixel in the memory order of QImage::Format_RGB32. Tilted channel
/// by channel like the RGB picture, it gives the same values, and its frames reach the canvas
/// without a copy and scale without converting.
Array rgb32_pixels(const Array& rgb) {
    const QImage image = array_to_rgb32(rgb);
    Array out = Array::uninit(rgb.height(), rgb.width(), 4, DType::U8);
    // Copied row by row because a QImage pads its lines by its own rule, so the two strides need
    // not agree. A value is one byte here, so row_values() serves as the byte count.
    for (int y = 0; y < rgb.height(); ++y) std::memcpy(out.row<std::uint8_t>(y), image.constScanLine(y), out.row_values());
    return out;
}

/// An RGB32 image over a frame of rgb32_pixels without copying it: the image holds the frame's
/// buffer and, being read-only, copies it before any write.
QImage rgb32_image(const Array& frame) {
    auto keep = std::make_unique<Array>(frame);
    QImage image(static_cast<const uchar*>(keep->bytes()), frame.width(), frame.height(),
                 qsizetype(frame.row_values()), QImage::Format_RGB32,
                 [](void* held) { delete static_cast<Array*>(held); }, keep.get());
    // Ownership moves only after this check: on a throw `keep` still frees the Array, and after
    // release() the image's cleanup function does.
    if (image.isNull()) throw RuntimeError("could not make an image of the crop frame");
    keep.release();  // now the image's
    return image;
}

}  // namespace

// Only the plus sign is added by hand, since to_chars writes the minus itself: 2.5 gives "+2.5"
// and -3 gives "-3.0" before the decimal mark is replaced.
QString _angle_text(double angle) {
    if (angle == 0.0) return QStringLiteral("0°");
    // Never through the C locale: the mark is the catalogue's.
    char buf[32];
    char* at = buf;
    if (angle > 0) *at++ = '+';
    const auto end = std::to_chars(at, buf + sizeof buf, angle, std::chars_format::fixed, 1).ptr;
    return QString::fromStdString(i18n::decimal(std::string(buf, end))) + QStringLiteral("°");
}

// ---- construction -----------------------------------------------------------------------

CropDialog::CropDialog(const Array& preview, std::pair<int, int> full_size, const edits::Edit& edit,
                       ResultText result_text, const QString& name, QWidget* parent)
    : QDialog(parent) {
    check_input(preview, full_size);
    setWindowTitle(name.isEmpty() ? tr_q("crop.title_plain") : tr_q("crop.title", {{"name", name.toStdString()}}));
    _preview = preview;
    _preview_rgb32 = rgb32_pixels(preview);
    _full_w = full_size.first;
    _full_h = full_size.second;
    // An empty function becomes one that returns no text, so _refresh can call it without a test.
    _result_text = result_text ? std::move(result_text) : [](int, int) { return QString(); };
    const edits::Edit start = edit.normalized();
    _quarter = start.quarter();
    _angle = start.angle();

    //  intro
    //  canvas (stretch)
    //  [Rotate left] [Rotate right] · Straighten [slider----------] angle
    //  Proportions [box] [w] × [h] ·····
    //  size line
    //  [Reset]                              [OK] [Cancel]
    auto* col = new QVBoxLayout(this);
    col->setSpacing(10);
    col->addWidget(new theme::WrapLabel(tr_q("crop.intro"), this));

    _canvas = new _CropCanvas();
    connect(_canvas, &_CropCanvas::cropChanged, this, &CropDialog::_refresh);
    col->addWidget(_canvas, 1);

    auto* tools = new QHBoxLayout();
    auto* left = theme::with_icon(new QPushButton(tr_q("crop.rotate_left"), this), QStringLiteral("rotate-left"));
    left->setToolTip(tip(tr_q("crop.rotate_left_tip")));
    connect(left, &QPushButton::clicked, this, [this] { _turn(-1); });
    auto* right = theme::with_icon(new QPushButton(tr_q("crop.rotate_right"), this), QStringLiteral("rotate-right"));
    right->setToolTip(tip(tr_q("crop.rotate_right_tip")));
    connect(right, &QPushButton::clicked, this, [this] { _turn(+1); });
    auto* straighten = new QLabel(tr_q("crop.straighten"), this);
    straighten->setToolTip(tip(tr_q("crop.straighten_tip")));
    _slider = new QSlider(Qt::Horizontal, this);
    // The slider counts tenths of a degree, so -2.5° sits at -25, a single step is 0.1° and a page
    // step is 1°.
    const int limit = int(edits::MAX_ANGLE * 10);
    _slider->setRange(-limit, limit);
    _slider->setSingleStep(1);
    _slider->setPageStep(10);
    _slider->setToolTip(tip(tr_q("crop.straighten_tip")));
    // Room to drag: beside two wide buttons the layout would otherwise leave only the handle.
    _slider->setMinimumWidth(140);
    // Set before the signal is connected: _tilted would otherwise run now and start _grid_timer,
    // which does not exist yet.
    _slider->setValue(int(std::nearbyint(_angle * 10)));
    connect(_slider, &QSlider::valueChanged, this, &CropDialog::_tilted);
    connect(_slider, &QSlider::sliderPressed, this, [this] { _show_grid(true); });
    connect(_slider, &QSlider::sliderReleased, this, [this] { _show_grid(false); });
    _angle_label = new QLabel(this);
    // Room for the widest text, so the row never shifts as the angle changes.
    _angle_label->setMinimumWidth(QFontMetrics(_angle_label->font()).horizontalAdvance(QStringLiteral("-45.0°")) + 4);
    tools->addWidget(left);
    tools->addWidget(right);
    tools->addSpacing(16);
    tools->addWidget(straighten);
    tools->addWidget(_slider, 1);
    tools->addWidget(_angle_label);
    col->addLayout(tools);

    _grid_timer = new QTimer(this);
    _grid_timer->setSingleShot(true);
    _grid_timer->setInterval(GRID_HOLD_MS);
    // If the handle has been grabbed while the timer ran, the grid stays until the release.
    connect(_grid_timer, &QTimer::timeout, this, [this] { _show_grid(_slider->isSliderDown()); });

    auto* ratios = new QHBoxLayout();
    _ratio_box = new QComboBox(this);
    // Each entry carries its id as item data, and all lookups go by that id, so translated texts
    // never matter to them.
    _ratio_box->addItem(tr_q("crop.ratio.free"), QStringLiteral("free"));
    _ratio_box->addItem(tr_q("crop.ratio.original"), QStringLiteral("original"));
    for (const CropRatio& r : RATIOS) _ratio_box->addItem(QString::fromLatin1(r.label), QString::fromLatin1(r.label));
    _ratio_box->addItem(tr_q("crop.ratio.custom"), QStringLiteral("custom"));
    fit_popup(_ratio_box);
    _ratio_box->setToolTip(tip(tr_q("crop.ratio_tip")));
    _custom_w = new QSpinBox(this);
    _custom_h = new QSpinBox(this);
    _times = new QLabel(QStringLiteral("×"), this);
    const int custom[2] = {_last_custom.first, _last_custom.second};
    int which = 0;
    for (QSpinBox* box : {_custom_w, _custom_h}) {
        // The range comes before the value, as a spin box starts with a maximum of 99 and would
        // cut 1080 down to it. The lower end of 1 keeps the custom proportion from dividing by
        // zero.
        box->setRange(1, 100000);
        box->setValue(custom[which++]);
        box->setToolTip(tip(tr_q("crop.custom_tip")));
        // Connected after the value is set, so filling the boxes does not run _custom_changed,
        // which would store a half-filled pair in _last_custom.
        connect(box, &QSpinBox::valueChanged, this, &CropDialog::_custom_changed);
    }
    ratios->addWidget(new QLabel(tr_q("crop.ratio"), this));
    ratios->addWidget(_ratio_box);
    ratios->addWidget(_custom_w);
    ratios->addWidget(_times);
    ratios->addWidget(_custom_h);
    ratios->addStretch(1);
    col->addLayout(ratios);

    _info = new QLabel(this);
    _info->setWordWrap(true);
    _info->setStyleSheet(QStringLiteral("font-weight: 600;"));
    col->addWidget(_info);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr_q("crop.ok"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr_q("crop.cancel"));
    auto* reset = new QPushButton(tr_q("crop.reset"), this);
    reset->setToolTip(tip(tr_q("crop.reset_tip")));
    buttons->addButton(reset, QDialogButtonBox::ResetRole);
    connect(reset, &QPushButton::clicked, this, &CropDialog::_reset);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    col->addWidget(buttons);

    // From here the order matters. set_fraction multiplies by the frame size, so the frame goes
    // first, and _select_ratio can emit cropChanged, which runs _refresh and needs the labels
    // built above.
    _render_frame();
    _canvas->set_fraction(start.crop());
    // A photo without a crop opens with the last proportion already applied to the whole frame. A
    // stored crop is only matched to an entry and must not be reshaped, hence the false.
    if (!start.crop()) _select_ratio(_last_ratio);
    else _select_ratio(_ratio_matching(start).value_or("free"), false);
    // Connected last because adding the first entry to an empty box already changes its index, and
    // _ratio_chosen would then overwrite _last_ratio with "free".
    connect(_ratio_box, &QComboBox::currentIndexChanged, this, [this](int) { _ratio_chosen(); });
    _refresh();

    const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 900, 700);
    resize(std::min(860, avail.width() - 40), std::min(640, avail.height() - 60));
}

// ---- the framing --------------------------------------------------------------------------

edits::Edit CropDialog::edit() const {
    // The canvas gives a crop even for the whole frame (0, 0, 1, 1), so is_identity() on the
    // normalised edit decides whether anything changes.
    const edits::Edit e = edits::Edit(_quarter, _angle, _canvas->fraction()).normalized();
    return e.is_identity() ? edits::NONE : e;
}

std::pair<double, double> CropDialog::_frame() const {
    return edits::frame_size(_full_w, _full_h, edits::Edit(_quarter, _angle));
}

// Tilts from the preview's pixels each time, not from the previous frame, so repeated turns lose
// nothing. The canvas gets the full photo's frame size with the reduced image, which is why it
// measures the crop in full pixels. It leaves the crop's pixel numbers alone, so callers set the
// crop again afterwards.
void CropDialog::_render_frame() {
    // The preview's RGB32 twin: the same frame, with no copy and no conversion on its way to the screen.
    const Array frame = edits::frame_image(_preview_rgb32, edits::Edit(_quarter, _angle));
    const auto [fw, fh] = _frame();
    _canvas->set_frame(rgb32_image(frame), fw, fh);
}

void CropDialog::_turn(int step) {
    // The remainder of a negative number is negative in C++, so a left turn from 0 goes -1, then
    // +4 = 3, and a right turn from 3 goes 4, then 0.
    _quarter = ((_quarter + step) % 4 + 4) % 4;
    _render_frame();
    // A turn discards the crop and starts from the whole frame. The ratio is looked up again
    // because "original" depends on _quarter: a 6000 × 4000 photo goes from 1.5 to about 0.667.
    _canvas->set_fraction(std::nullopt);
    _canvas->set_ratio(_ratio_value(_current_ratio()));
    _refresh();
}

void CropDialog::_tilted(int value) {
    _angle = value / 10.0;
    // Read before rendering, since fraction() divides by the current frame size. A crop over the
    // left half of a 4000-wide frame is 0.5 wide, and becomes 2100 pixels if the new frame is 4200
    // wide.
    const edits::Crop crop = _canvas->fraction();
    _render_frame();
    _canvas->set_fraction(crop);
    if (!_slider->isSliderDown()) {
        _show_grid(true);
        _grid_timer->start();
    }
    _refresh();
}

void CropDialog::_show_grid(bool on) {
    _canvas->grid = on;
    _canvas->update();
}

void CropDialog::_reset() {
    _quarter = 0;
    _angle = 0.0;
    {
        // Blocked so that setValue does not run _tilted, which would render a second time and
        // raise the grid.
        const QSignalBlocker quiet(_slider);
        _slider->setValue(0);
    }
    _render_frame();
    _canvas->set_fraction(std::nullopt);
    _select_ratio("free");
    // _select_ratio does not remember its id, so Reset stores it here. The custom numbers are
    // kept.
    _last_ratio = "free";
    _refresh();
}

// Derives all its text from the current state, so running it twice is harmless. That happens when
// a ratio is locked: set_ratio emits cropChanged and the handler then calls this itself.
void CropDialog::_refresh() {
    _angle_label->setText(_angle_text(_angle));
    const edits::Edit e = edit();
    const auto [w, h] = edits::output_size(_full_w, _full_h, e);
    const std::string size = std::to_string(w) + " × " + std::to_string(h);
    const QString text = tr_q(e.is_identity() ? "crop.whole" : "crop.kept", {{"size", size}});
    const QString result = _result_text(w, h);
    _info->setText(result.isEmpty() ? text : text + QStringLiteral("  ·  ") + result);
}

// ---- proportions ----------------------------------------------------------------------------

std::string CropDialog::_current_ratio() const { return _ratio_box->currentData().toString().toStdString(); }

// Gives width / height, or none for "free" and for an unknown id. "original" follows the quarter
// turn but ignores the tilt.
std::optional<double> CropDialog::_ratio_value(const std::string& id) const {
    if (id == "original") {
        const auto [w, h] = edits::turned_size(_full_w, _full_h, edits::Edit(_quarter));
        return double(w) / double(h);
    }
    if (id == "custom") return double(_custom_w->value()) / double(_custom_h->value());
    for (const CropRatio& r : RATIOS)
        if (id == r.label) return double(r.w) / double(r.h);
    return std::nullopt;
}

std::optional<std::string> CropDialog::_ratio_matching(const edits::Edit& edit) const {
    if (!edit.crop()) return std::nullopt;
    const auto [fw, fh] = edits::frame_size(_full_w, _full_h, edit);
    const edits::Crop& c = *edit.crop();
    // Fractions must become pixels first: 0.5 × 1 of a 6000 × 4000 frame is 3000 / 4000 = 0.75,
    // which matches 3:4.
    const double have = (c.w * fw) / (c.h * fh);
    for (int i = 0; i < _ratio_box->count(); ++i) {
        const std::string id = _ratio_box->itemData(i).toString().toStdString();
        const std::optional<double> value = _ratio_value(id);
        // The first entry in box order wins, so a 3:2 crop of a 3:2 photo is reported as
        // "original". Against 1.5, a proportion of 1.495 is 0.33% off and matches, while 1.49 is
        // 0.67% off and does not.
        if (value && std::abs(have / *value - 1.0) < RATIO_TOLERANCE) return id;
    }
    return std::nullopt;
}

// Selects an entry from code, without storing it in _last_ratio as a user's choice is. An unknown
// id falls back to entry 0, "free", and the ratio is then read from the box rather than from `id`,
// so both agree. Without `reshape` only the lock is written, and the crop stays as it is until the
// next resize.
void CropDialog::_select_ratio(const std::string& id, bool reshape) {
    const int index = _ratio_box->findData(QString::fromStdString(id));
    {
        const QSignalBlocker quiet(_ratio_box);
        _ratio_box->setCurrentIndex(std::max(index, 0));
    }
    _sync_custom();
    const std::optional<double> ratio = _ratio_value(_current_ratio());
    if (reshape) _canvas->set_ratio(ratio);
    else _canvas->_ratio = ratio;
}

void CropDialog::_ratio_chosen() {
    const std::string id = _current_ratio();
    _last_ratio = id;
    _sync_custom();
    _canvas->set_ratio(_ratio_value(id));
    // Needed for "free" too, where set_ratio emits nothing.
    _refresh();
}

void CropDialog::_custom_changed() {
    // Stored before the early return, so the numbers are remembered even while another proportion
    // is selected.
    _last_custom = {_custom_w->value(), _custom_h->value()};
    if (_current_ratio() != "custom") return;
    _canvas->set_ratio(_ratio_value("custom"));
    _refresh();
}

void CropDialog::_sync_custom() {
    const bool custom = _current_ratio() == "custom";
    for (QWidget* w : {static_cast<QWidget*>(_custom_w), static_cast<QWidget*>(_times), static_cast<QWidget*>(_custom_h)})
        w->setVisible(custom);
}

}  // namespace brisora::ui

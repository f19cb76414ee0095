// The crop-and-rotate dialog of one photo: quarter turns, straightening, one crop and its proportions.
#pragma once

// standard library
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

// Qt
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QWidget>

// ours
#include "engine/core.h"
#include "photo/edits.h"

class QComboBox;
class QLabel;
class QSlider;
class QSpinBox;
class QTimer;

namespace brisora::ui {

/// The caller loads the preview fitted into this many pixels each way, orientation applied.
inline constexpr int CROP_PREVIEW_EDGE = 1600;

/// A fixed proportion: its label is both its id and its text (never translated).
struct CropRatio {
    const char* label;
    int w, h;
};
inline constexpr std::array<CropRatio, 8> RATIOS = {{
    {"1:1", 1, 1}, {"3:2", 3, 2}, {"2:3", 2, 3}, {"4:3", 4, 3},
    {"3:4", 3, 4}, {"4:5", 4, 5}, {"16:9", 16, 9}, {"9:16", 9, 16},
}};

/// The drawing surface of CropDialog: the tilted frame fitted into the widget, the crop with a
/// shade outside it, a border, eight handles and guide lines. The crop is held in frame pixels of
/// the full photo ([x0, y0, x1, y1]); it enters and leaves as fractions of the frame. The setters
/// never emit; every change the canvas makes itself emits cropChanged. GUI thread only.
/// Fields are public for the dialog and for tests; only the dialog writes them.
class _CropCanvas : public QWidget {
    Q_OBJECT
public:
    using Rect = std::array<double, 4>;
    struct Drag {
        std::string mode;
        double sx, sy;  // the press point in frame pixels
        Rect start;     // the crop before the press
    };

    /// Side of a drawn handle and the margin kept around the frame, screen pixels.
    static constexpr double _HANDLE = 9.0;
    /// How far from an edge the pointer still grabs it, screen pixels.
    static constexpr double _GRAB = 12.0;
    /// Smallest side resizing keeps and a new crop must reach, screen pixels.
    static constexpr double _MIN_SCREEN = 24.0;
    /// Cursor of each mode _hit gives.
    static const std::map<std::string, Qt::CursorShape> _CURSORS;

    explicit _CropCanvas(QWidget* parent = nullptr);

    /// Shows `image` as a frame of frame_w × frame_h full-photo pixels; keeps the crop in frame
    /// pixels as it was (the caller sets it again).
    void set_frame(const QImage& image, double frame_w, double frame_h);
    /// The crop from fractions of the frame; none is the whole frame. No clamping, no emit.
    void set_fraction(const std::optional<edits::Crop>& crop);
    /// The crop as fractions of the frame, unrounded and unclamped.
    edits::Crop fraction() const;
    /// Locks a proportion (width / height) and reshapes the crop to the largest such rectangle
    /// around its centre, emitting cropChanged once; none frees it and changes nothing else.
    void set_ratio(std::optional<double> ratio);

    /// (r, k): where the frame is drawn and the screen pixels per frame pixel.
    std::pair<QRectF, double> _image_rect() const;
    QPointF _to_frame(const QPointF& pos) const;
    QRectF _screen_rect() const;
    /// The mode a press at `pos` would start: an edge or corner ("t", "bl", ...), "move" or "new".
    std::string _hit(const QPointF& pos) const;
    /// _MIN_SCREEN in frame pixels at the current fit.
    double _min_size() const;
    /// `start` with the edges named by `mode` moved towards the pointer (px, py), kept in the
    /// frame, at least _min_size, at the locked proportion when there is one.
    Rect _resize(const std::string& mode, double px, double py, const Rect& start) const;

    std::optional<QImage> _image;
    std::optional<QPixmap> _pixmap;
    double _fw = 1.0, _fh = 1.0;
    Rect _rect{0.0, 0.0, 1.0, 1.0};
    std::optional<double> _ratio;
    std::optional<Drag> _drag;
    /// The fine straightening grid; the dialog sets it and requests the repaint.
    bool grid = false;
    /// How many times the scaled pixmap was built (a repaint that reuses it adds nothing).
    int _pixmap_builds = 0;

signals:
    void cropChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/// The modal dialog in which the user frames one photo. Works on a reduced preview while every
/// size it handles and shows is in pixels of the full photo; touches no file and no setting.
/// Run with exec(); read edit() after Accepted. GUI thread only.
class CropDialog : public QDialog {
    Q_OBJECT
public:
    /// What the export makes of a crop of width × height full-photo pixels, shown after the size.
    using ResultText = std::function<QString(int width, int height)>;

    /// `preview`: the photo as shown, 8-bit RGB, any size; `full_size`: its real (width, height).
    /// Throws ValueError for an empty or non-8-bit-RGB preview or a full size below 1 × 1.
    CropDialog(const Array& preview, std::pair<int, int> full_size, const edits::Edit& edit = edits::NONE,
               ResultText result_text = {}, const QString& name = QString(), QWidget* parent = nullptr);

    /// The framing now, normalised; NONE itself when it changes nothing.
    edits::Edit edit() const;

    /// The proportion last picked and the last custom numbers, for every dialog of this run.
    static std::string _last_ratio;
    static std::pair<int, int> _last_custom;

    std::pair<double, double> _frame() const;
    void _render_frame();
    void _turn(int step);
    void _tilted(int value);
    void _show_grid(bool on);
    void _reset();
    void _refresh();

    std::optional<double> _ratio_value(const std::string& id) const;
    std::optional<std::string> _ratio_matching(const edits::Edit& edit) const;
    void _select_ratio(const std::string& id, bool reshape = true);
    void _ratio_chosen();
    void _custom_changed();
    void _sync_custom();
    /// The id of the current entry of the proportions box.
    std::string _current_ratio() const;

    Array _preview;
    /// `_preview` with an opaque fourth byte, in the byte order of QImage::Format_RGB32: what is tilted.
    Array _preview_rgb32;
    int _full_w = 1, _full_h = 1;
    ResultText _result_text;
    int _quarter = 0;
    double _angle = 0.0;
    _CropCanvas* _canvas = nullptr;
    QSlider* _slider = nullptr;
    QLabel* _angle_label = nullptr;
    QTimer* _grid_timer = nullptr;
    QComboBox* _ratio_box = nullptr;
    QSpinBox* _custom_w = nullptr;
    QLabel* _times = nullptr;
    QSpinBox* _custom_h = nullptr;
    QLabel* _info = nullptr;
};

/// The angle as the dialog shows it: "0°", else sign, one decimal and the language's mark.
QString _angle_text(double angle);

}  // namespace brisora::ui

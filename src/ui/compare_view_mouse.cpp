// CompareView and the mouse: the split line, panning, wheel and double-click zoom, resizing.
#include "ui/compare_view.h"

// standard library
#include <algorithm>
#include <cmath>

// Qt
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

namespace brisora::ui {

void CompareView::_move_split(QPointF pos) {
    if (width() <= 0)
        return;
    _split = std::min(1.0, std::max(0.0, pos.x() / width()));
    _hint_seen = true;
    // No signal: the part of the photo on screen, and so the blocks needed, stay the same.
    update();
}

void CompareView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || _before.empty())
        return;
    const QPointF pos = event->position();
    if (_compare && (_fit || _on_line(pos))) {
        // In a fitted comparison a press anywhere takes the line.
        _drag = Drag::Split;
        _move_split(pos);
    } else if (!_fit) {
        _drag = Drag::Pan;
        _last = pos;
    }
    _update_cursor(pos);
}

void CompareView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    switch (_drag) {
    case Drag::Split:
        _move_split(pos);
        break;
    case Drag::Pan: {
        const QPointF delta = pos - _last;
        _last = pos;
        _centre -= delta / _zoom;
        _clamp();
        update();
        emit viewChanged();
        break;
    }
    case Drag::None:
        _update_cursor(pos);
        break;
    }
}

void CompareView::mouseReleaseEvent(QMouseEvent* event) {
    _drag = Drag::None;
    _update_cursor(event->position());
}

void CompareView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Handled here alone: QWidget's own handler would deliver it as a second press.
    if (event->button() != Qt::LeftButton || _before.empty())
        return;
    if (_fit || zoom_percent() < 99.5)
        zoom_actual(event->position());
    else
        zoom_fit();
}

void CompareView::wheelEvent(QWheelEvent* event) {
    // Fine wheels and touchpads give fractions of a notch.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps != 0.0 && !_before.empty())
        set_zoom(_zoom * std::pow(1.25, steps), event->position());
    // Accepted in every case, so the wheel never scrolls a parent.
    event->accept();
}

void CompareView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (_before.empty())
        return;
    _clamp();
    emit viewChanged();
}

}  // namespace brisora::ui

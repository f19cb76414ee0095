// The modal Settings window: output folder, format, quality, style, cleaning strength and graphics card.
#pragma once

// Qt
#include <QDialog>
#include <QMap>
#include <QString>
#include <QVariantMap>

// ours
#include "ui/ui.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;

namespace brisora::theme {
class Switch;
class WrapLabel;
}  // namespace brisora::theme

namespace brisora::ui {

/// Built anew for each opening. It stores nothing: every user edit leaves at once through a
/// signal, and the setters never emit. GUI thread only; every widget is owned by the dialog.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    /// Shows "format", "quality", "style" and "denoise" of `values` and the output folder.
    /// Emits nothing; a missing key throws ValueError naming it.
    void set_values(const SettingsMap& values, const QString& folder);
    /// `state` is "checking", "gpu", "cpu" or "problem"; `text` is already translated.
    /// Sets the switch with its signals blocked, so it never emits.
    void set_engine_state(bool use_gpu, const QString& state, const QString& text);

    // ---- state and widgets (read by tests) ----
    bool _updating = false;
    QLineEdit* folder;
    QComboBox* format;
    QComboBox* quality;
    QMap<QString, QRadioButton*> style_buttons;
    QLabel* denoise_value;
    QSlider* denoise;
    QFrame* gpu_card;
    theme::Switch* use_gpu;
    QLabel* engine_dot;
    theme::WrapLabel* engine_note;
    QPushButton* gpu_retry_btn;

    /// The only place that emits `changed`; silent while a fill runs.
    void _set(const QString& key, const QVariant& value);
    void _denoise_changed(int value);
    void _quality_chosen(int index);
    void _format_chosen(int index);

signals:
    void changed(const QVariantMap& change);
    void chooseFolder();
    void useGpuToggled(bool on);
    void gpuRetry();
};

}  // namespace brisora::ui

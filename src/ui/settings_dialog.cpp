// The modal Settings window: output folder, format, quality, style, cleaning strength and graphics card.
#include "ui/settings_dialog.h"

// standard library
#include <cmath>
#include <string>

// Qt
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QSlider>
#include <QTextDocument>
#include <QVBoxLayout>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "photo/photo_io.h"
#include "ui/goal_card.h"
#include "ui/theme.h"

namespace brisora::ui {

namespace {

// Each row pairs a text key with the id kept as the combo item's data. Rows appear in this order,
// and the first one is also what `set_values` falls back to for an id that isn't listed, so
// reordering changes that fallback.
const char* const QUALITY_ITEMS[][2] = {
    {"quality.fast", models::QUALITY_FAST},
    {"quality.standard", models::QUALITY_STANDARD},
    {"quality.max", models::QUALITY_MAX}};

// The `#gpuCard` selector ties the border to the frame's object name. A bare `QFrame` rule would
// also draw it around the labels inside, since QLabel derives from QFrame.
const QString NEUTRAL_CARD = QStringLiteral("QFrame#gpuCard { border: 1px solid palette(mid); border-radius: 8px; }");

QLabel* muted_note(const std::string& key) { return _muted(new theme::WrapLabel(_text(key))); }

// Zero reads as the word for off, other values as a percentage: 35 gives "35%". Both the slider
// handler and `set_values` use it, so the two agree.
QString strength_text(int value) { return value == 0 ? _text("settings.off") : QString::number(value) + "%"; }

}  // namespace

// Builds the widgets and wires them, but loads no settings: `set_values` and `set_engine_state`
// fill them in afterwards. Where a control gets a starting state here, that happens before its
// signal is connected, so construction reports nothing as a user edit.
SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(_text("s.settings.title"));
    setModal(true);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(20, 18, 20, 16);
    lay->setSpacing(8);

    lay->addWidget(_section_label(_text("s.settings.folder")));
    auto* folder_row = new QHBoxLayout();
    folder = new QLineEdit();
    folder->setReadOnly(true);
    folder_row->addWidget(folder, 1);
    auto* change = theme::with_icon(new QPushButton(_text("s.settings.change")), QStringLiteral("folder-open"));
    connect(change, &QPushButton::clicked, this, &SettingsDialog::chooseFolder);
    folder_row->addWidget(change);
    lay->addLayout(folder_row);
    lay->addSpacing(6);

    lay->addWidget(_section_label(_text("settings.format")));
    format = new QComboBox();
    // The item shows the translated name and carries the id as data. The id's length is passed
    // along because a string_view need not end in a zero byte.
    for (std::string_view id : photo_io::FORMATS)
        format->addItem(_text("format." + std::string(id)), QString::fromLatin1(id.data(), qsizetype(id.size())));
    fit_popup(format);
    // `activated` fires for a user's choice only, not for `setCurrentIndex`, so filling the box
    // doesn't come back as an edit.
    connect(format, &QComboBox::activated, this, &SettingsDialog::_format_chosen);
    lay->addWidget(format);
    lay->addWidget(muted_note("settings.video_format"));
    lay->addSpacing(6);

    lay->addWidget(_section_label(_text("settings.quality")));
    quality = new QComboBox();
    for (const auto& [key, id] : QUALITY_ITEMS)
        quality->addItem(_text(key), QString::fromLatin1(id));
    quality->setToolTip(tip(_text("settings.quality.tip")));
    fit_popup(quality);
    connect(quality, &QComboBox::activated, this, &SettingsDialog::_quality_chosen);
    lay->addWidget(quality);
    lay->addWidget(muted_note("s.settings.quality.note"));
    lay->addSpacing(6);

    lay->addWidget(_section_label(_text("s.settings.style")));
    for (const char* style : STYLES) {
        const QString id = QString::fromLatin1(style);
        // Siblings in the dialog, so Qt's auto-exclusivity makes them one set.
        auto* button = new QRadioButton(_text(std::string("style.") + style), this);
        // `clicked` rather than `toggled`: changing the style toggles two buttons, the old and the
        // new, but clicks one, so a single change goes out. `setChecked` doesn't emit it either.
        connect(button, &QRadioButton::clicked, this, [this, id] { _set(QStringLiteral("style"), id); });
        lay->addWidget(button);
        QLabel* note = muted_note(std::string("style.") + style + ".tip");
        note->setContentsMargins(24, 0, 0, 0);
        lay->addWidget(note);
        style_buttons.insert(id, button);
    }
    lay->addSpacing(6);

    auto* strength_row = new QHBoxLayout();
    strength_row->addWidget(_section_label(_text("s.settings.strength")));
    strength_row->addStretch(1);
    denoise_value = new QLabel();
    strength_row->addWidget(denoise_value);
    lay->addLayout(strength_row);
    denoise = new QSlider(Qt::Horizontal);
    denoise->setRange(0, 100);
    denoise->setToolTip(tip(_text("s.settings.strength.tip")));
    // `valueChanged` also fires when code moves the slider, unlike the signals used for the boxes
    // and radio buttons. This is the connection that makes the `_updating` guard necessary.
    connect(denoise, &QSlider::valueChanged, this, &SettingsDialog::_denoise_changed);
    lay->addWidget(denoise);
    lay->addSpacing(6);

    lay->addWidget(_section_label(_text("s.settings.gpu")));
    gpu_card = new QFrame();
    gpu_card->setObjectName(QStringLiteral("gpuCard"));
    auto* card_lay = new QVBoxLayout(gpu_card);
    card_lay->setContentsMargins(10, 8, 10, 8);
    card_lay->setSpacing(6);
    use_gpu = new theme::Switch(_text("engine.use_gpu"));
    // Must stay ahead of the connect below, or building the dialog would emit `useGpuToggled`.
    use_gpu->setChecked(true);
    use_gpu->setToolTip(tip(_text("engine.use_gpu.tip")));
    connect(use_gpu, &QCheckBox::toggled, this, &SettingsDialog::useGpuToggled);
    card_lay->addWidget(use_gpu);
    auto* note_row = new QHBoxLayout();
    note_row->setSpacing(6);
    engine_dot = new QLabel(QStringLiteral("●"));
    engine_dot->setFixedWidth(12);
    note_row->addWidget(engine_dot, 0, Qt::AlignTop);
    // The state text can carry the card's name from the driver: never markup.
    engine_note = new theme::WrapLabel();
    engine_note->setTextFormat(Qt::PlainText);
    note_row->addWidget(engine_note, 1);
    card_lay->addLayout(note_row);
    gpu_retry_btn = new QPushButton(_text("engine.retry"));
    gpu_retry_btn->setToolTip(tip(_text("engine.retry.tip")));
    connect(gpu_retry_btn, &QPushButton::clicked, this, &SettingsDialog::gpuRetry);
    card_lay->addWidget(gpu_retry_btn, 0, Qt::AlignLeft);
    gpu_retry_btn->hide();
    lay->addWidget(gpu_card);
    lay->addSpacing(8);

    auto* buttons = new QDialogButtonBox();
    QPushButton* done = buttons->addButton(_text("s.settings.done"), QDialogButtonBox::AcceptRole);
    theme::make_primary(done);
    // Accepting only closes the window. There is nothing to apply, because each edit has already
    // left through its signal.
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    lay->addWidget(buttons);

    resize(500, sizeHint().height());
}

// The map holds just the edited key: moving the slider to 35 sends {"denoise": 35}, and the
// receiver has to merge it into its own settings.
void SettingsDialog::_set(const QString& key, const QVariant& value) {
    if (_updating)
        return;
    emit changed(QVariantMap{{key, value}});
}

// The label is updated before `_set` checks the guard, so it follows the slider during a fill as
// well, when no change is emitted.
void SettingsDialog::_denoise_changed(int value) {
    denoise_value->setText(strength_text(value));
    _set(QStringLiteral("denoise"), value);
}

// Reads the id from the item data, not the visible text, which depends on the language. The box
// has already moved to the chosen item when `activated` arrives, so the index isn't needed.
void SettingsDialog::_quality_chosen(int) { _set(QStringLiteral("quality"), quality->currentData().toString()); }

void SettingsDialog::_format_chosen(int) { _set(QStringLiteral("format"), format->currentData().toString()); }

void SettingsDialog::set_values(const SettingsMap& values, const QString& path) {
    _updating = true;
    // The guard clears the flag on every way out, including a throw for a missing key. Otherwise
    // `_set` would stay silent and later user edits would be lost.
    const auto done = qScopeGuard([this] { _updating = false; });
    folder->setText(path);
    // A tooltip that looks like markup would be shown as rich text; escape it so it reads as is.
    folder->setToolTip(Qt::convertFromPlainText(path));
    // `findData` returns -1 for an unknown id. Raising that to 0 selects the first item instead of
    // leaving the box blank.
    format->setCurrentIndex(std::max(0, format->findData(_setting(values, "format"))));
    quality->setCurrentIndex(std::max(0, quality->findData(_setting(values, "quality"))));
    const QVariant style = _setting(values, "style");
    // The order of the map doesn't matter, since checking the matching button makes Qt uncheck its
    // siblings.
    for (auto it = style_buttons.cbegin(); it != style_buttons.cend(); ++it)
        it.value()->setChecked(style == QVariant(it.key()));
    const int strength = _setting_int(values, "denoise");
    denoise->setValue(strength);
    // Needed although `_denoise_changed` writes the label too: `setValue` emits nothing when the
    // value stays the same. A new slider stands at 0, so a stored strength of 0 would leave the
    // label empty.
    denoise_value->setText(strength_text(strength));
}

void SettingsDialog::set_engine_state(bool on, const QString& state, const QString& text) {
    {
        // `_updating` wouldn't help here, because the switch is connected straight to
        // `useGpuToggled` and bypasses `_set`. The blocker lasts only for this small scope.
        const QSignalBlocker blocker(use_gpu);
        use_gpu->setChecked(on);
    }
    // Each call starts from the neutral look and rewrites all the styles, so warning colours from
    // an earlier problem don't linger. "cpu" and "checking" share the last branch; for "gpu" the
    // note keeps the normal text colour because `note_rule` stays empty.
    QString card = NEUTRAL_CARD;
    QString dot;
    QString note_rule;
    if (state == QLatin1String("problem")) {
        const auto [background, colour] = theme::status_colors(QStringLiteral("warning"));
        card = QStringLiteral("QFrame#gpuCard { background: ") + background + QStringLiteral("; border: 1px solid ") +
               colour + QStringLiteral("; border-radius: 8px; }");
        dot = colour;
        note_rule = QStringLiteral("color: ") + colour + QStringLiteral(";");
    } else if (state == QLatin1String("gpu")) {
        dot = theme::badge_color(QStringLiteral("success"));
    } else {
        dot = theme::badge_color(QStringLiteral("info"));
        note_rule = QStringLiteral("color: ") + muted_color() + QStringLiteral(";");
    }
    gpu_card->setStyleSheet(card);
    engine_dot->setStyleSheet(QStringLiteral("color: ") + dot + QStringLiteral("; background: transparent;"));
    // The dot stands for a settled state, so it is hidden during the check and when there is no
    // text beside it.
    engine_dot->setVisible(!text.isEmpty() && state != QLatin1String("checking"));
    engine_note->setStyleSheet(note_rule + QStringLiteral(" background: transparent;"));
    engine_note->setText(text);
    gpu_retry_btn->setVisible(state == QLatin1String("problem"));
}

}  // namespace brisora::ui

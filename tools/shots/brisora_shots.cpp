// Saves PNG screenshots of the widgets in the light and the dark look: brisora_shots OUTDIR [NAME...].
// The shared widgets are drawn here; other scenes register themselves from tools/shots/shots_*.cpp.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

// Qt
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

// ours
#include "platform/colour_scheme.h"
#include "ui/theme.h"
#include "shots.h"

namespace {

using namespace brisora;

using shots::Shot;

// Wraps a filled layout in a widget. setLayout gives the widget the layout and the controls
// already added to it, so deleting the returned page frees them all; that is why the scenes can
// use bare new.
std::unique_ptr<QWidget> page(QLayout* layout) {
    auto w = std::make_unique<QWidget>();
    w->setAutoFillBackground(true);
    w->setLayout(layout);
    layout->setContentsMargins(16, 16, 16, 16);
    return w;
}

std::unique_ptr<QWidget> make_switches() {
    auto* col = new QVBoxLayout;
    auto* off = new theme::Switch("Remove scratches and dust");
    auto* on = new theme::Switch("Add colour to black-and-white photos");
    on->setChecked(true);
    auto* dis_off = new theme::Switch("Disabled, off");
    dis_off->setEnabled(false);
    auto* dis_on = new theme::Switch("Disabled, on");
    dis_on->setChecked(true);
    dis_on->setEnabled(false);
    // The longest label in a fixed 200 pixels shows how a switch copes with too little room.
    auto* narrow = new theme::Switch("Use the graphics card when it passes its self-test");
    narrow->setChecked(true);
    narrow->setFixedWidth(200);
    for (QWidget* w : {static_cast<QWidget*>(off), static_cast<QWidget*>(on), static_cast<QWidget*>(dis_off),
                       static_cast<QWidget*>(dis_on), static_cast<QWidget*>(narrow)})
        col->addWidget(w);
    auto shot = page(col);
    shot->setMinimumWidth(380);
    return shot;
}

std::unique_ptr<QWidget> make_badges() {
    auto* row = new QHBoxLayout;
    for (const char* level : {"info", "accent", "success", "warning", "error"})
        row->addWidget(new theme::Badge(QString::fromLatin1(level), QString::fromLatin1(level)));
    // Takes up the spare width, so the badges keep their own size at the left.
    row->addStretch();
    return page(row);
}

std::unique_ptr<QWidget> make_toast() {
    auto* col = new QVBoxLayout;
    col->setSpacing(8);
    const char* const levels[] = {"success", "warning", "error"};
    // The angle brackets and the ampersand would go missing or look wrong if the text were taken
    // for markup; the empty one shows a notice with a title alone.
    const char* const contents[] = {"3 photos saved in <Pictures>", "", "The disk is full & nothing was written."};
    for (int i = 0; i < 3; ++i) {
        // Each toast gets a host of its own with a fixed size, so the three appear one below the
        // other, each in its own box.
        auto* host = new QWidget;
        host->setFixedSize(560, 96);
        col->addWidget(host);
        theme::show_toast(host, QStringLiteral("Title of the %1 notice").arg(levels[i]), QString::fromUtf8(contents[i]),
                          QString::fromLatin1(levels[i]), 600000);
    }
    return page(col);
}

std::unique_ptr<QWidget> make_icons() {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    const QStringList roles = theme::_roles();
    int i = 0;
    for (const QString& role : roles) {
        auto* glyph = new QLabel;
        // Drawn for a 2x screen when the tool runs scaled, so blurry glyphs would show.
        glyph->setPixmap(theme::icon(role).pixmap(QSize(24, 24), qApp->devicePixelRatio()));
        // Six icons to a line, each line taking two grid rows, glyph above name. Icon 8 goes to
        // column 2, with its glyph in row 2 and its name in row 3.
        grid->addWidget(glyph, (i / 6) * 2, i % 6, Qt::AlignHCenter);
        grid->addWidget(new QLabel(role), (i / 6) * 2 + 1, i % 6, Qt::AlignHCenter);
        ++i;
    }
    int col = 0;
    // The first row below the icons. With 14 icons the last pair of rows is 4 and 5, and this
    // gives (2 + 1) * 2 = 6. With exactly 12 it also gives 6, and rows 4 and 5 stay empty, which
    // does no harm.
    const int row = (i / 6 + 1) * 2;
    for (const char* code : {"en", "it", "de", "fr", "es"}) {
        auto* flag = new QLabel;
        flag->setPixmap(theme::flag_icon(QString::fromLatin1(code)).pixmap(QSize(24, 24), qApp->devicePixelRatio()));
        grid->addWidget(flag, row, col, Qt::AlignHCenter);
        // The column moves on only here, after the flag and its name have both used it.
        grid->addWidget(new QLabel(QString::fromLatin1(code)), row + 1, col++, Qt::AlignHCenter);
    }
    return page(grid);
}

std::unique_ptr<QWidget> make_controls() {
    auto* col = new QVBoxLayout;
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(theme::with_icon(new QPushButton("Open folder"), "folder-open"));
    // Both helpers hand back the button they were given, so the calls can be nested.
    buttons->addWidget(theme::make_primary(theme::with_icon(new QPushButton("Enhance"), "start")));
    auto* chip = new QPushButton("Checked chip");
    chip->setCheckable(true);
    chip->setChecked(true);
    buttons->addWidget(chip);
    auto* disabled = new QPushButton("Disabled");
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    auto* disabled_primary = theme::make_primary(new QPushButton("Disabled primary"));
    disabled_primary->setEnabled(false);
    buttons->addWidget(disabled_primary);
    col->addLayout(buttons);
    auto* inputs = new QHBoxLayout;
    auto* edit = new QLineEdit;
    edit->setPlaceholderText("Placeholder text");
    inputs->addWidget(edit);
    auto* combo = new QComboBox;
    combo->addItems({"JPEG", "PNG", "TIFF (16 bits)"});
    inputs->addWidget(combo);
    col->addLayout(inputs);
    auto* progress = new QProgressBar;
    // A progress bar runs from 0 to 100 unless told otherwise, so this is 62 percent.
    progress->setValue(62);
    col->addWidget(progress);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(70);
    col->addWidget(slider);
    auto* label = new theme::WrapLabel(
        "A wrapping label: its minimum height follows the lines its text needs at the width it is given.");
    label->setFixedWidth(300);
    col->addWidget(label);
    return page(col);
}

// Puts the scenes of this file first and the registered ones after them, as copies, so the caller
// may not rely on changes reaching the registry.
std::vector<Shot> shot_table() {
    std::vector<Shot> table = {
        {"switch", make_switches}, {"badges", make_badges},     {"toast", make_toast},
        {"icons", make_icons},     {"controls", make_controls},
    };
    for (const Shot& shot : shots::registered()) table.push_back(shot);
    return table;
}

}  // namespace

namespace brisora::shots {

// The list is a static inside the function because other files register from their static
// initialisers, whose order across files is not fixed. It is built on the first call, whichever
// file makes it.
std::vector<Shot>& registered() {
    static std::vector<Shot> shots;
    return shots;
}

// The result is there only so that a registration can initialise a static constant, which makes
// the call run before main.
bool register_shot(const Shot& shot) {
    registered().push_back(shot);
    return true;
}

}  // namespace brisora::shots

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: brisora_shots OUTDIR [NAME...]\n");
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A 2x screen by default, so that blurry glyphs or lines show in the pictures.
    if (!std::getenv("QT_SCALE_FACTOR")) ::setenv("QT_SCALE_FACTOR", "2", 1);
    ::setenv("BRISORA_COLOR_SCHEME", "light", 1);
    // Qt reads the platform and the scale factor from the environment as it starts, so the
    // settings above must come before this line.
    QApplication app(argc, argv);
    theme::apply_theme(app);

    const QDir out(QString::fromLocal8Bit(argv[1]));
    // mkpath also makes missing parent folders.
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "brisora_shots: cannot make the folder \"%s\"\n", argv[1]);
        return 1;
    }
    // A picture that cannot be written is counted and the rest are still taken; the exit code
    // reports it at the end.
    int failed = 0;
    for (const char* look : {"light", "dark"}) {
        ::setenv("BRISORA_COLOR_SCHEME", look, 1);
        // The environment variable alone does not change a running program, so the scheme is read
        // again here, before the widgets of this look are made.
        platform::recheck_colour_scheme();
        for (const Shot& shot : shot_table()) {
            // Names after the folder pick the shots to take (a prefix is enough).
            bool wanted = argc == 2;
            // "compare" picks every scene whose name starts with it, and one matching name is
            // enough.
            for (int i = 2; i < argc && !wanted; ++i) wanted = QString::fromLatin1(shot.name).startsWith(argv[i]);
            if (!wanted) continue;
            std::unique_ptr<QWidget> w = shot.make();
            w->show();
            // Lets the pending show and layout events run, so that prepare and the grab meet the
            // widget at its final size.
            QApplication::processEvents();
            if (shot.prepare) {
                shot.prepare(w.get());
                QApplication::processEvents();
            }
            // The look is part of the name, so the second round does not overwrite the first:
            // switch_light.png, then switch_dark.png.
            const QString path = out.filePath(QStringLiteral("%1_%2.png").arg(shot.name, look));
            if (!w->grab().save(path)) {
                std::fprintf(stderr, "brisora_shots: cannot write \"%s\"\n", qUtf8Printable(path));
                ++failed;
            } else {
                std::printf("%s\n", qUtf8Printable(path));
            }
        }
    }
    return failed ? 1 : 0;
}

// Made on demand: the language menu, asset texts, the open dialog's filters, pickers and message boxes.
#include "ui/ui.h"

// Qt
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

// ours
#include "foundation/i18n.h"
#include "photo/photo_io.h"
#include "ui/theme.h"
#include "video/video_io.h"

namespace brisora::ui {

namespace {

QString tr_q(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

/// "*.jpg *.jpeg …" in the order given.
QString patterns(const QStringList& extensions) {
    QStringList out;
    out.reserve(extensions.size());
    for (const QString& ext : extensions) out << QLatin1Char('*') + ext;
    return out.join(QLatin1Char(' '));
}

/// One marking rule for every entry: checkable, checked and bold only for the choice in force.
void mark(QAction* action, bool on) {
    action->setCheckable(true);
    action->setChecked(on);
    if (on) {
        QFont font = action->font();
        font.setBold(true);
        action->setFont(font);
    }
}

}  // namespace

QMenu* language_menu(QWidget* parent, const QString& stored, const QString& system_language,
                     std::function<void(const QString&)> chosen) {
    auto* menu = new QMenu(tr_q("footer.language"), parent);
    menu->setIcon(theme::icon(QStringLiteral("language")));

    QString choice = qs(i18n::SYSTEM);
    QString system_name = system_language;
    for (const i18n::Language& lang : i18n::LANGUAGES) {
        if (stored == qs(lang.code)) choice = stored;
        if (system_language == qs(lang.code)) system_name = qs(lang.name);
    }

    // The value handed on never depends on the checked state Qt toggles on the click.
    auto add = [&](const QIcon& icon, const QString& text, const QString& value) {
        QAction* action = menu->addAction(icon, text);
        mark(action, value == choice);
        QObject::connect(action, &QAction::triggered, menu, [chosen, value] { chosen(value); });
    };
    add(theme::icon(QStringLiteral("language")),
        QString::fromStdString(i18n::tr("language.automatic", {{"language", system_name.toStdString()}})),
        qs(i18n::SYSTEM));
    menu->addSeparator();
    for (const i18n::Language& lang : i18n::LANGUAGES)
        add(theme::flag_icon(qs(lang.code)), qs(lang.name), qs(lang.code));
    return menu;
}

QString _read_asset_text(const QString& filename, const QString& fallback) {
    QFile file(QDir(ASSETS_DIR).filePath(filename));
    // A folder of that name opens but reads nothing useful: it counts as missing.
    if (QFileInfo(file.fileName()).isDir() || !file.open(QIODevice::ReadOnly)) return fallback;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return fallback;
    return QString::fromUtf8(bytes);
}

QStringList _open_filters(const QStringList& photo_extensions, const QStringList& video_extensions, bool videos) {
    const QString photo_patterns = patterns(photo_extensions);
    const QString photos = tr_q("add.filter") + QStringLiteral(" (") + photo_patterns + QLatin1Char(')');
    if (!videos) return {photos};
    const QString video_patterns = patterns(video_extensions);
    return {
        tr_q("add.filter_all") + QStringLiteral(" (") + photo_patterns + QLatin1Char(' ') + video_patterns +
            QLatin1Char(')'),
        photos,
        tr_q("add.filter_videos") + QStringLiteral(" (") + video_patterns + QLatin1Char(')'),
    };
}

QStringList _picker_filters(bool videos) {
    QStringList photos, clips;
    for (const std::string& ext : photo_io::READ_EXTENSIONS()) photos << QString::fromStdString(ext);
    for (std::string_view ext : video_io::EXTENSIONS) clips << qs(ext);
    return _open_filters(photos, clips, videos);
}

QStringList ask_photos(QWidget* parent, const QString& start, bool videos) {
    // The filter the user ended with is not used: the window checks each file itself.
    return QFileDialog::getOpenFileNames(parent, tr_q("add.add"), start,
                                         _picker_filters(videos).join(QStringLiteral(";;")));
}

QString ask_folder(QWidget* parent, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, tr_q("settings.choose_folder"), start);
}

bool confirm(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text) == QMessageBox::Yes;
}

void inform(QWidget* parent, const QString& title, const QString& text, bool warning) {
    if (warning)
        QMessageBox::warning(parent, title, text);
    else
        QMessageBox::information(parent, title, text);
}

}  // namespace brisora::ui

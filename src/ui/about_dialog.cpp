// The about dialog's content: the rich-text heading block, the notices file and the buttons.
#include "ui/about_dialog.h"

// Qt
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

// ours
#include "foundation/i18n.h"
#include "foundation/version.h"
#include "ui/ui.h"

namespace brisora::ui {

namespace {

// Builds the whole dialog once in its constructor: catalogue texts go through tr_q into a heading
// label, the notices file fills a read-only pane, and a button row closes the dialog. The layout
// stacks them from top to bottom. When the caller passes a callback, an extra button hands it this
// dialog on each click; otherwise check_updates_btn stays null.
QString tr_q(std::string_view key) { return QString::fromStdString(i18n::tr(key)); }

}  // namespace

AboutDialog::AboutDialog(const QString& engine_text, QWidget* parent,
                         std::function<void(AboutDialog*)> on_check_updates)
    : QDialog(parent) {
    setWindowTitle(tr_q("about.title"));
    resize(640, 520);
    auto* col = new QVBoxLayout(this);

    // Our catalogue's texts are rich on purpose; the engine line carries a driver's card name,
    // which may hold "<" or "&", so it alone is escaped.
    const QString head = QStringLiteral("<h3>") + tr_q("app.name") + QLatin1Char(' ') +
                         QString::fromUtf8(APP_VERSION) + QStringLiteral("</h3><p>") + tr_q("about.tagline") +
                         QStringLiteral("</p><p>") +
                         QString::fromStdString(i18n::tr("about.build", {{"date", BUILD_DATE}})) +
                         QStringLiteral("<br>") + engine_text.toHtmlEscaped() + QStringLiteral("</p><p>") +
                         tr_q("about.privacy") + QStringLiteral("</p>");
    auto* label = new QLabel(head, this);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    col->addWidget(label);

    col->addWidget(_section_label(tr_q("about.licenses")));

    auto* notices = new QPlainTextEdit(this);
    notices->setReadOnly(true);
    notices->setPlainText(_read_asset_text(QStringLiteral("THIRD_PARTY_LICENSES.txt"), tr_q("about.no_notices")));
    // Only the notices have a stretch factor, so they take the spare height when the dialog grows.
    col->addWidget(notices, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so the button box reports it through rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (on_check_updates) {
        check_updates_btn = new QPushButton(tr_q("about.check_updates"), this);
        check_updates_btn->setToolTip(tip(tr_q("about.check_updates_tip")));
        // A button with the action role triggers neither accepted nor rejected, so the click by
        // itself leaves the dialog open.
        buttons->addButton(check_updates_btn, QDialogButtonBox::ActionRole);
        // The lambda keeps its own copy of the callback, since the parameter ends with the
        // constructor.
        connect(check_updates_btn, &QPushButton::clicked, this,
                [this, on_check_updates] { on_check_updates(this); });
    }
    col->addWidget(buttons);
}

}  // namespace brisora::ui

// Screenshot scenes of the update flow: the news of a newer version on this system (five
// languages), the offer, the download's progress and the ready box where an installer starts,
// and the failures of a check and of a download.
// standard library
#include <memory>

// Qt
#include <QMessageBox>
#include <QProgressDialog>

// ours
#include "app/update_check.h"
#include "app/window.h"
#include "foundation/i18n.h"
#include "shots.h"

namespace {

using namespace brisora;

update_check::UpdateInfo newer() {
    update_check::Release release{"4.2.0", std::string("2027-01-05"), "/download/Brisora-4.2.0-setup.exe"};
    return update_check::describe_check(update_check::OUTCOME_AVAILABLE, release);
}

/// The scene made in `language`; the texts stay as made when the catalogue goes back to English.
template <typename Make>
std::unique_ptr<QWidget> in(const char* language, Make make) {
    i18n::set_language(language);
    std::unique_ptr<QWidget> w = make();
    i18n::set_language("en");
    return w;
}

std::unique_ptr<QWidget> news(const char* language) {
    return in(language, [] { return _update_offer_box(newer(), false, nullptr); });
}

std::unique_ptr<QWidget> offer() { return _update_offer_box(newer(), true, nullptr); }

std::unique_ptr<QWidget> progress() {
    std::unique_ptr<QProgressDialog> dialog = _update_progress_dialog("4.2.0", nullptr);
    dialog->setValue(42);
    return dialog;
}

std::unique_ptr<QWidget> ready() { return _update_ready_box("4.2.0", nullptr); }

std::unique_ptr<QWidget> unreachable() {
    return _update_sentence_box(QString::fromStdString(i18n::tr("update.unreachable")), true, nullptr);
}

std::unique_ptr<QWidget> refused() {
    const std::string reason = i18n::tr("update.sig_other_signer", {{"name", "Someone Else Ltd"}});
    return _update_sentence_box(QString::fromStdString(i18n::tr("update.not_installed", {{"reason", reason}})), true,
                                nullptr);
}

}  // namespace

BRISORA_SHOT(update_news_en, "update_news_en", [] { return news("en"); });
BRISORA_SHOT(update_news_it, "update_news_it", [] { return news("it"); });
BRISORA_SHOT(update_news_de, "update_news_de", [] { return news("de"); });
BRISORA_SHOT(update_news_fr, "update_news_fr", [] { return news("fr"); });
BRISORA_SHOT(update_news_es, "update_news_es", [] { return news("es"); });
BRISORA_SHOT(update_offer, "update_offer", offer);
BRISORA_SHOT(update_progress, "update_progress", progress);
BRISORA_SHOT(update_ready, "update_ready", ready);
BRISORA_SHOT(update_unreachable, "update_unreachable", unreachable);
BRISORA_SHOT(update_refused, "update_refused", refused);

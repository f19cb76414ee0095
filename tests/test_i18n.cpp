// The message catalogue: its keys and invariants, lookup with fields, language choice, decimal mark.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/i18n.h"

namespace fs = std::filesystem;
using namespace brisora;

namespace {

// The keys the program shows, by family; the catalogue must hold exactly these.
const std::map<std::string, std::vector<std::string>> EXPECTED_KEYS = {
    {"app", {"app.name"}},
    {"footer", {"footer.about", "footer.language"}},
    {"language", {"language.automatic", "language.busy"}},
    {"dialog", {"dialog.cancel"}},
    {"close", {"close.while_exporting"}},
    {"time", {"time.seconds", "time.minutes", "time.hours"}},
    {"engine",
     {"engine.checking", "engine.gpu", "engine.cpu", "engine.use_gpu", "engine.use_gpu.tip",
      "engine.retry", "engine.retry.tip", "engine.in_use", "engine.off", "engine.cpu_because",
      "engine.crashed.probe", "engine.crashed.run", "engine.note.no_runtime",
      "engine.note.gpu_failed_during", "engine.note.no_directml", "engine.note.no_card",
      "engine.note.no_model", "engine.note.card_did_not_start", "engine.note.card_differs",
      "engine.problem.no_denoise_model", "engine.problem.no_upscale_model",
      "engine.problem.no_restore_model", "engine.problem.scale_unsupported",
      "engine.problem.nothing_to_do", "engine.problem.natural_nothing"}},
    {"add",
     {"add.title", "add.add", "add.filter", "add.unsupported", "add.edit", "add.edit_tip",
      "add.edit_failed", "add.filter_all", "add.filter_videos", "add.trim", "add.trim_tip"}},
    {"crop",
     {"crop.title", "crop.title_plain", "crop.intro", "crop.rotate_left", "crop.rotate_left_tip",
      "crop.rotate_right", "crop.rotate_right_tip", "crop.straighten", "crop.straighten_tip",
      "crop.ratio", "crop.ratio_tip", "crop.ratio.free", "crop.ratio.original", "crop.ratio.custom",
      "crop.custom_tip", "crop.whole", "crop.kept", "crop.result", "crop.reset", "crop.reset_tip",
      "crop.ok", "crop.cancel"}},
    {"settings",
     {"settings.off", "settings.scratches.tip", "settings.colorize.tip", "settings.print_ok",
      "settings.print_low", "settings.pixels_ok", "settings.pixels_low", "settings.quality",
      "settings.quality.tip", "settings.choose_folder", "settings.format", "settings.deflicker.tip",
      "settings.smooth.tip", "settings.video_format"}},
    {"print", {"print.custom", "print.width", "print.height", "print.big_enough"}},
    {"pixels",
     {"pixels.custom", "pixels.ig_post", "pixels.ig_square", "pixels.story", "pixels.full_hd",
      "pixels.uhd_4k", "pixels.width", "pixels.height", "pixels.big_enough"}},
    {"style", {"style.reconstructed", "style.reconstructed.tip", "style.natural", "style.natural.tip"}},
    {"quality", {"quality.fast", "quality.standard", "quality.max"}},
    {"format", {"format.same", "format.jpeg", "format.png", "format.tiff16"}},
    {"preview", {"preview.before", "preview.after", "preview.working"}},
    {"work",
     {"work.scratches", "work.colour", "work.enlarge", "work.sharpen", "work.denoise", "work.save",
      "work.step", "work.steady", "work.finish_video"}},
    {"export",
     {"export.title", "export.error.permission", "export.error.disk_full", "export.error.memory",
      "export.error.open", "export.error.other", "export.error.damaged", "export.error.not_photo",
      "export.error.too_large", "export.error.no_read", "export.error.gone", "export.error.folder",
      "export.left_out", "export.left_out_more",
      "export.memory_title", "export.memory_confirm", "export.memory_tip", "export.cpu_slow",
      "export.stopped", "export.no_folder", "export.no_write", "export.stop", "export.open_folder",
      "export.open_photo", "export.open_video", "export.video_cpu"}},
    {"notify", {"notify.done", "notify.stopped"}},
    {"about",
     {"about.title", "about.tagline", "about.build", "about.privacy", "about.licenses",
      "about.no_notices", "about.check_updates", "about.check_updates_tip"}},
    {"update",
     {"update.title", "update.checking", "update.current_title", "update.current",
      "update.none_published", "update.http_error", "update.unreachable", "update.unreadable",
      "update.check_failed", "update.released", "update.available_title", "update.available", "update.available_here",
      "update.install", "update.not_now", "update.downloading", "update.ready_title",
      "update.ready", "update.install_now", "update.install_on_close", "update.pending_title",
      "update.pending", "update.no_space", "update.cancelled", "update.incomplete",
      "update.download_failed", "update.download_error", "update.interrupted", "update.not_saved",
      "update.not_installed", "update.sig_invalid", "update.sig_no_answer", "update.sig_unknown",
      "update.sig_other_signer", "update.sig_other_issuer", "update.sig_missing_file",
      "update.sig_unchecked"}},
    {"trim",
     {"trim.title", "trim.intro", "trim.start", "trim.start.tip", "trim.end", "trim.end.tip",
      "trim.try", "trim.try.tip", "trim.whole", "trim.keeping_all", "trim.keeping",
      "trim.start_after_end", "trim.end_before_start"}},
    {"video", {"video.unreadable"}},
    {"s",
     {// menu and folder
      "s.menu", "s.menu.settings", "s.default_folder",
      // start view
      "s.start.title", "s.start.sub", "s.start.pick", "s.start.private",
      // goals
      "s.goal.sharp", "s.goal.big", "s.goal.old", "s.goal.old_video", "s.goal.sharp.desc",
      "s.goal.big.desc", "s.goal.old.desc", "s.goal.old_video.desc", "s.ex.sharp", "s.ex.big",
      "s.ex.old", "s.ask", "s.suggested",
      // choices
      "s.sharp.grain", "s.sharp.blur", "s.sharp.grain.tip", "s.sharp.blur.tip", "s.big.2",
      "s.big.4", "s.big.print", "s.big.screen", "s.old.scratches", "s.old.colorize",
      "s.old.deflicker", "s.old.smooth", "s.old.bigger", "s.old.no",
      // size and settings lines
      "s.size.same", "s.size.becomes", "s.size.settings", "s.size.strength", "s.size.quality",
      // start button and ticks
      "s.go.none", "s.go.one", "s.go.video", "s.go.photos", "s.go.files", "s.select.all",
      "s.select.none", "s.select.tip",
      // notes before a run
      "s.estimate", "s.estimate.measuring", "s.saved_in", "s.redo_note", "s.nothing.old",
      "s.nothing.strength", "s.engine.see_settings",
      // work page
      "s.work.title.one", "s.work.title.video", "s.work.title.photos", "s.work.title.many",
      "s.work.count", "s.work.left", "s.work.hint", "s.work.stopping", "s.work.queued",
      "s.work.item",
      // done page
      "s.done.one", "s.done.video", "s.done.photos", "s.done.many", "s.done.none", "s.done.where",
      "s.done.replaced", "s.done.errors", "s.done.left_out", "s.done.redo_q", "s.done.redo",
      "s.done.new",
      // view and tools
      "s.tool.remove", "s.view.fit", "s.view.zoom", "s.view.hint", "s.view.loading",
      "s.view.error", "s.view.skipped", "s.view.unreadable", "s.view.missing",
      // settings dialog
      "s.settings.title", "s.settings.folder", "s.settings.change", "s.settings.quality.note",
      "s.settings.style", "s.settings.strength", "s.settings.strength.tip", "s.settings.gpu",
      "s.settings.done"}},
};

// The sizes are stated apart from the lists above, so a key dropped or added there by accident
// shows up as a mismatch. A new key therefore needs its entry in the list, its family's size here
// and the total of 299 in the test below.
const std::map<std::string, std::size_t> EXPECTED_FAMILY_SIZES = {
    {"app", 1},    {"footer", 2},  {"language", 2}, {"dialog", 1}, {"close", 1},   {"time", 3},
    {"engine", 25}, {"add", 11},   {"crop", 22},    {"settings", 14}, {"print", 4}, {"pixels", 9},
    {"style", 4},  {"quality", 3}, {"format", 4},   {"preview", 3}, {"work", 9},   {"export", 26},
    {"notify", 2}, {"about", 8},   {"update", 37},  {"trim", 13},  {"video", 1},  {"s", 94},
};

// The placeholders of a text, and whether anything outside them is a brace.
struct Placeholders {
    // A set, so two texts compare equal when they use the same fields, in whatever order and
    // however often.
    std::set<std::string> names;
    bool stray_brace = false;
};

// Collects the field names and glues together the text between them; a brace left in that
// remainder belongs to no well-formed field. "{h} h {m} min" gives the names h and m with the
// remainder " h  min", while "{n" or "{1x}" leaves its braces behind and counts as stray.
Placeholders placeholders(std::string_view text) {
    static const std::regex field(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
    Placeholders out;
    // The regex iterator keeps iterators into this string, so the copy has to outlive the loop.
    const std::string s(text);
    std::string rest;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), field); it != std::sregex_iterator(); ++it) {
        out.names.insert((*it)[1]);
        // position() counts from the start of the whole string, not from the previous match. In
        // "{h} h {m} min" the second match sits at 6 and last is 3, so the three characters " h "
        // are added and last moves on to 9.
        rest += s.substr(last, it->position() - last);
        last = it->position() + it->length();
    }
    // The tail after the last field. Without any field last is still 0, so the whole text is
    // checked for braces.
    rest += s.substr(last);
    out.stray_brace = rest.find_first_of("{}") != std::string::npos;
    return out;
}

// Message keys named literally in a source text: the key of each tr("…") call, and the engine's
// notes and job problems, which travel as keys and are looked up by the window. A key built by
// joining a prefix and an id (tr("format." + id)) is not a literal and is left out.
std::vector<std::string> message_keys(const std::string& source) {
    // The word boundary keeps names that merely end in tr, such as attr(, from matching. The comma
    // or closing bracket required after the literal is what leaves out tr("format." + id).
    static const std::regex call(R"re(\btr\(\s*"([^"\\]*)"\s*[,)])re");
    // The last character may not be a dot, so a bare prefix such as "engine.note." is passed over
    // while "engine.problem.gone" is taken.
    static const std::regex handed(R"re("(engine\.(?:note|problem)\.[a-z0-9_.]*[a-z0-9_])")re");
    std::vector<std::string> keys;
    // One full pass per pattern: all tr calls come first and the engine's keys after them, not in
    // source order. A literal such as tr("engine.note.x") fits both patterns and is listed twice.
    for (const std::regex* pattern : {&call, &handed})
        for (auto it = std::sregex_iterator(source.begin(), source.end(), *pattern); it != std::sregex_iterator(); ++it)
            keys.push_back((*it)[1]);
    return keys;
}

// For tests that switch the language. The choice is shared state that outlives a test, and other
// tests expect English texts, so it is put back after each one, also when an assertion has failed.
class I18nTest : public ::testing::Test {
protected:
    void TearDown() override { i18n::set_language("en"); }
};

}  // namespace

// ---- the catalogue ------------------------------------------------------------

TEST(Catalogue, HoldsExactlyTheKeysOfEveryFamily) {
    // Keys grouped by the part before the first dot, in catalogue order: "s.menu.settings" goes to
    // family "s".
    std::map<std::string, std::vector<std::string>> actual;
    std::set<std::string> seen;
    for (const auto& entry : i18n::_strings()) {
        const std::string key(entry.key);
        // insert reports false in second when the key was already there.
        EXPECT_TRUE(seen.insert(key).second) << "duplicate key " << key;
        actual[key.substr(0, key.find('.'))].push_back(key);
    }
    std::size_t total = 0;
    for (const auto& [family, keys] : EXPECTED_KEYS) {
        // at() throws for a family that has no size in the table, so the two tables have to name
        // the same families.
        EXPECT_EQ(keys.size(), EXPECTED_FAMILY_SIZES.at(family)) << family;
        // This compares vectors, so the order of keys within a family counts too. A family absent
        // from the catalogue is created empty by the index operator and fails here.
        EXPECT_EQ(actual[family], keys) << "family " << family;
        total += keys.size();
    }
    // The loop above only visits expected families; this count catches a family that exists in the
    // catalogue alone.
    EXPECT_EQ(actual.size(), EXPECTED_KEYS.size());
    // The first total covers the expected lists, the next line the catalogue itself.
    EXPECT_EQ(total, 299u);
    EXPECT_EQ(i18n::_strings().size(), 299u);
}

TEST(Catalogue, EveryKeyHasFiveTextsWithTheSamePlaceholders) {
    for (const auto& entry : i18n::_strings()) {
        // Text 0 is the English one and serves as the reference for the other languages.
        const Placeholders english = placeholders(entry.text[0]);
        // English is included: its names are compared with themselves, but the checks for an empty
        // text, stray braces and foreign platform words still apply to it.
        for (std::size_t i = 0; i < i18n::LANGUAGE_COUNT; ++i) {
            const std::string where = std::string(entry.key) + " [" + std::string(i18n::LANGUAGES[i].code) + "]";
            const std::string_view text = entry.text[i];
            EXPECT_FALSE(text.empty()) << where;
            const Placeholders own = placeholders(text);
            EXPECT_EQ(own.names, english.names) << where;
            EXPECT_FALSE(own.stray_brace) << where << ": " << text;
            // The product name and a menu's escaped ampersand survive translation.
            if (entry.text[0].find("Brisora") != std::string_view::npos) {
                EXPECT_NE(text.find("Brisora"), std::string_view::npos) << where;
            }
            if (entry.text[0].find("&&") != std::string_view::npos) {
                EXPECT_NE(text.find("&&"), std::string_view::npos) << where;
            }
            // This platform's texts never name the other one's parts.
            for (const char* word : {"Windows", "DirectX", "this PC", " PC "})
                EXPECT_EQ(text.find(word), std::string_view::npos) << where << " names " << word;
        }
    }
    // The catalogue's own check has to agree with the loop above.
    EXPECT_TRUE(i18n::missing_translations().empty());
}

// Blanks and line breaks at the edges of a text are easily lost in an edit or a translation, so
// the ones that shape the joined result are pinned in each language.
TEST(Catalogue, TextsWhoseSpacingMattersKeepIt) {
    for (const char* code : {"en", "it", "de", "fr", "es"}) {
        i18n::set_language(code);
        // This piece is put directly behind a version number, so its own leading blank is what
        // separates the two, as in "4.1.0 (released 2026-11-21)".
        EXPECT_EQ(i18n::tr("update.released").front(), ' ') << code;
        // Called without fields, tr returns the text with its placeholders still in it, which lets
        // the test look for "{end}" itself and the two blanks behind it.
        EXPECT_NE(i18n::tr("trim.keeping").find("{end}  ("), std::string::npos) << code;
        // The tip stands as a paragraph of its own, with an empty line before and after it.
        EXPECT_NE(i18n::tr("export.memory_confirm").find("\n\n{tip}\n\n"), std::string::npos) << code;
        EXPECT_EQ(i18n::tr("app.name"), "Brisora") << code;
    }
    // This is a plain TEST without the fixture's TearDown, so it has to restore English itself.
    i18n::set_language("en");
}

TEST(Catalogue, EveryKeyTheSourcesNameExists) {
    // The scanner itself must see calls, or an empty result would prove nothing.
    EXPECT_EQ(message_keys(R"(i18n::tr("a.b"); tr( "c.d", {{"n", 1}}); tr("format." + id); QObject::tr("x.y"); )"
                           R"(Logger LOG("engine.tiling"); problems.push_back("engine.problem.gone"); note("engine.note." + id);)"),
              (std::vector<std::string>{"a.b", "c.d", "x.y", "engine.problem.gone"}));

    // BRISORA_SOURCE_DIR must be defined by the build as a string literal holding the project's
    // root folder.
    const fs::path src = fs::path(BRISORA_SOURCE_DIR) / "src";
    // ASSERT rather than EXPECT: the directory iterator below would throw on a missing folder.
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::set<std::string> known;
    for (const auto& entry : i18n::_strings()) known.emplace(entry.key);
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(src)) {
        const auto ext = item.path().extension();
        if (!item.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        // rfind from position 0 is a prefix test, so files whose names begin with "i18n" are
        // skipped and their contents are not scanned for calls.
        if (item.path().filename().string().rfind("i18n", 0) == 0) continue;
        // The file is read whole and matched as raw text, so a tr("…") inside a comment or a
        // disabled block must name an existing key as well.
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ++files;
        for (const std::string& key : message_keys(text.str()))
            EXPECT_TRUE(known.count(key)) << item.path() << " asks for '" << key << "', not in the catalogue";
    }
    // A wrong folder or a changed file extension would otherwise let the test pass without having
    // read anything.
    EXPECT_GT(files, 0u);
}

// ---- lookup -----------------------------------------------------------------------

TEST_F(I18nTest, MissingKeyLogsOneWarningAndComesBackItself) {
    // GetCapturedStderr ends the capture it reads, so each check of the log needs its own
    // CaptureStderr first.
    testing::internal::CaptureStderr();
    EXPECT_EQ(i18n::tr("no.such.key"), "no.such.key");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("i18n: missing string 'no.such.key'"), std::string::npos) << log;
    // One newline means one warning on a single line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    testing::internal::CaptureStderr();
    // Fields given for an unknown key change nothing: the key comes back and no MissingField is
    // thrown.
    EXPECT_EQ(i18n::tr("no.such.key", {{"n", 5}, {"name", "x"}}), "no.such.key");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing string 'no.such.key'"), std::string::npos);
}

TEST_F(I18nTest, FieldsFillPlaceholdersOnlyWhenGiven) {
    // With no fields at all the text comes back as it stands and the open {n} is no error. Once
    // some field is given, each placeholder needs its value, as MissingFieldIsAnErrorNamingIt
    // shows.
    EXPECT_EQ(i18n::tr("time.seconds"), "about {n} s");
    EXPECT_EQ(i18n::tr("time.seconds", {{"n", 5}}), "about 5 s");
    // A field the text does not use is ignored.
    EXPECT_EQ(i18n::tr("time.seconds", {{"n", 5}, {"unused", "x"}}), "about 5 s");
    EXPECT_EQ(i18n::tr("time.hours", {{"h", 2}, {"m", 5}}), "about 2 h 5 min");
    // Fields are matched by name, not by position: total is passed first but appears last.
    // Unsigned and long values are accepted as well as int.
    EXPECT_EQ(i18n::tr("s.work.count", {{"total", 7u}, {"done", 3L}}), "3 of 7");
    // A double is written in its short form, 1.5 and not 1.500000.
    EXPECT_EQ(i18n::tr("work.enlarge", {{"scale", 1.5}}), "Enlarging 1.5×");
    EXPECT_EQ(i18n::tr("update.available", {{"version", "4.1.0"}, {"released", " (released 2026-11-21)"}, {"now", "4.0.0"}}),
              "Brisora 4.1.0 (released 2026-11-21) is available: you have 4.0.0. Download and install it now? "
              "Brisora closes while the installer runs; your photos and settings are kept.");
    // Fields can also be gathered in a vector at run time instead of being written as a braced
    // list.
    std::vector<i18n::Field> built;
    built.emplace_back("name", std::string("GeForce"));
    EXPECT_EQ(i18n::tr("engine.gpu", built), "Graphics card: GeForce");
}

TEST_F(I18nTest, ValuesAreInsertedLiterally) {
    // A file name may hold braces; it is never read as a placeholder, even one the text has.
    EXPECT_EQ(i18n::tr("crop.title", {{"name", "{name} {size}.jpg"}}), "Crop and rotate {name} {size}.jpg");
    // Unpaired braces in a value must neither raise an error nor be dropped.
    EXPECT_EQ(i18n::tr("crop.title", {{"name", "a}{b"}}), "Crop and rotate a}{b");
    // Percent signs and backslashes pass through unchanged, so a value is not treated as a
    // printf-style format either.
    EXPECT_EQ(i18n::tr("s.done.where", {{"folder", "C:\\%s\\%d"}}), "in C:\\%s\\%d");
    // An empty value counts as given. The placeholder vanishes and the blank before it stays.
    EXPECT_EQ(i18n::tr("crop.title", {{"name", ""}}), "Crop and rotate ");
}

TEST_F(I18nTest, MissingFieldIsAnErrorNamingIt) {
    try {
        // The text needs both h and m; with only h given, the error has to name m.
        i18n::tr("time.hours", {{"h", 1}});
        FAIL() << "no error";
    } catch (const i18n::MissingField& error) {
        EXPECT_EQ(error.field, "m");
        EXPECT_NE(std::string(error.what()).find("'m'"), std::string::npos) << error.what();
    }
    // These three fields are not enough for this text, so the call throws, and callers must be
    // able to catch that as a ValueError.
    EXPECT_THROW(i18n::tr("trim.keeping", {{"start", "0:01"}, {"end", "0:02"}, {"kept", "1 s"}}), ValueError);
}

TEST_F(I18nTest, TextsFollowTheLanguage) {
    const std::map<std::string, std::string> cancel = {
        {"en", "Cancel"}, {"it", "Annulla"}, {"de", "Abbrechen"}, {"fr", "Annuler"}, {"es", "Cancelar"}};
    // english() is asked in each round as well, since it has to ignore the language just set. It
    // also leaves {n} unfilled.
    for (const auto& [code, text] : cancel) {
        i18n::set_language(code);
        EXPECT_EQ(i18n::language(), code);
        EXPECT_EQ(i18n::tr("dialog.cancel"), text);
        EXPECT_EQ(i18n::english("dialog.cancel"), "Cancel");
        EXPECT_EQ(i18n::english("time.seconds"), "about {n} s");
    }
    i18n::set_language("de");
    // Filling in fields works on the translated text, not just on the English one.
    EXPECT_EQ(i18n::tr("time.minutes", {{"n", 3}}), "etwa 3 Min.");
    // Unlike tr, english() returns an unknown key without writing a warning.
    testing::internal::CaptureStderr();
    EXPECT_EQ(i18n::english("no.such.key"), "no.such.key");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- language choice ----------------------------------------------------------------

TEST_F(I18nTest, SetLanguageTakesOnlyInterfaceLanguages) {
    i18n::set_language("it");
    EXPECT_EQ(i18n::language(), "it");
    // Codes are compared exactly: another case, a region suffix or an unknown word is not an
    // interface language. "it-IT" has to be reduced to "it" before it gets here.
    for (const char* code : {"pt", "", "IT", "it-IT", "system"}) {
        // Starting from Italian each time shows that a refused code actively switches to English.
        // Without this line the "en" left by the previous round would hide a call that changed
        // nothing.
        i18n::set_language("it");
        i18n::set_language(code);
        EXPECT_EQ(i18n::language(), "en") << code;
    }
}

TEST(LanguageChoice, SystemLanguageTakesTheFirstSpokenTag) {
    // The part of a tag before "-" or "_" counts, in any case, and the first tag with an offered
    // language wins. {"pt-BR", "fr_CA"} passes over pt and gives fr. "" and "-de" have nothing
    // before the separator and are skipped, and a list without a match ends in English.
    const struct { std::vector<std::string> tags; const char* expected; } cases[] = {
        {{"de-CH", "en-US"}, "de"},
        {{"pt-BR", "fr_CA"}, "fr"},
        {{"IT"}, "it"},
        {{"zh-Hans-CN"}, "en"},
        {{}, "en"},
        {{"en-GB", "it-IT"}, "en"},
        {{"es-419"}, "es"},
        {{"", "-de", "Fr-FR"}, "fr"},
    };
    for (const auto& c : cases) EXPECT_EQ(i18n::system_language(c.tags), c.expected) << c.tags.size();
}

TEST(LanguageChoice, PickLanguageKeepsOnlyASavedLanguageCode) {
    // An exact saved code beats the tags: "de" stays German on a French system. The SYSTEM value,
    // no value, an unknown code or an empty string leaves the decision to the tags. "DE" is not
    // accepted as saved, although tags ignore case, so {"fr-FR"} decides and gives fr.
    const struct { std::optional<std::string> saved; std::vector<std::string> tags; const char* expected; } cases[] = {
        {std::string(i18n::SYSTEM), {"it-IT"}, "it"},
        {"de", {"fr-FR"}, "de"},
        {std::nullopt, {}, "en"},
        {"xx", {"es-MX"}, "es"},
        {"DE", {"fr-FR"}, "fr"},
        {"", {"de-AT"}, "de"},
    };
    // value_or only labels a failure; the missing value itself is what gets passed on.
    for (const auto& c : cases) EXPECT_EQ(i18n::pick_language(c.saved, c.tags), c.expected) << c.saved.value_or("none");
    // Called with no arguments, neither a saved code nor tags are known, so English results.
    EXPECT_EQ(i18n::pick_language(), "en");
}

// ---- decimal mark -------------------------------------------------------------------

TEST_F(I18nTest, DecimalMarkFollowsTheLanguage) {
    // The second column is the expected text in the languages with a decimal comma. Each dot is
    // replaced, so "1.2.3" becomes "1,2,3", while a sign, a unit, a plain integer and an empty
    // string stay as they are.
    const struct { const char* in; const char* comma; } cases[] = {
        {"1.2", "1,2"}, {"+3.5", "+3,5"}, {"1.2.3", "1,2,3"}, {"29.7 cm", "29,7 cm"}, {"1500", "1500"}, {"", ""},
    };
    // Only the map's keys are used; the zeros are fillers.
    for (const auto& [code, _] : std::map<std::string, int>{{"en", 0}, {"it", 0}, {"de", 0}, {"fr", 0}, {"es", 0}}) {
        i18n::set_language(code);
        // English is the one interface language that keeps the point.
        EXPECT_EQ(i18n::decimal_comma(), code != "en") << code;
        for (const auto& c : cases)
            EXPECT_EQ(i18n::decimal(c.in), code == "en" ? c.in : c.comma) << code << " " << c.in;
    }
}

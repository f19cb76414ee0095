// Lookup, placeholder filling, language choice and decimal mark over the compiled-in catalogue.
#include "foundation/i18n.h"

// standard library
#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>

// ours
#include "foundation/logging_setup.h"

namespace brisora::i18n {

namespace {

// Turns message keys into text in the interface language. A key is looked up in a hash index over
// the catalogue, the current language selects one of the entry's texts, and placeholders are
// filled in a single pass from left to right. The language index is the only state that changes
// here, and set_language is what writes it; system_language and pick_language merely work out a
// code, which the caller has to pass on.
const logging::Logger LOG("i18n");

// Index into LANGUAGES: one small value any thread can read whole.
std::atomic<std::size_t> _language{0};

// ---- small pure helpers ---------------------------------------------------

std::optional<std::size_t> _language_index(std::string_view code) {
    // The match is exact and case-sensitive, so "DE" is not found; system_language lowers its tags
    // before asking.
    for (std::size_t i = 0; i < LANGUAGE_COUNT; ++i)
        if (LANGUAGES[i].code == code) return i;
    return std::nullopt;
}

// Built once on first use; the table never changes afterwards.
const std::unordered_map<std::string_view, const Entry*>& _index() {
    // The map holds views and pointers into the catalogue rather than copies, so the vector behind
    // _strings() must stay in place. Initialising a function-local static is thread-safe, and
    // emplace keeps the first entry if a key occurs twice.
    static const auto index = [] {
        std::unordered_map<std::string_view, const Entry*> map;
        for (const Entry& entry : _strings()) map.emplace(entry.key, &entry);
        return map;
    }();
    return index;
}

const Entry* _find(std::string_view key) {
    const auto& index = _index();
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

std::string_view _text_of(const Entry& entry) {
    // Relaxed order is enough because the index publishes no other data: the texts it selects from
    // never change.
    const std::string_view text = entry.text[_language.load(std::memory_order_relaxed)];
    return text.empty() ? entry.text[0] : text;
}

std::string _missing(std::string_view key) {
    // A string_view need not end in a null character, so its length is passed as the precision.
    LOG.warning("missing string '%.*s'", static_cast<int>(key.size()), key.data());
    return std::string(key);
}

// Copies the text up to each "{", then the value of the field named before the next "}". With n =
// 3, "{n} files" becomes "3" and then the tail " files".
template <typename Fields>
std::string _fill(std::string_view key, std::string_view text, const Fields& fields) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        // With no "{" left, close takes npos as well, so one test covers both that case and a
        // brace that is never closed. Either way the rest of the text is copied unchanged after
        // the loop.
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text, pos, open - pos);
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // Names are compared character by character, spaces included, and the first of two fields
        // with the same name wins.
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const Field& f) { return f.name == name; });
        if (field == fields.end()) throw MissingField(std::string(key), std::string(name));
        // Appended as it is: a value holding braces is never read as a placeholder.
        out += field->value;
        // Scanning resumes in the source text, not in the output, which is what keeps inserted
        // values from being scanned.
        pos = close + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

template <typename Fields>
std::string _tr(std::string_view key, const Fields& fields) {
    const Entry* entry = _find(key);
    if (!entry) return _missing(key);
    const std::string_view text = _text_of(*entry);
    // Without fields the text is not scanned at all, so its braces come back as stored.
    if (fields.size() == 0) return std::string(text);
    return _fill(key, text, fields);
}

}  // namespace

// ---- fields -----------------------------------------------------------------

std::string Field::_number_text(long long number) {
    char buffer[32];
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room and its error code is not checked.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

std::string Field::_number_text(unsigned long long number) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

std::string Field::_number_text(double number) {
    // std::to_chars never looks at the C locale, unlike printf after Qt has set LC_NUMERIC.
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double:
    // 0.1 gives "0.1".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (result.ec != std::errc()) return "nan";
    return std::string(buffer, result.ptr);
}

MissingField::MissingField(const std::string& key, const std::string& field)
    : ValueError("message '" + key + "' needs the field '" + field + "'"), field(field) {}

// ---- lookup -----------------------------------------------------------------

std::string tr(std::string_view key) {
    const Entry* entry = _find(key);
    if (!entry) return _missing(key);
    return std::string(_text_of(*entry));
}

std::string tr(std::string_view key, std::initializer_list<Field> fields) {
    return _tr(key, fields);
}

std::string tr(std::string_view key, const std::vector<Field>& fields) {
    return _tr(key, fields);
}

std::string english(std::string_view key) {
    const Entry* entry = _find(key);
    // Reads slot 0 directly, so the result does not depend on the language in use.
    return std::string(entry ? entry->text[0] : key);
}

std::vector<std::string> missing_translations() {
    std::vector<std::string> keys;
    // The English slot is tested too, since an empty one leaves _text_of nothing to fall back on.
    for (const Entry& entry : _strings()) {
        if (std::any_of(entry.text.begin(), entry.text.end(),
                        [](std::string_view text) { return text.empty(); }))
            keys.emplace_back(entry.key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- language choice ----------------------------------------------------------

void set_language(std::string_view code) {
    // Index 0 is English, so English must stay first in LANGUAGES. SYSTEM is not a code and would
    // also end up there; pick_language resolves it beforehand.
    _language.store(_language_index(code).value_or(0), std::memory_order_relaxed);
}

std::string language() {
    return std::string(LANGUAGES[_language.load(std::memory_order_relaxed)].code);
}

std::string system_language(const std::vector<std::string>& tags) {
    for (const std::string& tag : tags) {
        // "de-CH" and "de_CH" both give "de"; a tag without a separator is taken whole, because
        // substr accepts npos as its length.
        std::string part = tag.substr(0, tag.find_first_of("-_"));
        // ASCII only: std::tolower would follow the C locale.
        for (char& c : part)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Tags are tried in the order given, so "pt-BR" followed by "fr_CA" gives "fr".
        if (const auto index = _language_index(part)) return std::string(LANGUAGES[*index].code);
    }
    return std::string(DEFAULT_LANGUAGE);
}

std::string pick_language(const std::optional<std::string>& saved, const std::vector<std::string>& tags) {
    // SYSTEM, an unknown code or no saved choice at all falls through to the tags.
    if (saved && _language_index(*saved)) return *saved;
    return system_language(tags);
}

// ---- numbers --------------------------------------------------------------------

bool decimal_comma() {
    return LANGUAGES[_language.load(std::memory_order_relaxed)].code != "en";
}

std::string decimal(std::string_view text) {
    std::string out(text);
    // Replaces every point, so pass only the number and its unit, not a whole sentence, whose full
    // stop would become a comma.
    if (decimal_comma()) std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

}  // namespace brisora::i18n

// The message catalogue: every user-visible text in five languages, the interface language and its decimal mark.
#pragma once

// standard library
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// ours
#include "engine/core.h"

namespace brisora::i18n {

// ---- languages ----------------------------------------------------------

struct Language {
    std::string_view code;
    std::string_view name;  ///< the language's own name, as the language menu shows it
};

/// The interface languages in the order of the language menu; a catalogue entry holds its
/// texts in this order too.
inline constexpr std::array<Language, 5> LANGUAGES = {{
    {"en", "English"},
    {"it", "Italiano"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
}};
inline constexpr std::size_t LANGUAGE_COUNT = LANGUAGES.size();

inline constexpr std::string_view DEFAULT_LANGUAGE = "en";
/// The saved choice that follows the system's preferred languages; not a language code.
inline constexpr std::string_view SYSTEM = "system";

// ---- the catalogue ------------------------------------------------------

/// One key with its texts, indexed like LANGUAGES (English first).
struct Entry {
    std::string_view key;
    std::array<std::string_view, LANGUAGE_COUNT> text;
};

/// The compiled-in catalogue, in family order. Never changes while the program runs.
const std::vector<Entry>& _strings();

// ---- fields -------------------------------------------------------------

/// One named field of a message: the name of a placeholder and the text that replaces it.
/// Numbers are written in their shortest exact form with a point (never through the C
/// locale); pass them through `decimal` first when the language's mark is wanted.
class Field {
public:
    Field(std::string_view name, std::string_view value) : name(name), value(value) {}
    Field(std::string_view name, const char* value) : name(name), value(value) {}
    Field(std::string_view name, const std::string& value) : name(name), value(value) {}
    template <typename T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Field(std::string_view name, T number) : name(name), value(_number_text(number)) {}

    std::string name;
    std::string value;

private:
    static std::string _number_text(long long number);
    static std::string _number_text(unsigned long long number);
    static std::string _number_text(double number);
    template <typename T>
    static std::string _number_text(T number) {
        if constexpr (std::is_floating_point_v<T>)
            return _number_text(static_cast<double>(number));
        else if constexpr (std::is_signed_v<T>)
            return _number_text(static_cast<long long>(number));
        else
            return _number_text(static_cast<unsigned long long>(number));
    }
};

/// A placeholder of the text had no field among those given; `field` names it.
class MissingField : public ValueError {
public:
    MissingField(const std::string& key, const std::string& field);
    std::string field;
};

// ---- lookup -------------------------------------------------------------
// All functions may be called from any thread; only the GUI thread sets the language.

/// The key's text in the interface language (English when that text is missing), as
/// stored: placeholders stay in it. A key the catalogue lacks logs a warning on "i18n"
/// and comes back itself.
std::string tr(std::string_view key);
/// The same with every placeholder replaced by the value of its field, inserted as it is
/// (a value is never scanned for placeholders). Fields the text does not name are ignored;
/// a placeholder without a field throws MissingField. A missing key still returns the key.
std::string tr(std::string_view key, std::initializer_list<Field> fields);
std::string tr(std::string_view key, const std::vector<Field>& fields);

/// The key's English text, unformatted; the key itself, without a warning, when it is missing.
std::string english(std::string_view key);

/// Keys lacking a text, or with an empty one, for any interface language; sorted.
std::vector<std::string> missing_translations();

// ---- language choice ----------------------------------------------------

/// Makes `code` the interface language when it is one of LANGUAGES, else English.
void set_language(std::string_view code);
/// The current interface language code.
std::string language();
/// The first tag (as "de-CH", "fr_CA", "IT") whose language part is an interface language;
/// "en" when none is.
std::string system_language(const std::vector<std::string>& tags = {});
/// The saved choice when it is an interface language code, else system_language(tags).
std::string pick_language(const std::optional<std::string>& saved = std::nullopt,
                          const std::vector<std::string>& tags = {});

// ---- numbers ------------------------------------------------------------

/// True when the interface language writes 29,7 rather than 29.7 (every language but English).
bool decimal_comma();
/// A formatted number (or a short text holding one, such as "+3.5" or "29.7 cm") with the
/// interface language's decimal mark: every "." becomes "," when decimal_comma(); nothing
/// else changes.
std::string decimal(std::string_view text);

}  // namespace brisora::i18n

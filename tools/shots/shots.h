// The frame of brisora_shots: each shots_*.cpp registers its own scenes, drawn in both looks.
#pragma once

// standard library
#include <functional>
#include <memory>
#include <vector>

// Qt
#include <QWidget>

namespace brisora::shots {

/// One picture: a widget made fresh for each look, grabbed after it is shown and laid out.
/// `prepare`, when set, runs after show() and before the grab (open a menu, move a line).
struct Shot {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    std::function<void(QWidget*)> prepare = {};
};

/// Called from a static initialiser of each shots_*.cpp; shots are taken in registration order per file.
bool register_shot(const Shot& shot);
std::vector<Shot>& registered();

}  // namespace brisora::shots

#define BRISORA_SHOT(id, ...) \
    static const bool brisora_shot_registered_##id = ::brisora::shots::register_shot({__VA_ARGS__})

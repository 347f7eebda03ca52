// What the tray's quick-search panel shows, as pure functions of plain
// values: whether the draft can be searched and what is searched, the
// submit arrow, the status row (icon, title, file count, pause or resume)
// and the action the pause button sends. Texts are already in the current
// language.
#pragma once

#include <cstdint>
#include <string>

#include "murnvale/sharedprotocol/AgentActions.h"

namespace murnvale::app {

// Only while connected and the draft holds more than white space.
bool canSearchDraft(bool connected, const std::string& draft);
// The query a submitted draft becomes.
std::string submittedQuery(const std::string& draft);
// Any character counts, a space too.
bool draftClearShown(const std::string& draft);
std::string submitArrowSymbol(bool rightToLeft);

struct MenuBarStatusInputs {
    bool connected = false;
    bool paused = false;
    std::int64_t indexed = 0;
    std::string indexTitle;
    bool changingIndex = false;
};

struct MenuBarStatusFace {
    std::string symbol;
    std::string title;
    std::string fileCount;
    std::string buttonTitle;
    std::string buttonAccessibility;
    bool buttonEnabled = false;
    friend bool operator==(const MenuBarStatusFace&, const MenuBarStatusFace&) = default;
};

MenuBarStatusFace menuBarStatusFace(const MenuBarStatusInputs& in);
// The agent action of the pause button, from the paused state at the click.
AgentAction indexingAction(bool paused);

}  // namespace murnvale::app

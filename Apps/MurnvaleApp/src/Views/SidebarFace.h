// What the main window's sidebar shows, as pure functions of plain values:
// the two page rows, which row is selected for a page, the account button's
// title and the footer buttons' background. Texts are already in the
// current language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Stores/AccountSession.h"
#include "Stores/WorkspacePage.h"

namespace murnvale::app {

struct SidebarRow {
    WorkspacePage page;
    std::string text;
    std::string symbol;
    friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

// Search, then library.
std::vector<SidebarRow> sidebarRows();
// The row of `page` among sidebarRows(); none for no page.
std::optional<int> sidebarRowOf(const std::optional<WorkspacePage>& page);

struct AccountTitleInputs {
    bool authenticated = false;
    bool busy = false;
    bool needsReauthentication = false;
    std::optional<AccountUser> user;

    static AccountTitleInputs of(const AccountSession& session);
};

// A signed-in user's display name is shown as it is, never looked up.
std::string accountTitle(const AccountTitleInputs& in);

// The ink's opacity behind a footer button: a press wins over the hover.
double footerButtonOpacity(bool pressed, bool hovering);

}  // namespace murnvale::app

// The sidebar's rules; the first case that applies decides.
#include "Views/SidebarFace.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

std::vector<SidebarRow> sidebarRows() {
    return {{WorkspacePage::search, L10n::string("搜索"), "magnifyingglass"},
            {WorkspacePage::library, L10n::string("资料库"), "folder"}};
}

std::optional<int> sidebarRowOf(const std::optional<WorkspacePage>& page) {
    if (!page) return std::nullopt;
    // The index must match the order in sidebarRows(): search is 0 and any other page falls to 1,
    // so a third row needs a change here too.
    return *page == WorkspacePage::search ? 0 : 1;
}

AccountTitleInputs AccountTitleInputs::of(const AccountSession& session) {
    return {session.isAuthenticated(), session.isBusy(), session.needsReauthentication(), session.user()};
}

// The signed-in state outranks busy, so being busy does not hide the name. With all three flags
// false, a known user still gives the waiting-for-network line, and no user gives the sign-in
// line.
std::string accountTitle(const AccountTitleInputs& in) {
    if (in.authenticated) return in.user ? in.user->displayName() : L10n::string("账户");
    if (in.busy) return L10n::string("正在确认登录…");
    if (in.needsReauthentication) return L10n::string("需要重新登录");
    if (in.user) return L10n::string("等待联网确认");
    return L10n::string("登录 Valdrune");
}

double footerButtonOpacity(bool pressed, bool hovering) {
    if (pressed) return 0.12;
    if (hovering) return 0.06;
    return 0;
}

}  // namespace murnvale::app

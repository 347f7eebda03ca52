// The quick-search panel's rules.
#include "Views/MenuBarSearchFace.h"

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

// Turns plain values into what the panel shows or sends, without touching a widget or a store. The
// test for a searchable draft and the submitted query share the same trimming, so a draft that
// passes the test does not become an empty query.
bool canSearchDraft(bool connected, const std::string& draft) { return connected && !text::trimmed(draft).empty(); }

std::string submittedQuery(const std::string& draft) { return text::trimmed(draft); }

bool draftClearShown(const std::string& draft) { return !draft.empty(); }

std::string submitArrowSymbol(bool rightToLeft) { return rightToLeft ? "arrow.left" : "arrow.right"; }

MenuBarStatusFace menuBarStatusFace(const MenuBarStatusInputs& in) {
    MenuBarStatusFace face;
    // Lost connection is tested first: disconnected and paused together still give the exclamation
    // mark.
    face.symbol = !in.connected ? "exclamationmark.circle" : in.paused ? "pause.circle" : "checkmark.circle";
    face.title = in.indexTitle;
    face.fileCount = L10n::string("%@ 个文件", {text::formatInteger(in.indexed, L10n::localeID())});
    face.buttonTitle = L10n::string(in.paused ? "继续" : "暂停");
    face.buttonAccessibility = L10n::string(in.paused ? "继续索引" : "暂停索引");
    // A request under way blocks the button as well as a lost connection does.
    face.buttonEnabled = in.connected && !in.changingIndex;
    return face;
}

AgentAction indexingAction(bool paused) { return paused ? AgentAction::resume : AgentAction::pause; }

}  // namespace murnvale::app

// The welcome's slots, chosen independently; the first case that applies decides.
#include "Views/WelcomeFace.h"

#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Copies the few values the welcome depends on out of the stores, then derives the whole face from
// that copy. welcomeFace calls the two card choices separately, so a preparation card and a
// suggestion card can appear together, and fills the rows to match the suggestion. Nothing after
// the copy reads a store, so a changed store needs a new WelcomeInputs.
WelcomeInputs WelcomeInputs::of(const AgentSession& agent, const ModelStore& model, const ModelDownloadStore& download,
                                const SearchStore& search, bool rightToLeft) {
    WelcomeInputs in;
    in.hasRoots = !agent.status().roots.empty();
    in.semanticReady = agent.status().semanticReady;
    in.loadingModel = model.loadingModel();
    in.downloadBusy = download.isBusy();
    in.connected = agent.connected();
    in.recentQueries = search.recentQueries();
    in.rightToLeft = rightToLeft;
    return in;
}

WelcomeFace::Preparation welcomePreparation(const WelcomeInputs& in) {
    using P = WelcomeFace::Preparation;
    // Tested first, so without a folder the first-folder card wins even while a download is
    // running.
    if (!in.hasRoots) return P::firstFolder;
    if (!in.semanticReady || in.loadingModel || in.downloadBusy) return P::contentSearch;
    return P::none;
}

WelcomeFace::Suggestion welcomeSuggestion(const WelcomeInputs& in) {
    using S = WelcomeFace::Suggestion;
    if (!in.recentQueries.empty()) return S::recent;
    // A running download does not hide the samples.
    if (in.semanticReady && in.hasRoots && !in.loadingModel) return S::samples;
    return S::none;
}

std::string welcomeArrow(bool rightToLeft) { return rightToLeft ? "arrow.up.right" : "arrow.up.left"; }

namespace {
WelcomeQueryRow row(std::string symbol, std::string text) {
    // Built before text is moved into the row; afterwards the string could no longer be relied on.
    auto tooltip = L10n::string("搜索：%@", {text});
    return {std::move(symbol), std::move(text), std::move(tooltip)};
}
}  // namespace

std::vector<WelcomeQueryRow> sampleQueryRows() {
    return {row("doc.text", L10n::string("活动预算和费用结算的文档")),
            row("photo", L10n::string("有人走在麦田里的照片")),
            row("waveform", L10n::string("讨论下一步计划的会议录音"))};
}

WelcomeFace welcomeFace(const WelcomeInputs& in) {
    WelcomeFace face;
    face.preparation = welcomePreparation(in);
    face.suggestion = welcomeSuggestion(in);
    face.addFolderEnabled = in.connected;
    face.arrow = welcomeArrow(in.rightToLeft);
    // Recent queries keep the order they came in; with no suggestion, rows stays empty.
    if (face.suggestion == WelcomeFace::Suggestion::recent)
        for (const auto& query : in.recentQueries) face.rows.push_back(row("clock", query));
    else if (face.suggestion == WelcomeFace::Suggestion::samples)
        face.rows = sampleQueryRows();
    return face;
}

}  // namespace murnvale::app

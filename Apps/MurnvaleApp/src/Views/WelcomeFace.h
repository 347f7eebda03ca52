// What the search page's welcome shows, as a pure function of the values it
// reads from the session, the model, its download and the search: which preparation card (first folder, content-search
// preparation, none), which suggestion card (recent queries, samples, none),
// the query rows with their symbols, tooltips and arrow, and whether the
// add-folder button is enabled. Texts are already in the current language.
#pragma once

#include <string>
#include <vector>

namespace murnvale::app {

class AgentSession;
class ModelDownloadStore;
class ModelStore;
class SearchStore;

struct WelcomeInputs {
    bool hasRoots = false;
    bool semanticReady = false;
    bool loadingModel = false;
    bool downloadBusy = false;
    bool connected = false;
    // Newest first, as the store keeps them.
    std::vector<std::string> recentQueries;
    bool rightToLeft = false;

    static WelcomeInputs of(const AgentSession& agent, const ModelStore& model, const ModelDownloadStore& download,
                            const SearchStore& search, bool rightToLeft);
};

struct WelcomeQueryRow {
    std::string symbol;
    // Shown and searched as it stands.
    std::string text;
    std::string tooltip;
    friend bool operator==(const WelcomeQueryRow&, const WelcomeQueryRow&) = default;
};

struct WelcomeFace {
    enum class Preparation { none, firstFolder, contentSearch };
    enum class Suggestion { none, recent, samples };

    Preparation preparation = Preparation::none;
    Suggestion suggestion = Suggestion::none;
    bool addFolderEnabled = false;
    // The rows of the suggestion card; empty without one.
    std::vector<WelcomeQueryRow> rows;
    // Points up toward the leading side.
    std::string arrow;

    friend bool operator==(const WelcomeFace&, const WelcomeFace&) = default;
};

WelcomeFace::Preparation welcomePreparation(const WelcomeInputs& in);
WelcomeFace::Suggestion welcomeSuggestion(const WelcomeInputs& in);
// "arrow.up.right" right to left, else "arrow.up.left".
std::string welcomeArrow(bool rightToLeft);
// The three samples, looked up in the current language.
std::vector<WelcomeQueryRow> sampleQueryRows();
WelcomeFace welcomeFace(const WelcomeInputs& in);

}  // namespace murnvale::app

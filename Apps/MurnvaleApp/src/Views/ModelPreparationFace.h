// What the model preparation panel shows, as a pure function of the values
// it reads from the account, the agent session, the model and its download:
// one of four faces (sign in, loading the model, downloading, ready to act)
// with its texts, indicator and buttons. Every text is already in the
// current language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "murnvale/modeldelivery/ModelDownloadError.h"

namespace murnvale::app {

class AccountSession;
class AgentSession;
class ModelDownloadStore;
class ModelStore;

struct PreparationInputs {
    bool signedIn = false;
    bool accountBusy = false;
    bool loadingModel = false;
    bool connected = false;
    bool pausingModel = false;
    bool downloadBusy = false;
    std::optional<ModelDownloadProgress> progress;
    std::int64_t received = 0;
    std::int64_t total = 0;
    bool installed = false;
    bool paused = false;
    std::optional<std::string> error;
    // Of the release that a download would fetch.
    std::int64_t releaseSize = 0;

    static PreparationInputs of(const AccountSession& account, const AgentSession& agent, const ModelStore& model,
                                const ModelDownloadStore& download);
};

struct PreparationFace {
    enum class Kind { signIn, loadingModel, downloading, ready };
    enum class Indicator { none, spinner, bar };

    Kind kind = Kind::ready;
    std::optional<std::string> title;
    // The loading face's title carries a symbol of small stars.
    bool titleSymbol = false;
    // The muted explanatory line.
    std::optional<std::string> line;
    Indicator indicator = Indicator::none;
    // The bar's value, received over the larger of total and 1.
    double fraction = 0;
    // Below the bar: received " / " total.
    std::string byteText;
    bool pause = false;
    // The sign-in button on the first face, the action button on the last.
    std::optional<std::string> button;
    bool buttonEnabled = true;

    friend bool operator==(const PreparationFace&, const PreparationFace&) = default;
};

std::string progressTitle(const PreparationInputs& in);
std::string actionTitle(const PreparationInputs& in);
PreparationFace preparationFace(const PreparationInputs& in, bool showsTitle);

}  // namespace murnvale::app

// What the library page and the status bar show, as pure functions of the
// values they read from the stores: the status bar's indicator, text and
// button, the add-source pop-up's enabling, the index status block and each
// indexed root's row. No widgets here, so every rule is tested as a table;
// texts come back in the current language.
#pragma once

#include <optional>
#include <string>

#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::app {

// ---- The status bar.

enum class StatusIndicator { progress, paused, ready, disconnected };
enum class StatusButton { none, details, connecting, reconnect };

struct StatusBarInputs {
    bool connected = false;
    bool starting = false;
    bool running = false;
    bool paused = false;
    std::int64_t failed = 0;
    std::int64_t indexed = 0;
    std::string indexTitle;
    std::optional<std::string> notice;
};

struct StatusBarFace {
    StatusIndicator indicator = StatusIndicator::ready;
    // The notice, else the index title, in the current language.
    std::string text;
    StatusButton button = StatusButton::none;
    std::string buttonTitle;
    bool buttonEnabled = false;
    std::string fileCount;
    friend bool operator==(const StatusBarFace&, const StatusBarFace&) = default;
};
StatusBarFace statusBarFace(const StatusBarInputs& in);

// "%@ 个文件" with a plain decimal count.
std::string fileCountText(std::int64_t indexed);

// ---- The library page.

// The add-source pop-up: connected, no cloud authorisation or choice being saved, no sources being saved.
bool addSourceEnabled(bool connected, bool busyProvider, bool savingSelection, bool savingSources);

// ---- The index status block.

struct IndexStatusFace {
    std::string indexed;
    std::optional<std::string> pending;
    std::optional<std::string> failed;  // drawn in orange
    bool running = false;               // the small indicator, the bar and the current item
    std::string current;
    std::string title;
    bool menuEnabled = false;
    std::string pauseItem;
    bool issueNotice = false;
    std::optional<std::string> lastError;
    friend bool operator==(const IndexStatusFace&, const IndexStatusFace&) = default;
};
IndexStatusFace indexStatusFace(const IndexStatus& status, bool connected, const std::string& indexTitle);
// The request of the pause item, for the state of the moment it runs.
AgentAction pauseAction(bool paused);

// ---- An indexed root's row.

struct LocalRootFace {
    std::string symbol;
    std::string title;
    std::optional<std::string> issue;
    // "<title>：来源操作".
    std::string menuName;
    friend bool operator==(const LocalRootFace&, const LocalRootFace&) = default;
};
LocalRootFace localRootFace(const RootRecord& root, const IndexStatus& status, const std::string& home,
                            const PlatformEnvironment& platform);

}  // namespace murnvale::app

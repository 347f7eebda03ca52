// Building an AppStore for a test: the GUI thread's executor, a manual
// clock, an in-memory keyring, settings in a temporary file and the connector
// options of the agent under test; and pumping the event loop until a
// condition holds.
#pragma once

#include <functional>
#include <memory>

#include "Services/AppServices.h"
#include "Stores/AppStore.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "support/ScriptedAgent.h"

namespace murnvale::app::testing {

struct StoreParts {
    TemporaryFolder folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MemorySecretStore secrets;
    std::unique_ptr<FileDefaults> defaults;

    StoreParts();
    // Services over these parts and the given connector options.
    AppServices services(const AgentConnectorOptions& connector);
};

// Runs the event loop until `done` holds; false after `timeout`, by default the
// tests' patience (kPatience): only a test that fails waits it out.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::minutes(2));
// Runs the event loop for a moment, so queued jobs and replies in flight land.
void pumpFor(std::chrono::milliseconds duration);
// Starts a task on the store's executor and pumps until it ends; rethrows its error.
void runTask(AppStore& store, Task<void> task);

}  // namespace murnvale::app::testing

namespace murnvale::app::testing {

// A store over a scripted agent, started and connected.
struct ConnectedStore {
    ScriptedAgent agent;
    StoreParts parts;
    std::unique_ptr<AppStore> store;

    // Builds the store; connects unless told not to.
    explicit ConnectedStore(bool connect = true);
    void connect(bool authorizeKeychain = false);
    // Moves the manual clock and lets what it woke run.
    void advance(std::chrono::nanoseconds by);
    // Types a query and runs its debounced search to the end.
    void searchFor(const std::string& query);
    // One poll interval, once the poll loop waits for it (its last reply is in).
    void advancePoll();
    // Pumps the event loop until the agent received `n` requests of `action`.
    bool waitFor(const std::string& action, std::size_t n = 1);
    // Waits until no search is outstanding and the agent answered `n` searches in all.
    bool settle(std::size_t searches);
};

// A local file hit.
SearchResult fileResult(const std::string& id, const std::string& name);

}  // namespace murnvale::app::testing

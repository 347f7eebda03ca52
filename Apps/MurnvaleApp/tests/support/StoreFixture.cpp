// The store tests' parts and the event-loop pump.
#include "support/StoreFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "Services/QtExecutor.h"
#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"

namespace murnvale::app::testing {

StoreParts::StoreParts() {
    defaults = std::make_unique<FileDefaults>(folder.path() / "config" / "MurnvaleApp.json");
}

AppServices StoreParts::services(const AgentConnectorOptions& connector) {
    AppServices s;
    s.executor = std::make_shared<QtExecutor>();
    s.clock = clock;
    s.connector = connector;
    s.secrets = &secrets;
    s.dataFolder = (folder.path() / "data" / "Murnvale").string();
    s.defaults = defaults.get();
    s.modelDirectory = folder.path() / "data" / "Murnvale" / "Models" / "embeddinggemma-2";
    return s;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    // At least one pass, even when a busy machine let the moment go by before it began.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    } while (timer.elapsed() < duration.count());
}

void runTask(AppStore& store, Task<void> task) {
    auto done = start(store.executor(), std::move(task));
    if (!pumpUntil([&] { return done.isReady(); }))
        throw std::runtime_error("store task did not finish");  // not-localized
    done.take();
}

}  // namespace murnvale::app::testing

namespace murnvale::app::testing {

ConnectedStore::ConnectedStore(bool connectNow) {
    store = std::make_unique<AppStore>(parts.services(agent.options()));
    if (connectNow) connect();
}

void ConnectedStore::connect(bool authorizeKeychain) {
    runTask(*store, store->start(authorizeKeychain));
}

void ConnectedStore::advance(std::chrono::nanoseconds by) {
    // Jobs already queued may start waits of their own: let them, then move the clock.
    pumpFor(std::chrono::milliseconds(2));
    parts.clock->advance(by);
    pumpFor(std::chrono::milliseconds(5));
}

void ConnectedStore::searchFor(const std::string& query) {
    const auto before = agent.count("search");
    store->searchStore().setQuery(query);
    store->searchStore().search(false, false);
    advance(SearchStore::kSearchDebounce);
    settle(before + 1);
}

void ConnectedStore::advancePoll() {
    pumpUntil([&] { return parts.clock->pendingSleeps() > 0; });
    advance(AgentSession::kStatusPollInterval);
}

bool ConnectedStore::waitFor(const std::string& action, std::size_t n) {
    // The agent's own wait: a request counts once its hold can be seen, so a
    // test may take held(action) as soon as this returns.
    return agent.waitFor(action, n);
}

bool ConnectedStore::settle(std::size_t searches) {
    return pumpUntil([&] { return agent.count("search") >= searches && !store->searchStore().searching(); }) &&
           (pumpFor(std::chrono::milliseconds(20)), true);
}

SearchResult fileResult(const std::string& id, const std::string& name) {
    SearchResult r;
    r.id = id;
    r.fileID = id;
    r.path = "/home/user/" + name;
    r.name = name;
    r.modality = Modality::document;
    return r;
}

}  // namespace murnvale::app::testing

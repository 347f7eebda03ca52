// The scripted agent's socket server.
#include "support/ScriptedAgent.h"

#include <cerrno>
#include <cstring>

#include <QCoreApplication>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentFrame.h"

namespace murnvale::app::testing {

namespace {

Bytes encode(const AgentResponse& response) {
    auto text = json::encode(response);
    return Bytes(text.begin(), text.end());
}

}  // namespace

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murnvale-app-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScriptedAgent::ScriptedAgent() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murnvale-agent-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder_ = pattern;
    location_ = AgentSocketLocation::inFolder((folder_ / "run").string());
    prepareAgentSocketFolder(location_.folder);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the copy limit of one byte less than the array keep the path
    // NUL-terminated.
    std::strncpy(address.sun_path, location_.socketPath.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
        throw std::system_error(errno, std::generic_category(), "scripted agent listen");
    // Started last, when the socket is already listening and every member, including those
    // declared after the thread, has been initialised.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedAgent::~ScriptedAgent() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    // Once this thread has ended, no new client or serve thread can appear, so the lists handled
    // below are final.
    acceptThread_.join();
    ::close(listener_);
    // Serve threads may be blocked reading from a client that is still connected; shutting the
    // sockets down ends those reads so the joins can finish.
    dropClients();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because serve() takes the same
        // mutex before it can finish.
        threads.swap(serveThreads_);
    }
    for (auto& t : threads) t.join();
    // Descriptors are closed only after the joins, so no serve thread can touch a number the
    // system has since reused.
    for (auto& c : allClients_) ::close(c->socket);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void ScriptedAgent::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping_ again even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto client = std::make_shared<Client>();
        client->socket = fd;
        ++accepted_;
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        // This second list keeps a client and its descriptor alive after dropClients() has emptied
        // the first one.
        allClients_.push_back(client);
        serveThreads_.emplace_back([this, client] { serve(client); });
    }
}

// Handles one connection, one frame at a time, until a read fails or a header does not decode. A
// payload that is no valid request gets an empty answer under its own id and is not recorded, and
// the connection goes on.
void ScriptedAgent::serve(std::shared_ptr<Client> client) {
    while (true) {
        agentframe::HeaderBytes raw{};
        if (!agentframe::receiveAll(client->socket, raw)) break;
        auto header = agentframe::decodeHeader(raw);
        if (!header) break;
        std::string payload(header->length, '\0');
        if (!agentframe::receiveAll(client->socket, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()))) break;
        auto request = agent::decodeRequest(payload);
        if (!request) {
            write(*client, header->id, {});
            continue;
        }
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
            // Raised under the same lock that records the request, so waitFor() cannot see the
            // request without also seeing that its answer is pending.
            ++undecided_[request->action];
            // The script is copied and run without the lock, since it may call back into this
            // object: standardReply(), for one, locks the mutex through statusNow().
            script = script_;
        }
        ScriptedReply answer = script ? script(*request) : ScriptedReply(standardReply(*request));
        if (std::holds_alternative<Hold>(answer)) {
            std::lock_guard lock(mutex_);
            // The hold is stored and the count lowered in one locked step, so a waitFor() that
            // returns true finds the id in held().
            held_.push_back({header->id, request->action, client});
            --undecided_[request->action];
        } else {
            if (auto* bytes = std::get_if<Bytes>(&answer)) write(*client, header->id, *bytes);
            else write(*client, header->id, encode(std::get<AgentResponse>(answer)));
            // The count drops only after the write attempt, so waitFor() does not report an
            // answered request while its reply is still being sent.
            std::lock_guard lock(mutex_);
            --undecided_[request->action];
        }
        changed_.notify_all();
    }
    ::shutdown(client->socket, SHUT_RDWR);
}

void ScriptedAgent::write(Client& client, std::uint64_t id, const Bytes& payload) {
    auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(payload.size())});
    // reply() can write from the test's thread while serve() writes to the same client; the lock
    // keeps each header next to its payload.
    std::lock_guard lock(client.writeMutex);
    if (agentframe::sendAll(client.socket, header)) agentframe::sendAll(client.socket, payload);
}

void ScriptedAgent::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ScriptedAgent::setStatus(IndexStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

IndexStatus ScriptedAgent::statusNow() const {
    std::lock_guard lock(mutex_);
    return status_;
}

AgentResponse ScriptedAgent::standardReply(const AgentRequest& request) const {
    AgentResponse response(statusNow());
    if (request.action == "initialize") response.message = "ready";
    if (request.action == "search") {
        // An empty list, unlike an absent one, tells the client that the search ran and found
        // nothing.
        response.results = std::vector<SearchResult>{};
        response.searchCacheable = true;
    }
    if (request.action == "workSources") response.workSources = std::vector<CloudWorkSource>{};
    return response;
}

AgentConnectorOptions ScriptedAgent::options() const {
    AgentConnectorOptions o;
    o.agentExecutable = ownExecutable();
    o.location = location_;
    o.startAgentWhenAbsent = false;
    return o;
}

std::vector<AgentRequest> ScriptedAgent::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedAgent::actions() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.action);
    return out;
}

std::size_t ScriptedAgent::count(const std::string& action) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.action == action;
    return n;
}

void ScriptedAgent::clearRequests() {
    std::lock_guard lock(mutex_);
    // Only the record is emptied: held requests can still be answered, and pending counts stay for
    // the serve threads to lower.
    requests_.clear();
}

bool ScriptedAgent::waitFor(const std::string& action, std::size_t n, std::chrono::milliseconds timeout) const {
    // The store sends from the GUI thread, which is this one: keep its events running.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Runs with the mutex held, so it reads the record directly; count() would lock it again. With
    // n = 2, two recorded requests and one still pending, seen is 2 but the result is false until
    // that answer is decided.
    auto arrived = [&] {
        std::size_t seen = 0;
        for (const auto& r : requests_) seen += r.action == action;
        const auto undecided = undecided_.find(action);
        return seen >= n && (undecided == undecided_.end() || undecided->second == 0);
    };
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // The wait is only 1 ms so that GUI events run between checks, and the lock is
            // released before they do, as their handlers may use this object. The condition is
            // tried before the deadline, so even a zero timeout gets one check.
            if (changed_.wait_for(lock, std::chrono::milliseconds(1), arrived)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

std::vector<std::uint64_t> ScriptedAgent::held(const std::string& action) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& h : held_)
        if (h.action == action) out.push_back(h.id);
    return out;
}

void ScriptedAgent::reply(std::uint64_t id, const AgentResponse& response) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex_);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->id != id) continue;
            client = it->client.lock();
            // Removed before the answer is written, so each hold is answered at most once; an id
            // that is not held does nothing.
            held_.erase(it);
            break;
        }
    }
    if (client) write(*client, id, encode(response));
}

void ScriptedAgent::dropClients() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mutex_);
        clients.swap(clients_);
    }
    // Shut down but not closed, because the serve threads still use the descriptors; the
    // destructor closes them.
    for (auto& c : clients) ::shutdown(c->socket, SHUT_RDWR);
}

}  // namespace murnvale::app::testing

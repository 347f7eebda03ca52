// The one-shot OAuth loopback receiver over standalone Asio.
#include "murnvale/platformmac/OAuthLoopback.h"

#include <asio.hpp>

#include <array>
#include <list>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

namespace {

using asio::ip::tcp;

constexpr const char* kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Percent-decoding of one query name or value; "+" stays "+". None when an
// escape is broken or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
    auto out = percentDecode(s);
    if (!out || !text::isValidUtf8(*out)) return std::nullopt;
    return out;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // none without "="
};

// Splits before decoding, so an escaped separator stays inside its value: "state=a%26b" gives the
// one item state with value "a&b". One undecodable name or value rejects the whole query. Empty
// pieces are kept as items with an empty name.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (true) {
        auto end = query.find('&', start);
        auto piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        auto eq = piece.find('=');
        auto name = percentDecoded(piece.substr(0, eq));
        if (!name) return std::nullopt;
        QueryItem item{std::move(*name), std::nullopt};
        if (eq != std::string_view::npos) {
            auto value = percentDecoded(piece.substr(eq + 1));
            if (!value) return std::nullopt;
            item.value = std::move(*value);
        }
        items.push_back(std::move(item));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return items;
}

// Runs of spaces count as one separator and yield no empty pieces. The results are views into line
// and must not outlive it.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

// Shared between the open list and the handlers of pending operations, so its buffers outlive each
// read or write that uses them.
struct Connection {
    // The timer takes the socket's executor. That is the strand, because the acceptor was built on
    // it, so the timer's handler runs there too.
    explicit Connection(tcp::socket s) : socket(std::move(s)), idle(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer idle;
    std::string buffer;
    std::array<char, OAuthLoopback::kMaxRequestBytes> chunk{};
    // A member rather than a local, since async_write does not copy the bytes and they must last
    // until it completes.
    std::string answer;
};

using Outcome = std::variant<std::string, std::exception_ptr>;

// Takes the outcome by const reference and copies from it, so a stored result can be delivered
// again to a later wait.
void deliver(std::promise<std::string>& promise, const Outcome& outcome) {
    if (auto* url = std::get_if<std::string>(&outcome)) promise.set_value(*url);
    else promise.set_exception(std::get<std::exception_ptr>(outcome));
}

std::exception_ptr cancellation() { return std::make_exception_ptr(OperationCancelled()); }
std::exception_ptr notReady() { return std::make_exception_ptr(MurnvaleError(L10n::string("授权回调未就绪"))); }

}  // namespace

struct OAuthLoopback::Core {
    Core(std::string state, Options opts)
        : expectedState(std::move(state)),
          options(opts),
          work(asio::make_work_guard(io)),
          strand(asio::make_strand(io)),
          readyTimer(strand) {
        // Started in the body, once all members exist. The work guard keeps run() from returning
        // while nothing is pending.
        thread = std::thread([this] { io.run(); });
    }

    // ---- everything below runs on the strand
    void start(std::shared_ptr<std::promise<std::string>> promise, bool cancelled);
    void accept();
    void accepted(std::shared_ptr<Connection> connection);
    void read(const std::shared_ptr<Connection>& connection);
    void received(const std::shared_ptr<Connection>& connection, const asio::error_code& error, std::size_t n);
    void answer(const std::shared_ptr<Connection>& connection);
    bool accepts(std::string_view request, std::string& callbackURL) const;
    void drop(const std::shared_ptr<Connection>& connection);
    void becameReady();
    void finish(Outcome outcome);

    const std::string expectedState;
    const Options options;
    // Declared before the guard, strand, acceptor, timer and connections, so it is destroyed after
    // all of them.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::strand<asio::io_context::executor_type> strand;
    std::thread thread;

    // Engaged only while the port is open; handlers that run late test it to see whether finish
    // came first.
    std::optional<tcp::acceptor> listener;
    asio::steady_timer readyTimer;
    // The promise behind start's future, held until becameReady or finish settles it.
    std::optional<std::promise<std::string>> ready;
    std::optional<std::promise<std::string>> callback;
    // Set once and never cleared.
    std::optional<Outcome> result;
    // Empty until becameReady; before that, accepts refuses each request.
    std::optional<std::string> redirect;
    std::uint16_t port = 0;
    // Connections still sending their request. One that is being answered has already left this
    // list.
    std::list<std::shared_ptr<Connection>> connections;
};

void OAuthLoopback::Core::start(std::shared_ptr<std::promise<std::string>> promise, bool cancelled) {
    // Each object starts at most once and never after it finished.
    if (cancelled || result || listener) {
        // A refused start looks like a cancellation to the caller, whichever of the three
        // conditions caused it.
        promise->set_exception(cancellation());
        return;
    }
    asio::error_code ec;
    tcp::acceptor acceptor(strand);
    // Port 0 lets the system choose a free port, which is read back below. Each following step
    // runs only if the one before succeeded, so ec holds the first error.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (ec) {
        promise->set_exception(std::make_exception_ptr(std::system_error(ec, "loopback listener")));
        return;
    }
    listener.emplace(std::move(acceptor));
    ready.emplace(std::move(*promise));
    // Accepting begins before the ready delay. A request that completes during the delay is
    // answered with 400, as redirect is not set yet.
    accept();
    readyTimer.expires_after(options.readyDelay);
    readyTimer.async_wait([this](const asio::error_code& e) {
        // Cancelling the timer in finish also runs this handler, with an error set.
        if (!e) becameReady();
    });
}

void OAuthLoopback::Core::becameReady() {
    // The timer may have expired just before finish cancelled it, leaving this handler queued to
    // run after the port is closed.
    if (!listener) return;
    std::string uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    if (!Url::parse(uri)) return;
    redirect = uri;
    if (ready) {
        ready->set_value(uri);
        ready.reset();
    }
}

// Keeps one accept outstanding and renews it after each connection, until the listener closes or
// fails.
void OAuthLoopback::Core::accept() {
    listener->async_accept(asio::bind_executor(strand, [this](const asio::error_code& ec, tcp::socket socket) {
        if (!listener) return;  // finished meanwhile; `socket` closes here
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // A peer that gave up before we took it is no failure of the listener.
            if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
                finish(std::make_exception_ptr(std::system_error(ec, "loopback listener")));
                return;
            }
        } else {
            accepted(std::make_shared<Connection>(std::move(socket)));
        }
        accept();
    }));
}

void OAuthLoopback::Core::accepted(std::shared_ptr<Connection> connection) {
    // Connections over the limit are closed without an answer; the ones already open keep their
    // place.
    if (connections.size() >= kMaxConnections) {
        asio::error_code ignored;
        connection->socket.close(ignored);
        return;
    }
    connections.push_back(connection);
    // Armed once and not renewed by reads, so the limit covers the whole time a request takes to
    // arrive, not the gap between two chunks.
    connection->idle.expires_after(options.idleLimit);
    // The weak pointer keeps the timer from holding a connection alive after it is dropped or
    // answered.
    connection->idle.async_wait([this, weak = std::weak_ptr<Connection>(connection)](const asio::error_code& e) {
        if (e) return;
        if (auto c = weak.lock()) drop(c);
    });
    read(connection);
}

void OAuthLoopback::Core::read(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(asio::buffer(connection->chunk),
                                       asio::bind_executor(strand, [this, connection](const asio::error_code& ec,
                                                                                      std::size_t n) {
                                           received(connection, ec, n);
                                       }));
}

// Closing the socket makes a pending read complete, and received then finds the socket closed and
// stops.
void OAuthLoopback::Core::drop(const std::shared_ptr<Connection>& connection) {
    asio::error_code ignored;
    connection->idle.cancel();
    connection->socket.close(ignored);
    connections.remove(connection);
}

void OAuthLoopback::Core::received(const std::shared_ptr<Connection>& connection, const asio::error_code& ec,
                                   std::size_t n) {
    if (!connection->socket.is_open()) return;  // dropped meanwhile
    // An error, or the peer ending before the header end (EOF): closed, no answer.
    if (ec) {
        drop(connection);
        return;
    }
    connection->buffer.append(connection->chunk.data(), n);
    // Tested before looking for the header end, so a complete request over the limit is dropped as
    // well. A request of exactly kMaxRequestBytes still passes.
    if (connection->buffer.size() > kMaxRequestBytes) {
        drop(connection);
        return;
    }
    // A character cut in two by a chunk border makes the buffer invalid for now, so the loop just
    // reads on. Bytes that never become valid end at the size limit, the idle limit or the peer's
    // close.
    if (text::isValidUtf8(connection->buffer) && connection->buffer.find("\r\n\r\n") != std::string::npos) {
        answer(connection);
        return;
    }
    read(connection);
}

// Judges the request line alone and ignores the headers. The state must occur exactly once and
// equal expectedState after decoding. callbackURL is written only on success.
bool OAuthLoopback::Core::accepts(std::string_view request, std::string& callbackURL) const {
    auto line = request.substr(0, request.find("\r\n"));
    auto pieces = splitAtSpaces(line);
    // The pieces are method, target and version; the version text itself is not checked.
    if (pieces.size() != 3 || pieces[0] != "GET" || !redirect) return false;
    std::string_view target = pieces[1];
    // The question mark is part of the test, so "/callback" without a query and
    // "/callback/x?state=1" both fail.
    if (!target.starts_with("/callback?")) return false;
    // The target carries only path and query, so the origin is put back in front to get the
    // absolute URL that the caller receives.
    auto url = Url::parse("http://127.0.0.1:" + std::to_string(port) + std::string(target));
    if (!url || !url->query()) return false;
    auto items = queryItems(*url->query());
    if (!items) return false;
    const QueryItem* state = nullptr;
    for (const auto& item : *items) {
        if (item.name != "state") continue;
        if (state) return false;  // given twice
        state = &item;
    }
    if (!state || !state->value || *state->value != expectedState) return false;
    callbackURL = url->absoluteString();
    return true;
}

void OAuthLoopback::Core::answer(const std::shared_ptr<Connection>& connection) {
    std::string callbackURL;
    bool ok = accepts(connection->buffer, callbackURL);
    // kHeaders begins with the line break that ends this status line.
    connection->answer = std::string("HTTP/1.1 ") + (ok ? "200 OK" : "400 Bad Request") + kHeaders +
                         (ok ? L10n::string("已收到授权，可以返回 Orlivo。") : L10n::string("无效的授权回调"));
    // Out of the open list: finish() leaves it alone, so the answer is
    // written in full before its socket closes.
    connection->idle.cancel();
    connections.remove(connection);
    asio::async_write(connection->socket, asio::buffer(connection->answer),
                      asio::bind_executor(strand, [connection](const asio::error_code&, std::size_t) {
                          asio::error_code ignored;
                          connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          connection->socket.close(ignored);
                      }));
    // A refused request does not end the wait: the listener stays open for the next connection.
    if (ok) finish(callbackURL);
}

void OAuthLoopback::Core::finish(Outcome outcome) {
    if (result) return;  // the first outcome wins
    result = std::move(outcome);
    // Close first, so that a caller woken below finds the port closed.
    asio::error_code ignored;
    readyTimer.cancel();
    if (listener) {
        listener->close(ignored);
        listener.reset();
    }
    auto open = std::move(connections);
    connections.clear();
    for (auto& c : open) {
        c->idle.cancel();
        c->socket.close(ignored);
    }
    if (ready) {
        // A start that was still pending gets this error whatever the outcome was, even a
        // cancellation.
        ready->set_exception(notReady());
        ready.reset();
    }
    if (callback) {
        // The result stays stored after this, for a wait that comes later.
        deliver(*callback, *result);
        callback.reset();
    }
}

// ---- the public face: every call is posted to the strand

OAuthLoopback::OAuthLoopback(std::string expectedState) : OAuthLoopback(std::move(expectedState), Options{}) {}

OAuthLoopback::OAuthLoopback(std::string expectedState, Options options)
    : core_(std::make_shared<Core>(std::move(expectedState), options)) {}

// Posts finish while the work guard still holds, then releases the guard so that run() returns
// once the remaining handlers are done. The join must come before core_ is released, because the
// handlers use a raw pointer to Core.
OAuthLoopback::~OAuthLoopback() {
    Core* core = core_.get();
    asio::post(core->strand, [core] { core->finish(cancellation()); });
    core->work.reset();
    core->thread.join();
}

std::future<std::string> OAuthLoopback::start(const CancellationCheck& cancelled) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // Asked once, on the caller's thread. A cancellation after this point has to go through
    // cancel().
    bool isCancelled = cancelled && cancelled();
    Core* core = core_.get();
    asio::post(core->strand, [core, promise, isCancelled] { core->start(promise, isCancelled); });
    return future;
}

// After an outcome exists, the future is settled at once with it, as often as asked. Before that
// one wait may be pending; a second gets a logic_error and leaves the first in place.
std::future<std::string> OAuthLoopback::waitForCallback() {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    Core* core = core_.get();
    asio::post(core->strand, [core, promise] {
        if (core->result) {
            deliver(*promise, *core->result);
        } else if (core->callback) {
            promise->set_exception(
                std::make_exception_ptr(std::logic_error("a wait for the loopback callback is already pending")));
        } else {
            core->callback.emplace(std::move(*promise));
        }
    });
    return future;
}

void OAuthLoopback::cancel() {
    Core* core = core_.get();
    asio::post(core->strand, [core] { core->finish(cancellation()); });
}

// Blocks until the strand has replied, which is why the local promise can be captured by
// reference. The text is the address without the port, or empty while nothing is listening.
std::string OAuthLoopback::listeningAddress() {
    std::promise<std::string> promise;
    auto future = promise.get_future();
    Core* core = core_.get();
    asio::post(core->strand, [core, &promise] {
        asio::error_code ec;
        std::string address;
        if (core->listener) {
            auto endpoint = core->listener->local_endpoint(ec);
            if (!ec) address = endpoint.address().to_string();
        }
        promise.set_value(address);
    });
    return future.get();
}

}  // namespace murnvale

// Small records the account tests build their cases from, and a capture of log lines.
#pragma once

#include <string>

#include "murnvale/accountcore/AccountModels.h"

namespace murnvale::accounttest {

inline AccountUser user(const std::string& id) { return {id, id + "@example.test", "User " + id}; }

// A valid token answer of session `sessionID` for user "u1".
inline AuthTokens tokens(const std::string& sessionID, const std::string& suffix = "1",
                         double sessionExpiresAt = 4102444800.0) {
    AuthTokens t;
    // The suffix tells generations apart: "2" gives "access-2" and "refresh-2", so a test can see
    // whether a refresh replaced the tokens.
    t.accessToken = "access-" + suffix;
    t.refreshToken = "refresh-" + suffix;
    t.expiresIn = 3600;
    t.tokenType = "bearer";
    t.sessionMode = "managed";
    t.sessionID = sessionID;
    t.sessionExpiresAt = sessionExpiresAt;
    t.user = user("u1");
    return t;
}

}  // namespace murnvale::accounttest

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::accounttest {

// Everything the named log categories write while it lives.
class LogCapture {
public:
    explicit LogCapture(std::initializer_list<const char*> categories) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Each line is the logger's name followed by the message, with no time or level, so the
        // text stays the same from run to run.
        sink_->set_pattern("%n %v");
        for (const char* c : categories) {
            auto log = logging::category(c);
            log->sinks().push_back(sink_);
            // The old level is saved before it is lowered to trace, so that the destructor can put
            // it back.
            levels_.emplace_back(log, log->level());
            log->set_level(spdlog::level::trace);
        }
    }
    ~LogCapture() {
        for (auto& [log, level] : levels_) {
            auto& sinks = log->sinks();
            // Only this capture's sink is taken out. It must not stay in the logger, since it
            // writes to out_, which dies with this object.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
            log->set_level(level);
        }
    }
    std::string text() const { return out_.str(); }
    std::size_t count(const std::string& needle) const {
        std::string t = text();
        std::size_t n = 0;
        // The search moves on by one character, so overlapping matches count: "aa" is found twice
        // in "aaa".
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }
    void clear() { out_.str({}); }

private:
    // Declared before sink_, which keeps a reference to it.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
};

}  // namespace murnvale::accounttest

// The process's log sinks and its category loggers.
#include "murnvale/sharedprotocol/Logging.h"

#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

namespace murnvale::logging {

namespace {
// Keeps one shared list of sinks and builds each named logger from it, with one mutex guarding
// both the list and the name lookup. A logger copies the list when it is created, so setup has to
// run before the first category call for syslog to receive anything.
std::mutex sinksMutex;
std::vector<spdlog::sink_ptr>& sinks() {
    static std::vector<spdlog::sink_ptr> s;
    return s;
}
std::string& identity() {
    static std::string id;
    return id;
}
}  // namespace

void setup(std::string_view program) {
    std::lock_guard lock(sinksMutex);
    if (!sinks().empty()) return;
    identity() = "local.murnvale." + std::string(program);
    sinks().push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    sinks().push_back(std::make_shared<spdlog::sinks::syslog_sink_mt>(identity(), 0, LOG_USER, false));
}

std::shared_ptr<spdlog::logger> category(std::string_view name) {
    std::lock_guard lock(sinksMutex);
    std::string n(name);
    // Registering a name twice makes spdlog throw, so the lookup and the registration stay under
    // the same lock.
    if (auto existing = spdlog::get(n)) return existing;
    if (sinks().empty()) sinks().push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    auto logger = std::make_shared<spdlog::logger>(n, sinks().begin(), sinks().end());
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace murnvale::logging

// Logging to stderr and the system log (journald through syslog), one logger
// per component category ("AppActions", "ModelDownload", ...).
//
// Private values are passed through redact(): they never reach the log in
// release builds. Keys, tokens and request bodies are never logged at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace murnvale::logging {

// Installs the sinks once per process; `program` is the syslog identity.
void setup(std::string_view program);

// The logger of a category, created on first use with the installed sinks.
std::shared_ptr<spdlog::logger> category(std::string_view name);

// What a private value logs as.
inline std::string redact(std::string_view) { return "<private>"; }

}  // namespace murnvale::logging

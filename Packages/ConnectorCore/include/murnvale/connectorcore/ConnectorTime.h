// Time as the connectors see it: "now" and waits come from the caller, so
// tests run retries and expiry without waiting; and the strict text forms
// of dates and numbers that the services send.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/Date.h"

namespace murnvale {

using Clock = std::function<Date()>;

// Waits on the caller's thread; ends early with OperationCancelled on a stop.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(std::chrono::duration<double> delay, std::stop_token stop) = 0;
};

class SystemSleeper final : public Sleeper {
public:
    void sleep(std::chrono::duration<double> delay, std::stop_token stop) override;
};

namespace connectortime {
// YYYY-MM-DDTHH:MM:SS followed by "Z" or ±hh:mm; no fractions, nothing else.
std::optional<Date> parseInternetDate(std::string_view text);
// The same form in UTC with "Z"; fractions dropped.
std::string formatInternetDate(Date date);
// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<Date> parseHTTPDate(std::string_view text);
std::string formatHTTPDate(Date date);
// strtod in the C locale over the whole text: no blank before or after.
std::optional<double> parseNumber(std::string_view text);
}  // namespace connectortime

}  // namespace murnvale

// Strict date and number texts, and the real sleeper.
#include "murnvale/connectorcore/ConnectorTime.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

// Cancellable waiting, and conversion between Date values and two fixed text forms, plus a parser
// for whole-string numbers. The date parsers check the layout, read the fields through digits and
// leave every range check to makeDate; whatever they refuse comes back as nullopt. The formatters
// floor to whole seconds, split off the day number and turn it into a calendar date with
// civilFromDays, the inverse of daysFromCivil. The sleeper waits with a predicate that stays
// false, so only the delay or the stop token ends the wait, and a requested stop throws
// OperationCancelled.
void SystemSleeper::sleep(std::chrono::duration<double> delay, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [] { return false; });
    if (stop.stop_requested()) throw OperationCancelled();
}

namespace connectortime {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so a leap day is the last day of
    // the year counted here.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, not 0, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March. The -3 wraps in unsigned arithmetic and still comes
    // out right: April gives 1, and (153 + 2) / 5 = 31 days before it.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the day count of 1970-01-01 itself: era 4 and doe
    // 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long y;
    unsigned m, d;
};

Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing, so the last day of an era stays in year 399:
    // (146096 - 100 + 4 - 1) / 365 = 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: doy 306 gives 1532 / 153 = 10, which is January, and d = 306 - 306
    // + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned daysIn(long long y, unsigned m) {
    static constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : k[m - 1];
}

// Exactly n digits, without sign or space; nullopt when the field would run past the end.
std::optional<unsigned> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

std::optional<Date> makeDate(long long y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                             long long offsetSeconds) {
    // The month is tested before daysIn uses it as an index. A leap second written as 60 is
    // refused.
    if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
    double unix = static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetSeconds);
    return Date::fromUnixSeconds(unix);
}

}  // namespace

std::optional<Date> parseInternetDate(std::string_view t) {
    // 20 characters end in Z and 25 in an offset such as +02:00; fractional seconds fit neither.
    // The fixed size also makes the direct indexing below valid.
    if (t.size() != 20 && t.size() != 25) return std::nullopt;
    auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2), mi = digits(t, 14, 2),
         s = digits(t, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    long long offset = 0;
    if (t.size() == 20) {
        if (t[19] != 'Z' && t[19] != 'z') return std::nullopt;
    } else {
        auto oh = digits(t, 20, 2), om = digits(t, 23, 2);
        if ((t[19] != '+' && t[19] != '-') || t[22] != ':' || !oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // Local time minus offset is UTC: -05:00 gives -18000, so makeDate adds five hours.
        offset = (*oh * 3600LL + *om * 60LL) * (t[19] == '-' ? -1 : 1);
    }
    return makeDate(*y, *mo, *d, *h, *mi, *s, offset);
}

std::string formatInternetDate(Date date) {
    auto total = static_cast<long long>(std::floor(date.unixSeconds()));
    // Rounds down before 1970 as well: total -1 gives day -1 and second 86399, which is
    // 1969-12-31T23:59:59Z.
    long long days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    long long secs = total - days * 86400;
    Civil c = civilFromDays(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.y, c.m, c.d, secs / 3600, secs / 60 % 60, secs % 60);
}

std::optional<Date> parseHTTPDate(std::string_view t) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
        t[22] != ':' || t.substr(25) != " GMT")
        return std::nullopt;
    bool dayOK = false;
    for (auto day : kDays) dayOK |= t.substr(0, 3) == day;
    // Stays 0 for an unknown month name, which is refused below.
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (t.substr(8, 3) == kMonths[i]) month = i + 1;
    auto d = digits(t, 5, 2), y = digits(t, 12, 4), h = digits(t, 17, 2), mi = digits(t, 20, 2), s = digits(t, 23, 2);
    if (!dayOK || !month || !d || !y || !h || !mi || !s) return std::nullopt;
    return makeDate(*y, month, *d, *h, *mi, *s, 0);
}

std::string formatHTTPDate(Date date) {
    auto total = static_cast<long long>(std::floor(date.unixSeconds()));
    long long days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    long long secs = total - days * 86400;
    Civil c = civilFromDays(days);
    // The remainder is negative before 1970, hence the second step: day -1 gives index 6, Wed.
    auto weekday = kDays[static_cast<std::size_t>(((days % 7) + 7) % 7)];
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekday, c.d, kMonths[c.m - 1], c.y, secs / 3600,
                       secs / 60 % 60, secs % 60);
}

std::optional<double> parseNumber(std::string_view text) {
    // strtod would skip leading white space, so it is refused first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // Keeps the decimal separator a point whatever locale the process uses; created once and kept.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string owned(text);
    char* end = nullptr;
    double v = strtod_l(owned.c_str(), &end, c);
    // The number must fill the text: "1.5x" fails, and so does a text with an embedded NUL, where
    // strtod stops early.
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return v;
}

}  // namespace connectortime

}  // namespace murnvale

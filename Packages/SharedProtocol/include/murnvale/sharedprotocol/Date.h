// A point in time as the records carry it: seconds since 2001-01-01 00:00 UTC.
#pragma once

#include <chrono>
#include <compare>

namespace murnvale {

// Wraps a single double, so dates compare and subtract directly; only the Unix conversions shift
// the epoch, and instants before 2001 are negative.
struct Date {
    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kReferenceToUnix = 978307200.0;

    double secondsSinceReferenceDate = 0;

    // Reads the wall clock, which can be set back, so a later call may give an earlier date.
    static Date now() {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        return fromUnixSeconds(std::chrono::duration<double>(since).count());
    }
    // For example, Unix 978307260 is stored as 60, and unixSeconds() adds the offset back.
    static constexpr Date fromUnixSeconds(double unix) { return Date{unix - kReferenceToUnix}; }
    constexpr double unixSeconds() const { return secondsSinceReferenceDate + kReferenceToUnix; }
    // Positive when this date is the later one.
    constexpr double secondsSince(const Date& other) const {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }
    constexpr Date addingSeconds(double s) const { return Date{secondsSinceReferenceDate + s}; }

    // Ordering is partial because the field is a double: a NaN date is unordered and unequal even
    // to itself.
    friend constexpr auto operator<=>(const Date&, const Date&) = default;
    friend constexpr bool operator==(const Date&, const Date&) = default;
};

}  // namespace murnvale

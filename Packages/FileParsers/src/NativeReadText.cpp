// The time text and the text clean-up that the application-data readers
// share. The time text is written here rather than by a locale-dependent
// formatter so that every reader gives the same UTC form.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "ExportInternal.h"
#include "NativeReadInternal.h"

namespace murnvale::native {

std::string isoTime(double unixSeconds) {
    const auto total = static_cast<std::int64_t>(std::floor(unixSeconds));
    std::int64_t days = total / 86'400, rest = total % 86'400;
    if (rest < 0) {
        rest += 86'400;
        --days;
    }
    // Days since 1970 to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t dayOfEra = z - era * 146'097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return out;
}

std::string withoutAttachmentMarks(std::string_view text) {
    return exports::trimWhiteSpace(exports::replaceAll(text, "\xEF\xBF\xBC", ""));
}

long copyPiece(int in, int out, char* buffer, std::size_t maximum, bool& inKernel) {
    while (inKernel) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, maximum, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
            errno != EPERM)
            return -1;
        inKernel = false;  // another file system or kind of file: copy through memory
    }
    ssize_t n;
    do n = ::read(in, buffer, maximum);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return static_cast<long>(n);
    for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += w;
    }
    return static_cast<long>(n);
}

}  // namespace murnvale::native

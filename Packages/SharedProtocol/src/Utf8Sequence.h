// One well-formed UTF-8 sequence: the check shared by the strict parser and
// the streaming writer, so that both refuse exactly the same bytes.
#pragma once

#include <cstddef>

namespace murnvale::json {

// Length of the well-formed sequence starting at `p` (whose first byte is at
// least 0x80), or 0: no overlongs, no surrogates, nothing past U+10FFFF.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    unsigned char c = *p;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c < 0xC2 || c > 0xF4 || static_cast<std::size_t>(end - p) < len) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return len;
}

}  // namespace murnvale::json

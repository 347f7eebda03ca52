// What the outside tools print and the readers parse: ffprobe's JSON for the
// probed duration and the converter's version line.
#include <nlohmann/json.hpp>

#include <cmath>

#include "FuzzSupport.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const std::string input(fuzz::bytes(data, size));
    // Text that is not JSON at all gives the JSON parser's own error, as documented.
    try {
        if (auto seconds = PreparedMediaFile::probedDuration(input))
            if (!std::isfinite(*seconds) || *seconds <= 0 || *seconds > PreparedMediaFile::kMaximumDuration)
                std::abort();
    } catch (const nlohmann::json::exception&) {
    }
    fuzz::expectingReaderErrors([&] { DocumentPages::converterVersion(input); });
    return 0;
}

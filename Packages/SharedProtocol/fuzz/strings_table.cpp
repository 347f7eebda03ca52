// A string table as the localisation layer reads it from a language folder.
#include "FuzzSupport.h"
#include "murnvale/sharedprotocol/Localization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    murnvale::parseStringsFile(murnvale::fuzz::bytes(data, size));
    return 0;
}

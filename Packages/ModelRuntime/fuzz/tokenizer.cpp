// tokenizer.json and tokenizer_config.json, given as one input split at the
// first NUL; a tokenizer that builds must encode any text.
#include "FuzzSupport.h"
#include "murnvale/modelruntime/Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto input = fuzz::bytes(data, size);
    const auto split = input.find('\0');
    const auto tokenizerJson = input.substr(0, split);
    const auto configJson = split == std::string_view::npos ? std::string_view("{}") : input.substr(split + 1);
    fuzz::expectingReaderErrors([&] {
        const auto tokenizer = rt::Tokenizer::build(tokenizerJson, configJson);
        tokenizer->encode("Hello, 世界! <start_of_image> \xff\xfe tabs\tand  spaces\n");
        tokenizer->encode(configJson.substr(0, 256));
    });
    return 0;
}

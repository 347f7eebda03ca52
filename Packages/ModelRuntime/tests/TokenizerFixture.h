// The small tokenizer fixture of tests/data, loaded once per test program.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "murnvale/modelruntime/Tokenizer.h"

namespace murnvale::rt::fixture {

// Reads files below MURNVALE_TEST_DATA and hands out the parsed tokenizer JSON and a built
// tokenizer, each made on first use and then shared as const by the whole program, so a test that
// needs a variant must edit its own copy.
inline std::string readFile(const std::string& name) {
    std::ifstream in(std::string(MURNVALE_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline const nlohmann::json& tokenizerJson() {
    static const nlohmann::json j = nlohmann::json::parse(readFile("tokenizer.json"));
    return j;
}

inline std::string configJson() { return readFile("tokenizer_config.json"); }

inline std::shared_ptr<const Tokenizer> tokenizer() {
    static const auto t = Tokenizer::build(readFile("tokenizer.json"), configJson());
    return t;
}

}  // namespace murnvale::rt::fixture

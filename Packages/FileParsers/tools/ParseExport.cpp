// murnvale-parse-export FILE: prints the chunks of one export file, one JSON
// line each, for golden tests, benchmarks and looking at real exports.
#include <cstdio>
#include <exception>
#include <iostream>

#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: murnvale-parse-export FILE\n";
        return 2;
    }
    try {
        auto chunks = murnvale::WorkExportParser::parse(argv[1]);
        std::string out;
        for (const auto& chunk : chunks) {
            out += murnvale::json::encode(chunk);
            out += '\n';
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    } catch (const murnvale::MurnvaleError& e) {
        std::cerr << e.message() << '\n';
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
    return 1;
}

// murnvale-parse FILE: prints the chunks the document parser makes of any
// file, one JSON line each (the text beside the locator's set fields), for
// looking at real files and at what a refusal says. With --source ID the
// file goes through the reader of that enhanced local source instead.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>

#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

int main(int argc, char** argv) {
    const bool native = argc == 4 && std::string_view(argv[1]) == "--source";
    if (argc != 2 && !native) {
        std::cerr << "usage: murnvale-parse [--source ID] FILE\n";
        return 2;
    }
    try {
        auto chunks = native ? murnvale::NativeLocalContentParser::parse(argv[3], argv[2])
                             : murnvale::DocumentParser::parse(argv[1]);
        std::string out;
        for (const auto& chunk : chunks) {
            murnvale::json::Value line = murnvale::json::toValue(chunk.locator);
            line["text"] = chunk.text;
            out += murnvale::json::dump(line);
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

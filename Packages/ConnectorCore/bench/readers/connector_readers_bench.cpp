// connector_readers_bench: the direct readers against the loopback TLS fake
// over curl, one section per reader family (see ReaderBench.h).
#include <iostream>
#include <set>

#include "ReaderBench.h"

int main(int argc, char** argv) {
    std::set<std::string> only(argv + 1, argv + argc);
    int failed = 0;
    for (const auto& [name, run] : readerbench::sections()) {
        if (!only.empty() && !only.contains(name)) continue;
        std::cout << "== " << name << "\n" << std::flush;
        if (run() != 0) {
            std::cout << name << ": could not run\n";
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}

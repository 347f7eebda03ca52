// Developer tool: runs one program exactly as the media tools run (sandbox,
// timeout, output cap), prints what it wrote to standard output and exits 0,
// or prints the failure message on standard error and exits 1.
//
//   murnvale-sandbox-run [--timeout S] [--maximum BYTES] [--input PATH]...
//                        [--workspace DIR] -- /ABS/PROGRAM ARGS...
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: murnvale-sandbox-run [--timeout S] [--maximum BYTES] [--input PATH]... "
                 "[--workspace DIR] -- /ABS/PROGRAM ARGS...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double timeout = 30;
    std::size_t maximum = 65'536;
    std::vector<fs::path> inputs;
    fs::path workspace;
    int i = 1;
    try {
        for (; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--") {
                ++i;
                break;
            }
            if (i + 1 >= argc) return usage();
            if (a == "--timeout") timeout = std::stod(argv[++i]);
            else if (a == "--maximum") maximum = std::stoull(argv[++i]);
            else if (a == "--input") inputs.push_back(fs::absolute(argv[++i]).lexically_normal());
            else if (a == "--workspace") workspace = fs::absolute(argv[++i]).lexically_normal();
            else return usage();
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (i >= argc || argv[i][0] != '/') return usage();
    fs::path program = argv[i++];
    std::vector<std::string> arguments(argv + i, argv + argc);

    // Without a workspace of the caller's, a private one that goes away afterwards.
    bool ownWorkspace = workspace.empty();
    if (ownWorkspace) {
        workspace = murnvale::NativeLocalFileSnapshot::userTemporaryFolder() /
                    ("murnvale-sandbox-run-" + murnvale::uuid::random());  // not-localized
        if (::mkdir(workspace.c_str(), 0700) != 0) {
            std::perror("mkdir");
            return 1;
        }
    }
    int code = 0;
    try {
        murnvale::MediaToolRun how;
        how.inputs = inputs;
        auto bytes = murnvale::PreparedMediaFile::run(program, arguments, workspace, timeout, maximum, how);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    } catch (const murnvale::MurnvaleError& e) {
        std::cerr << e.description() << "\n";
        code = 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        code = 1;
    }
    if (ownWorkspace) {
        std::error_code ignored;
        fs::remove_all(workspace, ignored);
    }
    return code;
}

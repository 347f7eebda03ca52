// What the sandbox costs and how fast pages render: each outside tool run
// (ffprobe, the ffmpeg transcode of a 60 s 720p WMV, a LibreOffice
// conversion) once spawned directly and once through the runner, so the two
// times compare (target: sandboxed ≤ 1.10 × direct); PDF pages per second at
// 1024 px over 100 pages with the resident size after 500 renders, beside
// pdftoppm at the same resolution (target: ≥ 0.9 × pdftoppm).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../tests/PdfTestSupport.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/sharedprotocol/Uuid.h"

// Compares external tools run directly with the same tools run through the sandboxed runner, and
// in-process PDF rendering with pdftoppm. One shared fixture object makes the WMV clip and the
// 100-page PDF when first asked for, and the benchmarks ask for it before their timed loops, so
// making them is not measured. In the tool benchmarks the argument 0 or 1 picks the direct or the
// sandboxed branch, and both get the same input. Working folders lie under the fixture folder and
// go away with it at exit.
extern char** environ;

namespace fs = std::filesystem;
using namespace murnvale;

namespace {

// The baseline only: the same program and arguments without the sandbox.
int spawnDirect(const std::vector<std::string>& argv) {
    // The pointers borrow the strings in `argv`, which outlives the call. The cast is needed
    // because posix_spawn takes non-const `char*`, and the closing null marks the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An empty stdin keeps a tool from waiting on the terminal, and discarded output keeps
    // terminal speed out of the measured time.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn does no PATH search, so `args[0]` must be a full path. It returns the error
    // number itself, which is why `rc` is tested and not errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, the same as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Fixtures {
    fs::path folder;
    fs::path wmv, pdf100;
    Fixtures() {
        folder = NativeLocalFileSnapshot::userTemporaryFolder() / ("media-bench-" + uuid::random());
        fs::create_directories(folder);
        wmv = folder / "clip.wmv";
        PreparedMediaFile::run("/usr/bin/ffmpeg",
                               {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60",
                                "-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:v", "wmv2", "-b:v", "3M",
                                "-c:a", "wmav2", "-y", wmv.string()},
                               folder, 600, 65'536);
        pdf100 = folder / "hundred.pdf";
        // The pages are 595 x 842 pt, which is A4. The temporary stream closes at the end of the
        // statement, so the PDF is complete before a benchmark opens it.
        std::ofstream(pdf100) << testing::makePdf(std::vector<std::pair<double, double>>(100, {595, 842}));
    }
    ~Fixtures() {
        // The overload with an error code does not throw on a file system error, which matters
        // inside a destructor.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// A function-local static is built on the first call and destroyed at normal exit, so a run
// filtered to nothing makes no files.
Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// The library may call a benchmark function several times while it settles the iteration count, so
// a random name gives each call a folder of its own.
fs::path freshFolder(const char* prefix) {
    auto path = fixtures().folder / (prefix + uuid::random());
    fs::create_directories(path);
    return path;
}

void BM_Probe(benchmark::State& state) {
    bool sandboxed = state.range(0) == 1;
    auto& f = fixtures();
    auto args = PreparedMediaFile::probeArguments(f.wmv);
    auto folder = freshFolder("probe-");
    for (auto _ : state) {
        if (sandboxed) {
            MediaToolRun how{{f.wmv}, {}, {}};
            benchmark::DoNotOptimize(PreparedMediaFile::run("/usr/bin/ffprobe", args, folder, 30, 65'536, how));
        } else {
            // The direct branch has to put the program in front as `argv[0]`, while the runner
            // takes it as a separate parameter.
            std::vector<std::string> argv{"/usr/bin/ffprobe"};
            argv.insert(argv.end(), args.begin(), args.end());
            benchmark::DoNotOptimize(spawnDirect(argv));
        }
    }
    state.SetLabel(sandboxed ? "bwrap" : "direct");
}
// The work happens in a child process and hardly shows in this process's CPU time, so wall time
// must drive the measurement.
BENCHMARK(BM_Probe)->UseRealTime()->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 60 s of video, so the time per iteration is seconds per minute of video.
void BM_TranscodeMinuteOfWmv(benchmark::State& state) {
    bool sandboxed = state.range(0) == 1;
    auto& f = fixtures();
    auto folder = freshFolder("transcode-");
    auto output = folder / "decoded.mp4";
    auto args = PreparedMediaFile::transcodeArguments(f.wmv, output, true);
    for (auto _ : state) {
        if (sandboxed) {
            MediaToolRun how{{f.wmv}, {}, {}};
            PreparedMediaFile::run("/usr/bin/ffmpeg", args, folder, 1800, 65'536, how);
        } else {
            std::vector<std::string> argv{"/usr/bin/ffmpeg"};
            argv.insert(argv.end(), args.begin(), args.end());
            spawnDirect(argv);
        }
    }
    state.SetLabel(sandboxed ? "bwrap, s per minute of video" : "direct, s per minute of video");
}
// With a single iteration per call and a fresh folder per call, ffmpeg does not meet its own
// earlier output.
BENCHMARK(BM_TranscodeMinuteOfWmv)->UseRealTime()->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OfficeConversion(benchmark::State& state) {
    bool sandboxed = state.range(0) == 1;
    const fs::path soffice = "/usr/lib/libreoffice/program/soffice";
    auto& f = fixtures();
    auto rtf = f.folder / "note.rtf";
    std::ofstream(rtf) << "{\\rtf1\\ansi Benchmark text\\par}";
    for (auto _ : state) {
        if (sandboxed) {
            DocumentPagesOptions options;
            options.temporaryFolder = f.folder;
            benchmark::DoNotOptimize(DocumentPages::open(rtf, soffice, 120, options));
        } else {
            // Each iteration starts from an empty profile holding just the registry settings, so
            // no conversion gains from the one before. Setting up and deleting the workspace count
            // in the time.
            auto ws = freshFolder("direct-office-");
            fs::create_directories(ws / "profile" / "user");
            std::ofstream(ws / "profile" / "user" / "registrymodifications.xcu")
                << DocumentPages::registryModifications();
            fs::copy_file(rtf, ws / "document.rtf");
            spawnDirect({soffice.string(), "-env:UserInstallation=file://" + (ws / "profile").string() + "/",
                         "--headless", "--nologo", "--nodefault", "--norestore", "--convert-to",
                         "pdf:writer_pdf_Export", "--outdir", ws.string(), (ws / "document.rtf").string()});
            fs::remove_all(ws);
        }
    }
    state.SetLabel(sandboxed ? "bwrap" : "direct");
}
BENCHMARK(BM_OfficeConversion)->UseRealTime()->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond);

// A line such as "VmRSS:   51200 kB" gives 51200: stol skips the blanks and stops at the unit.
// Without such a line the result is 0.
long residentKilobytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_PdfPagesAt1024(benchmark::State& state) {
    auto pages = DocumentPages::open(fixtures().pdf100, std::nullopt, 120);
    // Taken after the document is open, so the growth reported below leaves out the cost of
    // opening it.
    long before = residentKilobytes();
    std::int64_t rendered = 0;
    for (auto _ : state) {
        for (int i = 0; i < pages->count(); ++i) benchmark::DoNotOptimize(pages->image(i, 1024));
        rendered += pages->count();
    }
    // Five rounds of the 100 pages guarantee 500 renders however few iterations were timed. They
    // run after the timed loop and so affect neither the time nor pages/s.
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < pages->count(); ++i) benchmark::DoNotOptimize(pages->image(i, 1024));
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(rendered), benchmark::Counter::kIsRate);
    state.counters["rss_growth_kB_after_500"] = static_cast<double>(residentKilobytes() - before);
}
BENCHMARK(BM_PdfPagesAt1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PdftoppmAt1024(benchmark::State& state) {
    auto& f = fixtures();
    auto out = freshFolder("pdftoppm-");
    // The longer side of an A4 page (842 pt) at 1024 px.
    std::string dpi = std::to_string(72.0 * 1024 / 842);
    std::int64_t rendered = 0;
    for (auto _ : state) {
        // At about 87.56 dpi, 842 pt come to 842 / 72 x 87.56 = 1024 px. Starting the process and
        // writing the page files are part of the time.
        spawnDirect({"/usr/bin/pdftoppm", "-r", dpi, f.pdf100.string(), (out / "page").string()});
        // Must match the page count of the PDF made in `Fixtures`.
        rendered += 100;
    }
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(rendered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdftoppmAt1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Throughput of the document parser per format on a corpus generated here,
// the chunker alone beside plain text end to end, a 1 GiB snapshot beside a
// kernel copy, the refusals of hostile inputs (time and peak RSS by getrusage)
// and every small file under /usr/share/doc through the plain-text path.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace {

namespace fs = std::filesystem;
using namespace murnvale;

// One scratch directory for the whole process, made on the first call. Its name holds the process
// id of whoever calls first, so the parent has to call this before forking a child that writes
// fixtures here.
const fs::path& folder() {
    static const fs::path f = [] {
        auto p = fs::temp_directory_path() / ("murnvale-parser-bench-" + std::to_string(::getpid()));
        fs::create_directories(p);
        std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
        return p;
    }();
    return f;
}

// Replaces a file of the same name. The stream is a temporary that closes at the end of its
// statement, so the bytes are written out before the path is returned.
fs::path write(const std::string& name, const std::string& bytes) {
    auto path = folder() / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Builds an archive from name and content pairs, starting afresh if the file exists. libzip only
// queues the members in the loop; reading, compressing and writing happen in zip_close.
fs::path zipFile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    auto path = folder() / name;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [member, bytes] : members) {
        // The final argument 1 of zip_source_buffer gives the buffer to libzip, which releases it
        // with free. It therefore has to come from malloc and outlive this loop. The extra byte
        // avoids a zero-size request for an empty member.
        void* copy = std::malloc(bytes.size() + 1);
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_file_add(z, member.c_str(), zip_source_buffer(z, copy, bytes.size(), 1), ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    return path;
}

// Repeats the unit, twelve to a line, and cuts the result to at most the given size without
// leaving a broken UTF-8 sequence. It may still split an emoji made of several code points.
std::string lines(const std::string& unit, std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += unit;
        if (i % 12 == 11) out += '\n';
    }
    // The cut can fall inside a character. For cjk at 1 MiB, full lines take 217 bytes, and the
    // last 32 bytes hold one unit of 18, four characters of 3 and 2 stray bytes. The loop drops
    // the continuation byte and the next check the lead byte, leaving 1,048,574 bytes. A complete
    // multi-byte character at the end is dropped as well.
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

// The keys double as the kinds that corpus writes as plain text, and the chunker and plain-text
// benchmarks look them up with at, which throws for other names. The units cover one-byte,
// three-byte and four-byte sequences, the last with modifiers, joiners and flags.
const std::map<std::string, std::string> kUnits = {
    {"ascii", "search index "}, {"cjk", "会议计划预算"}, {"emoji", "👍🏽👨‍👩‍👧🇫🇷"}};

// Builds the fixture of a kind once and remembers its path, because the benchmark library may call
// a benchmark function several times while it settles the iteration count. A new kind needs its
// own branch: an unknown one gives an empty path, on which fs::file_size in BM_Parse throws.
fs::path corpus(const std::string& kind) {
    static std::map<std::string, fs::path> made;
    if (auto it = made.find(kind); it != made.end()) return it->second;
    fs::path path;
    if (kUnits.count(kind)) {
        path = write(kind + ".txt", lines(kUnits.at(kind), 1 << 20));
    } else if (kind == "notebook") {
        // The cell text contains a parenthesis followed by a quote, which would end a plain raw
        // string, hence the js delimiter. The \n inside it stays two characters, as a JSON escape.
        std::string cells;
        for (int i = 0; i < 2000; ++i)
            cells += std::string(i ? "," : "") + R"({"cell_type":"code","source":["x = )" + std::to_string(i) +
                     R"js(\n","print(x)"],"outputs":[{"text":")js" + std::to_string(i) + R"("}]})";
        path = write("book.ipynb", "{\"cells\":[" + cells + "]}");
    } else if (kind == "epub") {
        // The container names the package file, whose spine lists the chapters through manifest
        // ids. Fifty chapters of 40,000 bytes give about 2 MB of text before compression.
        std::vector<std::pair<std::string, std::string>> m = {
            {"META-INF/container.xml", R"(<container><rootfiles><rootfile full-path="OEBPS/c.opf"/></rootfiles></container>)"}};
        std::string manifest, spine;
        for (int i = 0; i < 50; ++i) {
            auto id = std::to_string(i);
            manifest += "<item id=\"c" + id + "\" href=\"ch" + id + ".xhtml\"/>";
            spine += "<itemref idref=\"c" + id + "\"/>";
            m.push_back({"OEBPS/ch" + id + ".xhtml", "<html><body><p>" + lines("chapter text ", 40'000) + "</p></body></html>"});
        }
        // Added last because the manifest and spine are complete only after the loop. The hrefs
        // are relative to the package file's folder, so ch0.xhtml means OEBPS/ch0.xhtml.
        m.push_back({"OEBPS/c.opf", "<package><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>"});
        path = zipFile("book.epub", m);
    } else if (kind == "xlsx") {
        // Column A refers to shared strings by index, so row 1 shows beta and row 2 alpha; column
        // B holds plain numbers. Ten sheets of 5,000 rows make 100,000 cells.
        std::vector<std::pair<std::string, std::string>> m = {
            {"xl/sharedStrings.xml", "<sst><si><t>alpha</t></si><si><t>beta</t></si></sst>"}};
        for (int s = 1; s <= 10; ++s) {
            std::string rows;
            for (int r = 1; r <= 5000; ++r)
                rows += "<row><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string(r % 2) +
                        "</v></c><c r=\"B" + std::to_string(r) + "\"><v>" + std::to_string(r * s) + "</v></c></row>";
            m.push_back({"xl/worksheets/sheet" + std::to_string(s) + ".xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"});
        }
        path = zipFile("book.xlsx", m);
    } else if (kind == "sketch") {
        std::string layers;
        for (int i = 0; i < 20'000; ++i)
            layers += std::string(i ? "," : "") + R"({"name":"Layer )" + std::to_string(i) + R"(","attributedString":{"string":"Text"}})";
        path = zipFile("design.sketch", {{"pages/a.json", "{\"name\":\"Page\",\"layers\":[" + layers + "]}"}});
    } else if (kind == "webarchive") {
        std::string html = "<html><body><p>" + lines("page words ", 1 << 20) + "</p></body></html>";
        static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string enc;
        // Base64: three bytes form a 24-bit number that is read out as four 6-bit indexes, with =
        // for bytes past the end. The opening "<ht" is 3C 68 74, giving indexes 15, 6, 33 and 52,
        // that is "PGh0".
        for (std::size_t i = 0; i < html.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(html[i]) << 16;
            if (i + 1 < html.size()) v |= static_cast<unsigned char>(html[i + 1]) << 8;
            if (i + 2 < html.size()) v |= static_cast<unsigned char>(html[i + 2]);
            enc += b64[v >> 18 & 63];
            enc += b64[v >> 12 & 63];
            enc += i + 1 < html.size() ? b64[v >> 6 & 63] : '=';
            enc += i + 2 < html.size() ? b64[v & 63] : '=';
        }
        path = write("page.webarchive",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>WebMainResource</key>"
                     "<dict><key>WebResourceData</key><data>" + enc + "</data><key>WebResourceMIMEType</key>"
                     "<string>text/html</string></dict></dict></plist>");
    }
    made[kind] = path;
    return path;
}

// Linux reports ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is the high-water mark since the
// process began, so earlier benchmarks count too; run one alone to get its own figure.
void reportRss(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The rate is based on the file's size on disk. For the zipped kinds that is the compressed size,
// so their figures do not compare directly with those of plain text.
void BM_Parse(benchmark::State& state, const std::string& kind) {
    auto path = corpus(kind);
    auto bytes = static_cast<std::int64_t>(fs::file_size(path));
    for (auto _ : state) benchmark::DoNotOptimize(DocumentParser::parse(path));
    state.SetBytesProcessed(state.iterations() * bytes);
    reportRss(state);
}

// The text is already in memory, so only the splitting is timed. BM_PlainText4MiB parses the same
// text from a file, which makes the two rates comparable.
void BM_Chunker4MiB(benchmark::State& state, const std::string& kind) {
    std::string text = lines(kUnits.at(kind), 4 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(DocumentParser::split(text, "正文"));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_PlainText4MiB(benchmark::State& state, const std::string& kind) {
    auto path = write(kind + "-4m.txt", lines(kUnits.at(kind), 4 << 20));
    for (auto _ : state) benchmark::DoNotOptimize(DocumentParser::parse(path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

// Written in 1 MiB blocks, 1,024 of them, so that making the file does not raise the peak RSS by
// its size. The stream closes when the lambda returns, before anyone reads the path.
fs::path gigabyteFile() {
    static fs::path path = [] {
        auto p = folder() / "large.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, 'g');
        for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return path;
}

void BM_Snapshot1GiB(benchmark::State& state) {
    auto source = gigabyteFile();
    // The snapshot goes to the same folder as the target of BM_CopyFile1GiB, so both write to the
    // same place. Its destructor runs within each timed iteration.
    SnapshotOptions options;
    options.temporaryFolder = folder();
    for (auto _ : state) {
        NativeLocalFileSnapshot snapshot(source, std::int64_t(1) << 31, options);
        benchmark::DoNotOptimize(snapshot.url());
    }
    state.SetBytesProcessed(state.iterations() * (std::int64_t(1) << 30));
}

// The baseline: the kernel copy that cp uses.
void BM_CopyFile1GiB(benchmark::State& state) {
    auto source = gigabyteFile();
    for (auto _ : state) {
        auto target = folder() / "copy.bin";
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::remove(target);
    }
    state.SetBytesProcessed(state.iterations() * (std::int64_t(1) << 30));
}

// Builds a large fixture in a child process, so its memory is not counted in our peak RSS.
template <typename F>
void inChild(F&& build) {
    // _exit skips the atexit handlers the child inherited, which would otherwise act on the folder
    // the parent still uses. The parent waits, so the fixture is finished before it is parsed.
    pid_t pid = ::fork();
    if (pid == 0) {
        build();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_Refusal(benchmark::State& state, const std::string& kind) {
    fs::path path;
    if (kind == "text") {
        // No child is needed here: neither writing the blocks nor copying the file holds the
        // gigabyte in memory.
        path = gigabyteFile().parent_path() / "large.txt";
        if (!fs::exists(path)) fs::copy_file(gigabyteFile(), path);
    } else if (kind == "epub") {
        // Calling folder() here, before the fork, fixes the directory name with the parent's
        // process id; the child inherits it and writes to the same path.
        path = folder() / "bomb.epub";
        inChild([] {
            zipFile("bomb.epub",
                       {{"META-INF/container.xml", R"(<container><rootfile full-path="c.opf"/></container>)"},
                        {"c.opf", R"(<package><manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine></package>)"},
                        {"a.xhtml", std::string(std::size_t(1) << 30, ' ')}});
        });
    } else {
        path = folder() / "amplify.xlsx";
        inChild([] {
            // Every cell points at the same 1 MiB string, so a small archive would expand to
            // 250,000 MiB, about 244 GiB, if each reference were copied out.
            std::string cells;
            for (int i = 0; i < 250'000; ++i) cells += "<c t=\"s\"><v>0</v></c>";
            zipFile("amplify.xlsx", {{"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 's') + "</t></si></sst>"},
                                     {"xl/worksheets/sheet1.xml", "<worksheet><row>" + cells + "</row></worksheet>"}});
        });
    }
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        bool refused = false;
        // Only a MurnvaleError counts as a refusal. A normal return reports refused as 0, and any
        // other exception leaves the benchmark.
        try {
            DocumentParser::parse(path);
        } catch (const MurnvaleError&) {
            refused = true;
        }
        state.counters["refused"] = refused;
        state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    reportRss(state);
}

void BM_UsrShareDoc(benchmark::State& state) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code a missing folder gives the end iterator instead of an exception, and the
    // benchmark runs over an empty list.
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so links are excluded separately.
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->path().extension() == ".gz") continue;
        // A failed file_size returns the largest unsigned value, which keeps that file out as
        // well.
        if (it->file_size(ec) < DocumentParser::kMaximumTextBytes) files.push_back(it->path());
    }
    std::int64_t bytes = 0, decoded = 0;
    for (auto _ : state) {
        for (const auto& file : files) {
            try {
                // Every file through the plain-text path, whatever its extension.
                auto chunks = DocumentParser::split(DocumentParser::decodeText(
                                                        std::string(std::istreambuf_iterator<char>(std::ifstream(file, std::ios::binary).rdbuf()), {})),
                                                    "正文");
                benchmark::DoNotOptimize(chunks);
                ++decoded;
            } catch (const MurnvaleError&) {
            }
            // Stands after the catch, so refused files count towards the bytes too. The sum
            // already covers all iterations and is not multiplied by them below, while decoded is
            // divided to give files per pass.
            bytes += static_cast<std::int64_t>(fs::file_size(file, ec));
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["decoded"] = static_cast<double>(decoded) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_Parse, ascii, std::string("ascii"));
BENCHMARK_CAPTURE(BM_Parse, cjk, std::string("cjk"));
BENCHMARK_CAPTURE(BM_Parse, emoji, std::string("emoji"));
BENCHMARK_CAPTURE(BM_Parse, notebook, std::string("notebook"));
BENCHMARK_CAPTURE(BM_Parse, epub, std::string("epub"));
BENCHMARK_CAPTURE(BM_Parse, xlsx, std::string("xlsx"));
BENCHMARK_CAPTURE(BM_Parse, sketch, std::string("sketch"));
BENCHMARK_CAPTURE(BM_Parse, webarchive, std::string("webarchive"));
BENCHMARK_CAPTURE(BM_Chunker4MiB, ascii, std::string("ascii"));
BENCHMARK_CAPTURE(BM_Chunker4MiB, cjk, std::string("cjk"));
BENCHMARK_CAPTURE(BM_Chunker4MiB, emoji, std::string("emoji"));
BENCHMARK_CAPTURE(BM_PlainText4MiB, ascii, std::string("ascii"));
BENCHMARK_CAPTURE(BM_PlainText4MiB, cjk, std::string("cjk"));
BENCHMARK_CAPTURE(BM_PlainText4MiB, emoji, std::string("emoji"));
BENCHMARK(BM_Snapshot1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
// One iteration is enough, since the counters are overwritten on each pass rather than summed.
BENCHMARK_CAPTURE(BM_Refusal, text1GiB, std::string("text"))->Iterations(1);
BENCHMARK_CAPTURE(BM_Refusal, epubChapter1GiB, std::string("epub"))->Iterations(1);
BENCHMARK_CAPTURE(BM_Refusal, sharedStringAmplification, std::string("xlsx"))->Iterations(1);
BENCHMARK(BM_UsrShareDoc)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

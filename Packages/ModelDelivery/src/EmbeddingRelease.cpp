// The release tables, their digests from the resources, and the rule that
// picks the release this build downloads.
#include "murnvale/modeldelivery/EmbeddingRelease.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "murnvale/modeldelivery/ModelHTTP.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"
#include "UrlPath.h"

#ifndef MURNVALE_MODEL_SERVICE_BASE
// Used only when the build defines no value. It is parsed on first use, and text that is not a URL
// aborts the process.
#define MURNVALE_MODEL_SERVICE_BASE "https://models.valdrune.example"
#endif
#ifndef MURNVALE_MODEL_HUB_BASE
// A release whose base has this host gets the host list below instead of just its own host.
#define MURNVALE_MODEL_HUB_BASE "https://huggingface.co"
#endif
#ifndef MURNVALE_MODEL_HUB_HOSTS
// A semicolon-separated list; names are lowered and empty pieces skipped when it is read.
#define MURNVALE_MODEL_HUB_HOSTS "huggingface.co"
#endif
#ifndef MURNVALE_MODEL_DELIVERY_BUNDLE_BUILD_PATH
#define MURNVALE_MODEL_DELIVERY_BUNDLE_BUILD_PATH ""
#endif

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace murnvale {

namespace {

// One compiled-in file entry. The digest is absent here on purpose of lookup: artifactsOf joins it
// from the digests table by model, revision and file name.
struct FileRow {
    const char* filename;
    std::int64_t size;
};

// Serves both as the key in the digests table and as the first part of the download path, so the
// two have to change together.
constexpr std::string_view kOfficialModel = "google/embeddinggemma-2";
constexpr std::string_view kOfficialRevision = "914f7f89142e33e77833254d9c9b90c3cef7303b";
// Shared by revisions r1 and r2, so the revision is what tells their digests apart.
constexpr std::string_view kServiceModel = "embeddinggemma-2";
// The full-width brackets belong to the suffix, and name() matches it byte for byte.
constexpr std::string_view kMixedSuffix = "（8 位混合精度）";

// Sizes are exact byte counts, since the downloader compares them with file lengths and range
// totals. These eight files add up to 1,521,096,732 bytes.
constexpr FileRow kOfficialFiles[] = {
    {"config.json", 4'455},
    {"processor_config.json", 1'788},
    {"preprocessor_config.json", 511},
    {"tokenizer_config.json", 1'599},
    {"chat_template.jinja", 1'016},
    {"config_sentence_transformers.json", 1'565},
    {"tokenizer.json", 32'170'510},
    {"model.safetensors", 1'488'915'288},
};

// Two of these replace official files of the same name, and the manifest is an addition.
constexpr FileRow kMixedOwnFiles[] = {
    {"config.json", 63'913},
    {"conversion-manifest.json", 480'462},
    {"model.safetensors", 926'215'176},
};

// A complete list of its own: tokenizer.json, for example, differs in size from the official one,
// so rows cannot be shared. The total is 666,642,144 bytes.
constexpr FileRow kStudentFiles[] = {
    {"chat_template.jinja", 1'016},
    {"config.json", 83'738},
    {"conversion-manifest.json", 77'053},
    {"distillation_config.json", 2'573},
    {"export_manifest.json", 522},
    {"model.safetensors", 633'122'440},
    {"preprocessor_config.json", 403},
    {"processor_config.json", 1'788},
    {"retrieval_head.safetensors", 1'179'748},
    {"student_config.json", 363},
    {"tokenizer.json", 32'170'764},
    {"tokenizer_config.json", 1'736},
};

std::vector<FileRow> officialRows() { return {std::begin(kOfficialFiles), std::end(kOfficialFiles)}; }

// Drops the two official rows that have a replacement, then adds the three own ones: 8 - 2 + 3 = 9
// files. Without the filter, names would repeat and validation would refuse the release.
std::vector<FileRow> mixedRows() {
    std::vector<FileRow> rows;
    for (const auto& r : kOfficialFiles) {
        std::string_view name = r.filename;
        if (name != "config.json" && name != "model.safetensors") rows.push_back(r);
    }
    rows.insert(rows.end(), std::begin(kMixedOwnFiles), std::end(kMixedOwnFiles));
    return rows;
}

std::vector<FileRow> studentRows() { return {std::begin(kStudentFiles), std::end(kStudentFiles)}; }

// A digest that is not in the table becomes an empty string instead of an error here. The release
// can still be built and shown, but validate() rejects it.
std::vector<EmbeddingArtifact> artifactsOf(const std::vector<FileRow>& rows, const ReleaseDigests& digests,
                                           std::string_view model, std::string_view revision) {
    std::vector<EmbeddingArtifact> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({r.filename, r.size, digests.digest(model, revision, r.filename)});
    return out;
}

// The file names the digests file may name, per model and revision.
const std::map<std::string, std::map<std::string, std::set<std::string>>>& knownNames() {
    // Built once from the same rows as the releases, so a file added to a table is accepted in the
    // digests file without a second edit.
    static const auto names = [] {
        std::map<std::string, std::map<std::string, std::set<std::string>>> m;
        auto add = [&](std::string_view model, std::string_view revision, const std::vector<FileRow>& rows) {
            auto& set = m[std::string(model)][std::string(revision)];
            for (const auto& r : rows) set.insert(r.filename);
        };
        add(kOfficialModel, kOfficialRevision, officialRows());
        add(kServiceModel, "r1", mixedRows());
        add(kServiceModel, "r2", studentRows());
        return m;
    }();
    return names;
}

// Accepts only lower case, which is stricter than EmbeddingArtifact::validate, where upper-case
// digits pass too.
bool isLowerHex64(const std::string& s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rejects whatever could leave the model directory or split into several folders. The search for a
// zero byte matters because a std::string can hold one, while file system calls would stop there.
bool isPlainComponent(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// Meant for compiled-in settings, where no caller could recover. Text supplied at run time goes
// through Url::parse in configured and fails with an exception instead.
Url parsedOrDie(const char* text) {
    auto url = Url::parse(text);
    if (!url) {
        std::fprintf(stderr, "ModelDelivery: the build setting \"%s\" is not a URL\n", text);
        std::abort();
    }
    return *url;
}

// Follows the Linux link to the running program, so the result does not depend on the working
// directory. An error yields an empty path, which callers test for.
std::filesystem::path executableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// The fields are filled by position, so the order must match the struct. The revision appears
// three times, as the field, in the path and as the digest key, and these must agree.
EmbeddingModelRelease makeMixed(const Url& baseURL, const ReleaseDigests& digests) {
    return EmbeddingModelRelease{
        std::string(kServiceModel), "EmbeddingGemma 2（8 位混合精度）", "2", "r1", "embeddinggemma-2",
        baseURL, "embeddinggemma-2/r1", artifactsOf(mixedRows(), digests, kServiceModel, "r1"), "8bit-mixed-aux"};
}

// Builds without validating; quantized and configured do that afterwards. The return after the
// switch covers a value outside the listed enumerators.
EmbeddingModelRelease makeQuantized(EmbeddingQuantizationScheme scheme, const Url& baseURL,
                                    const ReleaseDigests& digests) {
    switch (scheme) {
    case EmbeddingQuantizationScheme::mixed8: return makeMixed(baseURL, digests);
    case EmbeddingQuantizationScheme::student466: return EmbeddingRelease::makeStudentRelease(baseURL, digests);
    }
    return EmbeddingRelease::makeStudentRelease(baseURL, digests);
}

}  // namespace

// ---------------------------------------------------------------- artifact

void EmbeddingArtifact::validate() const {
    auto fail = [] { throw ModelDownloadError(ModelDownloadError::Kind::invalidResponse); };
    if (filename.empty()) fail();
    // The name must equal its own last path component, so "a/b" fails because that component is
    // "b". Backslashes are tested separately, as they are ordinary characters on POSIX.
    if (std::filesystem::path(filename).filename().string() != filename) fail();
    if (filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos) fail();
    if (filename == "." || filename == "..") fail();
    // An empty artifact is refused; the download loop would send no request for it.
    if (size < 1) fail();
    if (sha256.size() != 64) fail();
    // Both cases of hex are allowed because the downloader lowers the digest before comparing.
    for (char c : sha256)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) fail();
}

// Checks only that the fields exist with the right types. Ranges and names are left to validate().
EmbeddingArtifact EmbeddingArtifact::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("filename"), in.required<std::int64_t>("size"), in.required<std::string>("sha256")};
}

void EmbeddingArtifact::toJson(json::ObjectWriter& out) const {
    out.required("filename", filename);
    out.required("size", size);
    out.required("sha256", sha256);
}

// ---------------------------------------------------------------- release

std::set<std::string> EmbeddingModelRelease::allowedHosts() const {
    const auto& host = base.host();
    // Files of the hub may come from several hosts, so its base gets the configured list. Any
    // other base may use its own host alone, in lower case.
    if (host && EmbeddingRelease::hubBase().host() && *host == *EmbeddingRelease::hubBase().host())
        return EmbeddingRelease::huggingFaceHosts();
    return {host ? text::lowercased(*host) : std::string()};
}

void EmbeddingModelRelease::validate(const AddressPolicy& policy) const {
    auto fail = [] { throw ModelDownloadError(ModelDownloadError::Kind::configuration); };
    // The base is tested against the host set derived from itself and against the address policy,
    // by the same check the downloader applies to each file's URL.
    if (!ModelCurlHTTP::isAllowedDownloadURL(base, allowedHosts(), policy)) fail();
    if (base.query()) fail();
    // The base may be only a root. Everything below it belongs in path, which filesURL appends.
    if (!(base.path().empty() || base.path() == "/")) fail();
    if (revision.empty()) fail();
    // version, revision and folder name folders of the model directory: one plain component each.
    for (const std::string* part : {&version, &revision, &folder})
        if (!isPlainComponent(*part)) fail();
    // files() is a set, so a repeated file name makes it smaller than the list: three artifacts
    // with two distinct names give 2 against 3 and fail.
    if (artifacts.empty() || files().size() != artifacts.size()) fail();
    // A bad artifact throws invalidResponse rather than configuration. The downloader's
    // constructor relies on that difference to log missing digests separately.
    for (const auto& a : artifacts) a.validate();
}

// Joins the base and the release path; url() then adds the file name as the last component.
Url EmbeddingModelRelease::filesURL() const { return detail::appendingPathComponent(base, path); }

Url EmbeddingModelRelease::url(const EmbeddingArtifact& artifact) const {
    return detail::appendingPathComponent(filesURL(), artifact.filename);
}

// Translates the name for display. A source name with the mixed-precision suffix keeps its front
// part and gets the localized text in plain brackets; any other name is looked up as a whole.
std::string EmbeddingModelRelease::name() const {
    std::string_view s = sourceName;
    if (s.size() >= kMixedSuffix.size() && s.substr(s.size() - kMixedSuffix.size()) == kMixedSuffix) {
        std::string replacement = " (" + L10n::string("8 位混合精度") + ")";
        std::string out;
        std::size_t at = 0;
        // Copies the text between matches and puts the replacement where each match stood, not
        // only at the end. Positions are byte offsets, which fits because the suffix is matched as
        // whole UTF-8 text.
        while (true) {
            auto next = s.find(kMixedSuffix, at);
            out += s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
            if (next == std::string_view::npos) break;
            out += replacement;
            at = next + kMixedSuffix.size();
        }
        return out;
    }
    return L10n::display(sourceName);
}

// Returns a set, so its size equals the number of artifacts only when the names are unique.
// validate() depends on this.
std::set<std::string> EmbeddingModelRelease::files() const {
    std::set<std::string> out;
    for (const auto& a : artifacts) out.insert(a.filename);
    return out;
}

// Adds up the listed sizes, not what is on disk, so the result is the same before and after a
// download.
std::int64_t EmbeddingModelRelease::size() const {
    std::int64_t total = 0;
    for (const auto& a : artifacts) total += a.size;
    return total;
}

std::string EmbeddingModelRelease::sizeLabel() const { return L10n::byteCount(size()); }

EmbeddingModelRelease EmbeddingModelRelease::fromJson(const json::ObjectReader& in) {
    // Values are given by position and must follow the field order of the struct. Nothing is
    // validated here.
    return {in.required<std::string>("model"),  in.required<std::string>("name"),
            in.required<std::string>("version"), in.required<std::string>("revision"),
            in.required<std::string>("folder"),  in.required<Url>("base"),
            in.required<std::string>("path"),    in.required<std::vector<EmbeddingArtifact>>("artifacts"),
            in.required<std::string>("scheme")};
}

void EmbeddingModelRelease::toJson(json::ObjectWriter& out) const {
    out.required("model", model);
    // Writes the source name rather than the translated one, so the stored JSON does not depend on
    // the display language and reads back to the same value.
    out.required("name", sourceName);
    out.required("version", version);
    out.required("revision", revision);
    out.required("folder", folder);
    out.required("base", base);
    out.required("path", path);
    out.required("artifacts", artifacts);
    out.required("scheme", scheme);
}

// ---------------------------------------------------------------- digests

std::optional<ReleaseDigests> ReleaseDigests::parse(std::string_view bytes) {
    try {
        auto value = json::parse(bytes);
        auto table = json::fromValue<Table>(value);
        const auto& known = knownNames();
        // The table is accepted as a whole or not at all: one unknown model, revision or file, or
        // one malformed digest, rejects everything. Known files that are absent are allowed and
        // show up later as empty digests.
        for (const auto& [model, revisions] : table) {
            auto m = known.find(model);
            if (m == known.end()) return std::nullopt;
            for (const auto& [revision, files] : revisions) {
                auto r = m->second.find(revision);
                if (r == m->second.end()) return std::nullopt;
                for (const auto& [file, digest] : files)
                    if (!r->second.count(file) || !isLowerHex64(digest)) return std::nullopt;
            }
        }
        return ReleaseDigests(std::move(table));
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// Looks first at the environment variable, then beside the executable, then at the path set by the
// build. A variable that is set wins even when its folder does not exist, and an empty one is
// ignored.
std::filesystem::path ReleaseDigests::shippedFile() {
    const char* name = "Murnvale_ModelDelivery.bundle";
    if (const char* env = std::getenv("MURNVALE_MODEL_DELIVERY_BUNDLE"); env && *env)
        return std::filesystem::path(env) / "model-digests.json";
    std::error_code ec;
    auto beside = executableFolder() / name;
    // The first test matters because an empty folder would turn the bundle name into a path
    // relative to the working directory.
    if (!executableFolder().empty() && std::filesystem::is_directory(beside, ec)) return beside / "model-digests.json";
    return std::filesystem::path(MURNVALE_MODEL_DELIVERY_BUNDLE_BUILD_PATH) / "model-digests.json";
}

// Read once per process, so a file that appears or changes later has no effect until a restart. If
// it is missing or invalid the table stays empty, and releases built from it fail validation
// instead of being downloaded unchecked.
const ReleaseDigests& ReleaseDigests::shipped() {
    static const ReleaseDigests digests = [] {
        auto file = shippedFile();
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            logging::category("ModelDownload")->warn("Model digests file is missing");
            return ReleaseDigests();
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        auto parsed = parse(bytes.str());
        if (!parsed) {
            logging::category("ModelDownload")->error("Model digests file is invalid and was ignored");
            return ReleaseDigests();
        }
        return *parsed;
    }();
    return digests;
}

// An unknown model, revision or file gives an empty string, which callers must treat as a missing
// digest.
std::string ReleaseDigests::digest(std::string_view model, std::string_view revision, std::string_view filename) const {
    auto m = table_.find(std::string(model));
    if (m == table_.end()) return {};
    auto r = m->second.find(std::string(revision));
    if (r == m->second.end()) return {};
    auto f = r->second.find(std::string(filename));
    return f == r->second.end() ? std::string() : f->second;
}

// ---------------------------------------------------------------- catalogue

namespace EmbeddingRelease {

// A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With HOME=/home/u and
// no XDG value, the result is /home/u/.local/share/Murnvale/Models/embeddinggemma-2. The folder is
// not created here.
std::filesystem::path defaultDirectory() {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        data = xdg;
    } else {
        const char* home = std::getenv("HOME");
        data = std::filesystem::path(home && *home ? home : "/") / ".local/share";
    }
    return data / "Murnvale/Models/embeddinggemma-2";
}

// Parsed on the first call and then shared. The static lives inside the function, so it is ready
// even when another static initializer asks for it.
const Url& base() {
    static const Url url = parsedOrDie(MURNVALE_MODEL_SERVICE_BASE);
    return url;
}

const Url& hubBase() {
    static const Url url = parsedOrDie(MURNVALE_MODEL_HUB_BASE);
    return url;
}

// For "A;;b" the set is {a, b}. The last piece has no semicolon after it, and the break ends the
// loop there.
const std::set<std::string>& huggingFaceHosts() {
    static const std::set<std::string> hosts = [] {
        std::set<std::string> out;
        std::string_view all = MURNVALE_MODEL_HUB_HOSTS;
        while (!all.empty()) {
            auto semi = all.find(';');
            auto one = all.substr(0, semi);
            if (!one.empty()) out.insert(text::lowercased(one));
            if (semi == std::string_view::npos) break;
            all = all.substr(semi + 1);
        }
        return out;
    }();
    return hosts;
}

// The downloader compares its release with this one to decide whether files can be fetched without
// a session, so a change to any compared field also affects that decision. The path pins the exact
// revision.
const EmbeddingModelRelease& official() {
    static const EmbeddingModelRelease release{
        std::string(kOfficialModel),
        "EmbeddingGemma 2",
        "2",
        std::string(kOfficialRevision),
        "embeddinggemma-2",
        hubBase(),
        std::string(kOfficialModel) + "/resolve/" + std::string(kOfficialRevision),
        artifactsOf(officialRows(), ReleaseDigests::shipped(), kOfficialModel, kOfficialRevision),
        "8bit-mixed-aux"};
    return release;
}

// Built on first use and not validated, so its digests may be empty when the shipped table lacks
// them.
const EmbeddingModelRelease& legacyR1() {
    static const EmbeddingModelRelease release = makeMixed(base(), ReleaseDigests::shipped());
    return release;
}

// Also the fallback of current() and of a downloader whose configuration failed.
const EmbeddingModelRelease& legacyR2() {
    static const EmbeddingModelRelease release = makeStudentRelease(base(), ReleaseDigests::shipped());
    return release;
}

// Takes the base and digests as arguments, so the default, the fallback and a configured release
// all come from the same rows. The result is not validated here.
EmbeddingModelRelease makeStudentRelease(const Url& baseURL, const ReleaseDigests& digests) {
    return EmbeddingModelRelease{std::string(kServiceModel),
                                 "EmbeddingGemma 2 Student",
                                 "2",
                                 "r2",
                                 "embeddinggemma-2",
                                 baseURL,
                                 "embeddinggemma-2/r2",
                                 artifactsOf(studentRows(), digests, kServiceModel, "r2"),
                                 "cos0995-v4-a6-t6-h16-f32aux"};
}

// Unlike the make functions, it throws when the base is not acceptable or a digest is missing.
EmbeddingModelRelease quantized(EmbeddingQuantizationScheme scheme, const Url& baseURL, const ReleaseDigests& digests) {
    auto release = makeQuantized(scheme, baseURL, digests);
    release.validate();
    return release;
}

// Chooses the release from a pair of settings, base and scheme. With neither present it returns
// the student release on the built-in base, without validating it; with both it builds and
// validates the one requested.
EmbeddingModelRelease configured(const std::map<std::string, std::string>& environment, const json::Value& bundleInfo,
                                 const ReleaseDigests& digests) {
    const std::string baseName(baseKey), schemeName(schemeKey);
    std::optional<json::Value> baseValue, schemeValue;
    // The sources are not mixed: one key in the environment hides the bundle for both. If the
    // environment holds only the scheme and the bundle holds both, the base counts as missing and
    // the call fails.
    if (environment.count(baseName) || environment.count(schemeName)) {
        if (auto it = environment.find(baseName); it != environment.end()) baseValue = json::Value(it->second);
        if (auto it = environment.find(schemeName); it != environment.end()) schemeValue = json::Value(it->second);
    } else if (bundleInfo.is_object()) {
        if (auto it = bundleInfo.find(baseName); it != bundleInfo.end()) baseValue = *it;
        if (auto it = bundleInfo.find(schemeName); it != bundleInfo.end()) schemeValue = *it;
    }
    if (!baseValue && !schemeValue) return makeStudentRelease(base(), digests);
    auto fail = [] { throw ModelDownloadError(ModelDownloadError::Kind::configuration); };
    // Half a pair is an error rather than a reason to use a default. The type test must come
    // before get_ref, which needs a string value.
    if (!baseValue || !schemeValue || !baseValue->is_string() || !schemeValue->is_string()) fail();
    const auto& baseText = baseValue->get_ref<const std::string&>();
    if (baseText.empty()) fail();
    auto url = Url::parse(baseText);
    if (!url) fail();
    // Only the raw value of a known scheme is accepted; other text fails instead of selecting the
    // default model.
    auto scheme = json::enumFromRawValue<EmbeddingQuantizationScheme>(schemeValue->get_ref<const std::string&>());
    if (!scheme) fail();
    auto release = makeQuantized(*scheme, *url, digests);
    release.validate();
    return release;
}

// Gives callers a release even when the configuration is bad, by returning the student release.
// The downloader does not use this function: it calls configured itself, so that it can refuse to
// run.
EmbeddingModelRelease current() {
    try {
        return configured(processEnvironment(), mainBundleInfo());
    } catch (...) {
        return legacyR2();
    }
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        // Entries without one are skipped, and for a repeated name the first entry stays.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// Reads Info.json beside the executable. A missing file, broken JSON or a top-level value that is
// not an object all give an empty object, which configured treats as no settings.
json::Value mainBundleInfo() {
    auto folder = executableFolder();
    if (folder.empty()) return json::Value::object();
    std::ifstream in(folder / "Info.json", std::ios::binary);
    if (!in) return json::Value::object();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    try {
        auto value = json::parse(bytes.str());
        if (value.is_object()) return value;
    } catch (const json::Error&) {
    }
    return json::Value::object();
}

}  // namespace EmbeddingRelease

}  // namespace murnvale

// The release catalogue: the configuration rule, the validation of releases
// and files, the digests data file and the error messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/modeldelivery/ModelHTTP.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

using namespace murnvale;

namespace {

// Digests for every known file, as the real service's data file would hold them.
ReleaseDigests fullDigests() {
    // Each digest is the hash of revision plus file name, not of real content. It has the valid
    // form of 64 lower-case hex digits, and a file that exists in two revisions gets a different
    // value in each, so mixing them up would be visible.
    ReleaseDigests::Table table;
    auto fill = [&](const EmbeddingModelRelease& r) {
        for (const auto& a : r.artifacts) table[r.model][r.revision][a.filename] = testsupport::sha256Hex(r.revision + a.filename);
    };
    fill(EmbeddingRelease::official());
    fill(EmbeddingRelease::legacyR1());
    fill(EmbeddingRelease::legacyR2());
    return ReleaseDigests(table);
}

// Returns the kind of the error, or nullopt when the configuration is accepted. Exceptions of
// another type are not caught and fail the test that called it.
std::optional<ModelDownloadError::Kind> configuredError(const std::map<std::string, std::string>& env,
                                                        const json::Value& info) {
    try {
        EmbeddingRelease::configured(env, info, fullDigests());
        return std::nullopt;
    } catch (const ModelDownloadError& e) {
        return e.kind();
    }
}

// Keeps the order of the release, so a comparison checks the sequence of the files as well as
// their names.
std::vector<std::string> names(const EmbeddingModelRelease& r) {
    std::vector<std::string> out;
    for (const auto& a : r.artifacts) out.push_back(a.filename);
    return out;
}

const std::string kScheme2 = "cos0995-v4-a6-t6-h16-f32aux";

}  // namespace

TEST(Catalogue, NeitherKeyGivesTheStudentRelease) {
    auto r = EmbeddingRelease::configured({}, json::Value::object(), fullDigests());
    EXPECT_EQ(r.artifacts.size(), 12u);
    // The totals are literals, not sums computed here, so a changed catalogue size fails until the
    // number is changed on purpose.
    EXPECT_EQ(r.size(), 666'642'144);
    EXPECT_EQ(r.revision, "r2");
    EXPECT_EQ(r.scheme, kScheme2);
    EXPECT_EQ(r.base, EmbeddingRelease::base());
    EXPECT_EQ(EmbeddingRelease::official().size(), 1'521'096'732);
    EXPECT_EQ(EmbeddingRelease::legacyR1().size(), 958'936'540);
    EXPECT_EQ(EmbeddingRelease::legacyR1().artifacts.size(), 9u);
}

// The two settings are accepted only as a complete pair from one source. The first case shows it:
// the environment holds the scheme alone, and the complete pair in Info.json does not rescue it.
TEST(Catalogue, ConfigurationTable) {
    using K = ModelDownloadError::Kind;
    // Takes JSON values instead of strings so that a case can pass a wrong type, such as the
    // number 42 as the base.
    auto info = [](json::Value base, json::Value scheme) {
        json::Value v = json::Value::object();
        v[std::string(EmbeddingRelease::baseKey)] = std::move(base);
        v[std::string(EmbeddingRelease::schemeKey)] = std::move(scheme);
        return v;
    };
    // Sets both keys every time, so an empty string here means a key that is present but empty,
    // unlike a missing one.
    auto env = [](std::string base, std::string scheme) {
        return std::map<std::string, std::string>{{std::string(EmbeddingRelease::baseKey), base},
                                                  {std::string(EmbeddingRelease::schemeKey), scheme}};
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        json::Value info;
        // nullopt stands for a configuration that must be accepted.
        std::optional<K> error;
    };
    // Of the base addresses, those that pass are https with a bare host, with a single slash or
    // with the default port 443. "8bit-mix" checks that a scheme must match in full, since it is
    // only the beginning of the valid "8bit-mixed-aux".
    std::vector<Case> cases = {
        {"scheme only in env, both in Info.json", {{std::string(EmbeddingRelease::schemeKey), kScheme2}},
         info("https://m.example", kScheme2), K::configuration},
        {"both in Info.json", {}, info("https://m.example", kScheme2), std::nullopt},
        {"base not a string", {}, info(42, kScheme2), K::configuration},
        {"base only", {{std::string(EmbeddingRelease::baseKey), "https://m.example"}}, json::Value::object(), K::configuration},
        {"prefix of a scheme", env("https://m.example", "8bit-mix"), {}, K::configuration},
        {"empty base", env("", kScheme2), {}, K::configuration},
        {"http", env("http://m.example", kScheme2), {}, K::configuration},
        {"port 8443", env("https://m.example:8443", kScheme2), {}, K::configuration},
        {"query", env("https://m.example?a=1", kScheme2), {}, K::configuration},
        {"fragment", env("https://m.example#x", kScheme2), {}, K::configuration},
        {"user", env("https://u@m.example", kScheme2), {}, K::configuration},
        {"longer path", env("https://m.example/models", kScheme2), {}, K::configuration},
        {"single slash", env("https://m.example/", kScheme2), {}, std::nullopt},
        {"port 443", env("https://m.example:443", kScheme2), {}, std::nullopt},
        {"mixed scheme", env("https://m.example", "8bit-mixed-aux"), {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(configuredError(c.env, c.info), c.error) << c.name;
}

// The scheme alone selects the r1 file list, while the base comes from the configuration.
TEST(Catalogue, MixedSchemeBuildsTheR1LayoutAtTheConfiguredBase) {
    auto r = EmbeddingRelease::configured(
        {{std::string(EmbeddingRelease::baseKey), "https://M.Example"}, {std::string(EmbeddingRelease::schemeKey), "8bit-mixed-aux"}},
        json::Value::object(), fullDigests());
    EXPECT_EQ(r.revision, "r1");
    // The base keeps its spelling, yet the set of allowed hosts below holds the lower-case form;
    // code that compares hosts has to allow for that.
    EXPECT_EQ(r.base.absoluteString(), "https://M.Example");
    EXPECT_EQ(r.allowedHosts(), std::set<std::string>{"m.example"});
    EXPECT_EQ(names(r), (std::vector<std::string>{"processor_config.json", "preprocessor_config.json",
                                                  "tokenizer_config.json", "chat_template.jinja",
                                                  "config_sentence_transformers.json", "tokenizer.json",
                                                  "config.json", "conversion-manifest.json", "model.safetensors"}));
    EXPECT_EQ(r.url(r.artifacts.back()).absoluteString(), "https://M.Example/embeddinggemma-2/r1/model.safetensors");
}

// current() reads the real process environment, where configured() gets its maps passed in. That
// is why the variable is set here and removed before the check: a failing expectation or a later
// test must not find it still set.
TEST(Catalogue, CurrentFallsBackToTheDefaultOnABadConfiguration) {
    ::setenv("MVEmbeddingQuantizedScheme", "8bit-mix", 1);
    // No error is thrown here, in contrast to configured(), which reports the same scheme value as
    // a configuration error in the table above.
    auto r = EmbeddingRelease::current();
    ::unsetenv("MVEmbeddingQuantizedScheme");
    EXPECT_EQ(r, EmbeddingRelease::legacyR2());
}

TEST(Catalogue, AllowedHosts) {
    EXPECT_EQ(EmbeddingRelease::official().allowedHosts(), EmbeddingRelease::huggingFaceHosts());
    EXPECT_EQ(EmbeddingRelease::huggingFaceHosts().size(), 8u);
    EXPECT_EQ(EmbeddingRelease::legacyR2().allowedHosts().size(), 1u);
}

// Upper-case hex passes here, although the digests file is read more strictly and refuses it, as
// StrictReading shows. The case ending in "g" has the right length of 64, so it tests the
// characters and not the count.
TEST(Catalogue, ArtifactChecks) {
    const std::string good(64, 'a');
    struct Case {
        EmbeddingArtifact artifact;
        bool valid;
    };
    std::vector<Case> cases = {
        {{"model.safetensors", 1, good}, true},
        {{"model.safetensors", 1, std::string(64, 'A')}, true},
        {{"a/b", 1, good}, false},
        {{"a\\b", 1, good}, false},
        {{"..", 1, good}, false},
        {{".", 1, good}, false},
        {{"", 1, good}, false},
        {{"x", 0, good}, false},
        {{"x", 1, std::string(63, 'a')}, false},
        {{"x", 1, std::string(63, 'a') + "g"}, false},
        {{"x", 1, ""}, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(c.artifact.validate()) << c.artifact.filename;
        } else {
            // Written as try and catch because the kind is checked too, which EXPECT_THROW cannot
            // do. ADD_FAILURE records the failure without throwing, so the handler is not entered
            // by it.
            try {
                c.artifact.validate();
                ADD_FAILURE() << "accepted " << c.artifact.filename << " " << c.artifact.sha256;
            } catch (const ModelDownloadError& e) {
                EXPECT_EQ(e.kind(), ModelDownloadError::Kind::invalidResponse);
            }
        }
    }
}

// Every case damages a copy of a release that has just passed, so the one edit is the reason for
// the refusal.
TEST(Catalogue, ReleaseValidation) {
    auto r = EmbeddingRelease::makeStudentRelease(EmbeddingRelease::base(), fullDigests());
    EXPECT_NO_THROW(r.validate());
    auto duplicate = r;
    // Two artifacts with one name are a fault of the release as a whole and give the kind
    // configuration; a bad name in a single artifact, at the end of this test, gives
    // invalidResponse.
    duplicate.artifacts[1].filename = duplicate.artifacts[0].filename;
    try {
        duplicate.validate();
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::configuration);
    }
    auto noRevision = r;
    noRevision.revision.clear();
    EXPECT_THROW(noRevision.validate(), ModelDownloadError);
    // The folder names a release gives must stay inside the model directory.
    for (auto edit : std::vector<std::function<void(EmbeddingModelRelease&)>>{
             [](auto& x) { x.revision = "../r2"; }, [](auto& x) { x.version = ".."; },
             [](auto& x) { x.folder = "a/b"; }, [](auto& x) { x.folder = ""; }}) {
        // A fresh copy per edit keeps the faults from adding up.
        auto bad = r;
        edit(bad);
        try {
            bad.validate();
            ADD_FAILURE() << bad.version << " " << bad.revision << " " << bad.folder;
        } catch (const ModelDownloadError& e) {
            EXPECT_EQ(e.kind(), ModelDownloadError::Kind::configuration);
        }
    }
    auto slash = r;
    slash.artifacts[3].filename = "a/b";
    try {
        slash.validate();
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::invalidResponse);
    }
}

TEST(Catalogue, LoopbackReleasesNeedTheSeam) {
    // The file has a real size of 1 and a true digest, so the plain-http loopback address is what
    // remains to object to. The second check confirms it: the same release passes once the policy
    // admits such addresses.
    auto r = testsupport::makeRelease("http://127.0.0.1:8080", {testsupport::memoryFile("a", "x")});
    EXPECT_THROW(r.validate(), ModelDownloadError);
    EXPECT_NO_THROW(r.validate(AddressPolicy{true}));
}

// A file without values still parses; the refusal comes later, when validate() meets an empty
// digest. A release can therefore be built from it but does not pass validation.
TEST(Digests, ShippedFileHasNoValuesSoTheReleasesRefuse) {
    auto bytes = testsupport::readFile(std::filesystem::path(MURNVALE_MODEL_DELIVERY_BUNDLE_DIR) / "model-digests.json");
    auto digests = ReleaseDigests::parse(bytes);
    // ASSERT and not EXPECT, as the next line dereferences the optional.
    ASSERT_TRUE(digests);
    auto r = EmbeddingRelease::makeStudentRelease(EmbeddingRelease::base(), *digests);
    EXPECT_TRUE(r.artifacts[0].sha256.empty());
    try {
        r.validate();
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::invalidResponse);
    }
}

// One bad entry rejects the whole file. Unknown models, revisions and file names are refused just
// like malformed digests, so a misspelt name cannot slip through as a digest that is merely
// absent.
TEST(Digests, StrictReading) {
    const std::string hex(64, 'b');
    struct Case {
        std::string json;
        bool accepted;
    };
    std::vector<Case> cases = {
        {R"({"embeddinggemma-2":{"r2":{"config.json":")" + hex + R"("}}})", true},
        {R"({"embeddinggemma-2":{"r3":{"config.json":")" + hex + R"("}}})", false},
        {R"({"other":{"r2":{}}})", false},
        {R"({"embeddinggemma-2":{"r2":{"unknown.bin":")" + hex + R"("}}})", false},
        {R"({"embeddinggemma-2":{"r2":{"config.json":")" + std::string(64, 'B') + R"("}}})", false},
        {R"({"embeddinggemma-2":{"r2":{"config.json":")" + std::string(63, 'b') + R"("}}})", false},
        {R"({"embeddinggemma-2":{"r2":{"config.json":7}}})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ReleaseDigests::parse(c.json).has_value(), c.accepted) << c.json;
    auto d = ReleaseDigests::parse(cases[0].json);
    EXPECT_EQ(d->digest("embeddinggemma-2", "r2", "config.json"), hex);
    // A known file without an entry gives an empty string, not an error; validate() is where that
    // becomes a refusal.
    EXPECT_EQ(d->digest("embeddinggemma-2", "r2", "tokenizer.json"), "");
}

TEST(Messages, SpaceAndHttp) {
    EXPECT_EQ(ModelDownloadError::space(1000).description(),
              L10n::string("磁盘空间不足，至少还需要 %@ 可用空间才能下载和安装。", {L10n::byteCount(1000)}));
    auto http = ModelDownloadError::http(503).description();
    EXPECT_NE(http.find("503"), std::string::npos);
    // A four-digit status shows that the number is passed as plain digits, with no thousands
    // separator as in "1,503".
    EXPECT_EQ(ModelDownloadError::http(1503).localizedText().arguments, std::vector<std::string>{"1503"});
    EXPECT_EQ(ModelDownloadError(ModelDownloadError::Kind::busy).localizedText().key, "模型正在下载或安装。");
}

// Only the precision label goes through the translation table; the rest of the name, and the whole
// name of the student release, is the same in every language.
TEST(Messages, MixedPrecisionNameIsTranslated) {
    EXPECT_EQ(EmbeddingRelease::legacyR1().name(), "EmbeddingGemma 2 (" + L10n::string("8 位混合精度") + ")");
    EXPECT_EQ(EmbeddingRelease::legacyR2().name(), "EmbeddingGemma 2 Student");
}

// The installed model package: install, recognition by receipt and
// inventory, replacement, and the rollback of a failed install.
#include <gtest/gtest.h>

#include <unistd.h>

#include "murnvale/modeldelivery/ModelPackage.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

using namespace murnvale;
using testsupport::present;
using testsupport::ScratchDir;

namespace {

// The order of the members matters: the release is built from files, and the package from the
// folder and the release.
struct Fixture {
    ScratchDir dir;
    std::vector<testsupport::ServedFile> files = {testsupport::memoryFile("config.json", "{\"a\":1}"),
                                                  testsupport::memoryFile("model.safetensors", std::string(3000, 'w'))};
    EmbeddingModelRelease release = testsupport::makeRelease("https://models.example", files);
    ModelPackage package{dir.path(), release.artifacts, release};

    // Writes a complete download into the package's own root. Installing moves the folder away, so
    // a test that installs again has to call this again.
    std::filesystem::path source(const std::string& name = "partial-r2") {
        auto folder = dir / name;
        for (const auto& f : files) testsupport::writeFile(folder / f.name, f.bytes);
        return folder;
    }
    std::filesystem::path install() { return package.install(source(), {}); }
    // Sorted because directory iteration has no fixed order. Hidden names are included, so a
    // temporary folder left behind would show up in the comparison.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(Package, InstallThenRecognise) {
    Fixture f;
    int hooks = 0;
    auto model = f.package.install(f.source(), [&] { ++hooks; });
    // The hook runs once, and only after the digests have been accepted; the checksum test below
    // shows that it is skipped otherwise.
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(model, f.dir / "2-r2" / "embeddinggemma-2");
    EXPECT_EQ(f.package.installedModel(), model);
    // The source folder has been used up, and no temporary folder remains beside the installed
    // one.
    EXPECT_EQ(f.entries(), std::vector<std::string>{"2-r2"});
    auto receipt = json::decode<InstalledReceipt>(testsupport::readFile(f.dir / "2-r2" / "installed.json"));
    EXPECT_EQ(receipt, (InstalledReceipt{"embeddinggemma-2", "r2", f.release.artifacts}));
    EXPECT_EQ(testsupport::readFile(model / "config.json"), "{\"a\":1}");
}

// Recognition goes by the receipt and by the name, type, link count and size of each file.
// Contents are not hashed again, so {"b":2}, with the same 7 bytes in length as {"a":1}, still
// counts as installed.
TEST(Package, TamperingMakesItNotInstalled) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& model)> tamper;
        bool installed;
    };
    std::vector<Case> cases = {
        {"hidden file", [](auto& m) { testsupport::writeFile(m / ".DS_Store", "x"); }, false},
        {"second hard link", [](auto& m) { ::link((m / "config.json").c_str(), (m / "../extra-link").c_str()); }, false},
        {"symlink", [](auto& m) {
             // Read through the link, the file still has the right size and bytes; only its type
             // gives it away.
             std::filesystem::rename(m / "config.json", m / "../config.json");
             std::filesystem::create_symlink(m / "../config.json", m / "config.json");
         }, false},
        {"one byte longer", [](auto& m) { testsupport::writeFile(m / "config.json", "{\"a\":1}x"); }, false},
        {"one byte shorter", [](auto& m) { testsupport::writeFile(m / "config.json", "{\"a\":1"); }, false},
        {"same size, other bytes", [](auto& m) { testsupport::writeFile(m / "config.json", "{\"b\":2}"); }, true},
        {"receipt without revision", [](auto& m) {
             testsupport::writeFile(m / "../installed.json", R"({"model":"embeddinggemma-2","artifacts":[]})");
         }, false},
        {"receipt with an extra key", [](auto& m) {
             // Keys that are not known are ignored, so a receipt with additional fields stays
             // valid.
             auto v = json::parse(testsupport::readFile(m / "../installed.json"));
             v["extra"] = true;
             testsupport::writeFile(m / "../installed.json", json::dump(v));
         }, true},
        {"receipt in another order", [](auto& m) {
             auto v = json::parse(testsupport::readFile(m / "../installed.json"));
             // The artifacts are compared as a sequence, so the same entries in another order do
             // not match the release.
             std::swap(v["artifacts"][0], v["artifacts"][1]);
             testsupport::writeFile(m / "../installed.json", json::dump(v));
         }, false},
    };
    for (const auto& c : cases) {
        // Each case damages a freshly installed package, so no change carries over into the next.
        Fixture f;
        auto model = f.install();
        c.tamper(model);
        EXPECT_EQ(f.package.installedModel().has_value(), c.installed) << c.name;
    }
}

TEST(Package, ChecksumMismatchChangesNothing) {
    Fixture f;
    auto source = f.source();
    // The length stays at 3000, so only the digest can reveal the difference.
    testsupport::writeFile(source / "model.safetensors", std::string(3000, 'x'));
    bool hooked = false;
    try {
        f.package.install(source, [&] { hooked = true; });
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::checksum);
    }
    EXPECT_FALSE(hooked);
    // The source is left where it was, and nothing of the failed install remains.
    EXPECT_EQ(f.entries(), std::vector<std::string>{"partial-r2"});
}

TEST(Package, StrayEntryInTheSourceIsAnArchiveError) {
    Fixture f;
    auto source = f.source();
    // Even an empty hidden file is refused. The downloader clears such strays out of its partial
    // folder beforehand, but the package does not do so itself.
    testsupport::writeFile(source / ".hidden", "");
    try {
        f.package.install(source, {});
        ADD_FAILURE();
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::archive);
    }
}

TEST(Package, FailedReceiptWritePutsTheFilesBack) {
    Fixture f;
    // A model name that cannot be encoded makes the receipt fail after the move.
    f.package.release.model = "bad\xff";
    auto source = f.source();
    // The type is left open because the exception comes from the encoding: the byte 0xff does not
    // occur in valid UTF-8.
    EXPECT_ANY_THROW(f.package.install(source, {}));
    // The files were already moved when the receipt failed. They are back under their old name, so
    // a new attempt need not download them again.
    EXPECT_EQ(f.entries(), std::vector<std::string>{"partial-r2"});
    EXPECT_EQ(testsupport::readFile(source / "config.json"), "{\"a\":1}");
}

TEST(Package, InstallingAgainReplacesTheWholeFolder) {
    Fixture f;
    auto model = f.install();
    // Lies beside the model folder, inside the revision folder, so it disappears only if the whole
    // revision folder is replaced and not just the model files.
    testsupport::writeFile(model / "../leftover", "old");
    auto again = f.package.install(f.source(), {});
    EXPECT_EQ(again, model);
    EXPECT_FALSE(present(model / "../leftover"));
    EXPECT_EQ(f.package.installedModel(), model);
    // The replaced version is not kept under another name either.
    EXPECT_EQ(f.entries(), std::vector<std::string>{"2-r2"});
}

TEST(Package, DigestAndEmptyInventory) {
    ScratchDir dir;
    // One full block and 17 bytes more, so the digest has to be carried over from the first read
    // into a short second one.
    const std::string bytes = testsupport::randomBytes(ModelPackage::kDigestBlock + 17, 5);
    testsupport::writeFile(dir / "f", bytes);
    EXPECT_EQ(ModelPackage::digest(dir / "f"), testsupport::sha256Hex(bytes));
    std::stop_source stop;
    // Requested before the call, so digest() has to look at the token itself and give up without a
    // result.
    stop.request_stop();
    EXPECT_THROW(ModelPackage::digest(dir / "f", stop.get_token()), OperationCancelled);
    std::filesystem::create_directory(dir / "empty");
    ModelPackage none{dir.path(), {}, EmbeddingModelRelease{}};
    // An empty folder gives an empty inventory and is not treated as an error.
    EXPECT_TRUE(none.inventory(dir / "empty").empty());
}

// The saved account: the vault on a real gnome-keyring (a private Secret
// Service per test process), the signed-out flag, the record checks and the
// generation rule of the persistence worker.
#include <gtest/gtest.h>

#include "AccountFixtures.h"
#include "murnvale/accountcore/AccountPersistence.h"
#include "murnvale/platformmac/KeychainInteraction.h"
#include "murnvale/platformmac/LibsecretStore.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"

namespace murnvale {
namespace {

using accounttest::tokens;
using accounttest::user;

// Waits on the calling thread for the worker's answer.
template <class T>
T await(const Deferred<T>& d) {
    while (!d.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // take() is called for void results too, because it rethrows the error of a failed job.
    // Without it a failed save or clear would look like a success, and errorOf() would have
    // nothing to catch.
    if constexpr (std::is_void_v<T>) d.take();
    else return d.take();
}

template <class T>
std::optional<AccountError::Case> errorOf(const Deferred<T>& d) {
    // An empty result means the job succeeded. Exceptions other than AccountError pass through and
    // fail the test instead of being mistaken for success.
    try {
        await(d);
    } catch (const AccountError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// The fields are fixed apart from the suffix, so two calls with the same suffix compare equal; the
// generation test relies on this when it reads an account back.
SavedAccount account(const std::string& suffix = "1") { return {tokens("s1", suffix), user("u1"), Date{100}, false}; }

// A store that passes everything to the real one but refuses deletions.
class RefusingDelete final : public SecretStore {
public:
    // Holds a reference, so the inner store must outlive this one.
    explicit RefusingDelete(SecretStore& inner) : inner_(inner) {}
    int find(std::string_view s, std::string_view a, std::vector<SecretItem>& items) override {
        return inner_.find(s, a, items);
    }
    int read(const SecretItem& item, Bytes& secret) override { return inner_.read(item, secret); }
    int add(std::string_view s, std::string_view a, std::string_view l, const Bytes& b, SecretItem* c) override {
        return inner_.add(s, a, l, b, c);
    }
    int update(const SecretItem& item, const Bytes& secret) override { return inner_.update(item, secret); }
    // Fails without calling the inner store, so the item really stays in the keyring and can be
    // counted afterwards.
    int remove(const SecretItem&) override { return SecretStatus::notAvailable; }

private:
    SecretStore& inner_;
};

// One keyring service is shared by the suite, while the settings folder and the store are new for
// each test. Items therefore outlive the test that wrote them, and SetUp has to delete them.
class KeyringVaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = new testing::SecretServiceSession(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // private keyring.
        ASSERT_FALSE(session_->address().empty()) << session_->error();
        folder = testing::makeTemporaryFolder("account-vault");
        // The settings file lies in a new folder, so the signed-out flag starts unset whatever the
        // test before did.
        defaults = std::make_unique<FileDefaults>(folder / "settings.json");
        store = std::make_unique<LibsecretStore>();
        std::vector<SecretItem> items;
        store->find(KeychainAccountVault::kService, KeychainAccountVault::kAccount, items);
        for (auto& item : items) store->remove(item);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Asks the store directly and not through the vault, so it also counts an item that the
    // signed-out flag hides. The lookup runs with interaction switched off and can't stop the test
    // at a prompt.
    std::size_t items() {
        std::vector<SecretItem> found;
        KeychainInteraction::perform(*store, false, [&] {
            store->find(KeychainAccountVault::kService, KeychainAccountVault::kAccount, found);
        });
        return found.size();
    }
    // A flag that was never written counts as not signed out.
    bool signedOut() { return defaults->boolean(KeychainAccountVault::kDefaultSignedOutKey).value_or(false); }

    static testing::SecretServiceSession* session_;
    std::filesystem::path folder;
    std::unique_ptr<FileDefaults> defaults;
    std::unique_ptr<LibsecretStore> store;
};
testing::SecretServiceSession* KeyringVaultTest::session_ = nullptr;

TEST_F(KeyringVaultTest, RoundTripClearAndWriteAgain) {
    KeychainAccountVault vault(*store, *defaults);
    EXPECT_FALSE(vault.read(false));
    // The length is given because the text has a zero byte in the middle: 7 bytes of JSON, the
    // zero and 6 more make 14. Without it the string would end after 7, and the test would not
    // show that binary data survives.
    Bytes bytes(std::string("{\"a\":1}\0binary", 14));
    vault.write(bytes);
    EXPECT_EQ(vault.read(false), bytes);
    vault.write(Bytes("second"));
    EXPECT_EQ(vault.read(false), Bytes("second"));
    // The second write replaced the first item; adding another would give two here.
    EXPECT_EQ(items(), 1u);
    EXPECT_FALSE(signedOut());

    vault.clear();
    EXPECT_TRUE(signedOut());
    EXPECT_EQ(items(), 0u);
    // Even with interaction allowed the answer is empty, as the vault is signed out.
    EXPECT_FALSE(vault.read(true));
    vault.clear();  // nothing to delete is still success

    vault.write(Bytes("third"));
    // Writing has to take the flag back, or the next read would go on hiding the new item.
    EXPECT_FALSE(signedOut());
    EXPECT_EQ(vault.read(false), Bytes("third"));
}

TEST_F(KeyringVaultTest, FailedDeletionStillSignsOut) {
    RefusingDelete refusing(*store);
    KeychainAccountVault vault(refusing, *defaults);
    vault.write(Bytes("kept"));
    try {
        // The clear has two effects, the flag and the deletion. The failed deletion is reported as
        // a storage error, but the flag must be set all the same, so that the user stays signed
        // out.
        vault.clear();
        ADD_FAILURE() << "a refused deletion passed";
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::storage);
    }
    EXPECT_TRUE(signedOut());
    EXPECT_EQ(items(), 1u);
    EXPECT_FALSE(vault.read(false));  // the flag hides the item that stayed
}

TEST_F(KeyringVaultTest, LockedKeyringWithoutInteraction) {
    KeychainAccountVault vault(*store, *defaults);
    vault.write(Bytes("secret"));
    // Fatal, because with an unlocked keyring the checks below would say nothing.
    ASSERT_EQ(store->lockDefaultCollection(), SecretStatus::ok);
    try {
        // A locked item must raise an error. An empty result would tell the caller that no account
        // is stored, although one is.
        vault.read(false);
        ADD_FAILURE() << "a locked item read as absent or present";
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::storage);
    }
    EXPECT_THROW(vault.write(Bytes("other")), AccountError);
    // Both calls before this ended in an exception, so the failure path has to restore the switch
    // as well; otherwise later lookups would stay without prompts.
    EXPECT_TRUE(store->interactionAllowed());  // the switch is put back
}

TEST(AccountVault, SignedOutFlagKeepsTheStoreUntouched) {
    MemorySecretStore store;
    auto folder = testing::makeTemporaryFolder("account-flag");
    FileDefaults defaults(folder / "settings.json");
    // The item is put straight into the store, which is then locked, so touching it could need a
    // prompt. The read allows prompts and yet causes none: the flag is looked at first and ends
    // the read.
    store.insert(KeychainAccountVault::kService, KeychainAccountVault::kAccount, Bytes("stored"));
    store.setLocked(true);
    defaults.setValue(KeychainAccountVault::kDefaultSignedOutKey, true);
    KeychainAccountVault vault(store, defaults);
    EXPECT_FALSE(vault.read(true));
    EXPECT_EQ(store.prompts(), 0);
    store.setAvailable(false);
    EXPECT_THROW(vault.write(Bytes("x")), AccountError);
    // A failed write must leave the flag set. If it were taken back before the store accepted the
    // data, the old item would become visible again.
    EXPECT_TRUE(defaults.boolean(KeychainAccountVault::kDefaultSignedOutKey).value_or(false));
    std::filesystem::remove_all(folder);
}

// A vault of bytes in memory, for the persistence rules.
class BytesVault final : public AccountVault {
public:
    // Ignores whether interaction is allowed, since nothing here can be locked.
    std::optional<Bytes> read(bool) override { return bytes; }
    void write(const Bytes& b) override {
        bytes = b;
        ++writes;
    }
    void clear() override {
        bytes.reset();
        ++clears;
    }
    std::optional<Bytes> bytes;
    // The counters show whether a refused call was stopped before it reached the vault.
    int writes = 0;
    int clears = 0;
};

TEST(AccountPersistence, Generations) {
    auto vault = std::make_shared<BytesVault>();
    AccountPersistence p(vault);
    await(p.activate(5));
    // The generation must match exactly: with 5 active, both 4 and 6 are refused.
    EXPECT_EQ(errorOf(p.read(4, false)), AccountError::superseded);
    EXPECT_EQ(errorOf(p.save(account(), 6)), AccountError::superseded);
    // Activating an older generation is no error but has no effect, so the number does not go back
    // from 5 to 3.
    await(p.activate(3));
    EXPECT_EQ(p.generation(), 5);
    await(p.save(account(), 5));
    EXPECT_EQ(await(p.read(5, false)), account());

    // A clear brings its own generation and makes it current, so no separate activate is needed.
    // Saves made for 5 are stale from then on.
    await(p.clear(7));
    EXPECT_EQ(p.generation(), 7);
    EXPECT_EQ(vault->clears, 1);
    EXPECT_EQ(errorOf(p.save(account(), 5)), AccountError::superseded);
    EXPECT_EQ(errorOf(p.clear(4)), AccountError::superseded);
    // The counts are unchanged, so the refused save and the refused clear did not touch the vault.
    EXPECT_EQ(vault->clears, 1);
    EXPECT_EQ(vault->writes, 1);

    // The check runs when the call's turn comes: a save queued before a newer clear is kept, one after is refused.
    auto early = p.save(account("2"), 7);
    auto clear = p.clear(8);
    auto late = p.save(account("3"), 7);
    EXPECT_EQ(errorOf(early), std::nullopt);
    EXPECT_EQ(errorOf(clear), std::nullopt);
    EXPECT_EQ(errorOf(late), AccountError::superseded);
    // The early save matched generation 7 and was written, then the clear moved to 8 and removed
    // it. The late save still carried 7, so nothing was put back.
    EXPECT_FALSE(vault->bytes);
}

TEST(AccountPersistence, StoredRecordsThatAreRefused) {
    auto good = json::toValue(account());
    // Changes a copy and returns it as text, so each row differs from a valid stored account in
    // one place.
    auto with = [&](std::function<void(json::Value&)> change) {
        auto v = good;
        change(v);
        return v.dump();
    };
    struct Case {
        const char* what;
        std::string bytes;
        AccountError::Case expected;
    };
    // The session mode decides between the two errors. If tokens is an object but its mode is
    // missing, not a string or a different one, the record needs migration; if there is no tokens
    // object to look into, it is a storage error. The last row decodes but breaks a token rule,
    // and that too is reported as storage and not as invalidResponse.
    const Case cases[] = {
        {"no session_mode", with([](json::Value& v) { v["tokens"].erase("session_mode"); }),
         AccountError::migrationRequired},
        {"numeric session_mode", with([](json::Value& v) { v["tokens"]["session_mode"] = 1; }),
         AccountError::migrationRequired},
        {"other session_mode", with([](json::Value& v) { v["tokens"]["session_mode"] = "legacy"; }),
         AccountError::migrationRequired},
        {"no tokens", with([](json::Value& v) { v.erase("tokens"); }), AccountError::storage},
        {"tokens not an object", with([](json::Value& v) { v["tokens"] = "x"; }), AccountError::storage},
        {"not JSON", "not json", AccountError::storage},
        {"not an object", "[1]", AccountError::storage},
        {"no user", with([](json::Value& v) { v.erase("user"); }), AccountError::storage},
        {"tokens that do not validate", with([](json::Value& v) { v["tokens"]["expires_in"] = 0; }),
         AccountError::storage},
    };
    for (const auto& c : cases) {
        auto vault = std::make_shared<BytesVault>();
        vault->bytes = Bytes(c.bytes);
        AccountPersistence p(vault);
        // A new persistence starts at generation 0, so this read is accepted without an activate.
        EXPECT_EQ(errorOf(p.read(0, false)), c.expected) << c.what;
        // A refused record is left in the vault; reading does not delete what it can't use.
        EXPECT_TRUE(vault->bytes) << c.what;
    }
}

}  // namespace
}  // namespace murnvale

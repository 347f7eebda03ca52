// The index key and the credential vault on a real Secret Service: a private
// gnome-keyring under dbus-run-session, started by the fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/KeychainInteraction.h"
#include "murnvale/platformmac/LibsecretStore.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using testing::messageOf;

const std::string kAccount = "3f1c9a0d5e7b2468ace13579bdf02468ace13579bdf02468ace13579bdf02468";

using testing::readMessage;

// The suite shares one session, while each case gets a LibsecretStore of its own, built in SetUp
// once the session is known to have an address.
class SecretServiceTest : public ::testing::Test {
protected:
    // ctest runs each case in a process of its own, with a fresh session.
    // Run as one binary, the cases share it: the locking case comes last.
    static void SetUpTestSuite() {
        // The cases compare whole message texts, so the language is fixed before the first message
        // is looked up.
        testing::useSimplifiedChinese();
        session_ = new testing::SecretServiceSession();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the body of the case, so no case goes on
        // to use a store that was never built.
        ASSERT_FALSE(session_->address().empty()) << session_->error();
        store = std::make_unique<LibsecretStore>();
        // Each case starts without items of ours.
        for (const char* service : {SecureKey::kService, WorkCredentialVault::kService})
            for (const char* account : {kAccount.c_str(), "conn-1"}) {
                // The pairs include conn-1 under the index-key service because the vault case
                // leaves such an item behind. A search may return several equal items, so each is
                // removed on its own.
                std::vector<SecretItem> items;
                ASSERT_EQ(store->find(service, account, items), SecretStatus::ok);
                for (auto& item : items) store->remove(item);
            }
    }
    // A raw search that never unlocks.
    std::size_t count(const char* service, const std::string& account) {
        std::vector<SecretItem> items;
        // Interaction is off only for the length of this call. The search must answer ok even on a
        // locked collection: the locking case counts its one item that way.
        KeychainInteraction::perform(*store, false,
                                     [&] { EXPECT_EQ(store->find(service, account, items), SecretStatus::ok); });
        return items.size();
    }

    static testing::SecretServiceSession* session_;
    std::unique_ptr<LibsecretStore> store;
};
testing::SecretServiceSession* SecretServiceTest::session_ = nullptr;

TEST_F(SecretServiceTest, KeyBytesRoundTripWithNulBytes) {
    Bytes key(32, 0);
    // Sets key[0] = 1, key[3] = 4 and so on up to key[30] = 31, leaving zeros between them. A key
    // handled as a C string would be cut after its first byte.
    for (std::size_t i = 0; i < key.size(); i += 3) key[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(store->add(SecureKey::kService, kAccount, "test", key, nullptr), SecretStatus::ok);
    SecureKey::provision(kAccount, "/usr/lib/murnvale/MurnvaleAgent", *store);
    // The two flags are create and allow interaction, in that order. With both off, load can only
    // read, so equal bytes show that provision left the stored key alone.
    EXPECT_EQ(SecureKey::load(kAccount, false, false, *store), key);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);

    SecureKey::remove(kAccount, *store);
    SecureKey::provision(kAccount, "/usr/lib/murnvale/MurnvaleAgent", *store);
    // The first provision after the removal makes the item and this one must find it; a second add
    // would raise the count to 2.
    SecureKey::provision(kAccount, "/usr/lib/murnvale/MurnvaleAgent", *store);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);
    EXPECT_EQ(SecureKey::load(kAccount, false, false, *store).size(), 32u);
}

TEST_F(SecretServiceTest, LoadCreatesOnlyWhenAskedAndOnce) {
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, false, false, *store); }), readMessage(-25300));
    Bytes first = SecureKey::load(kAccount, true, false, *store);
    // With create on, load still looks for an item first. A newly made key would differ from the
    // first one, so equal bytes mean this call read the stored key.
    Bytes second = SecureKey::load(kAccount, true, false, *store);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);
}

TEST_F(SecretServiceTest, ProvisionKeepsAnExistingItemOfAnyLength) {
    // 16 bytes instead of the 32 of a generated key. An existing item counts whatever its length:
    // provision does not replace it, and load returns it as it is even with create on.
    Bytes shortKey(16, 0xab);
    ASSERT_EQ(store->add(SecureKey::kService, kAccount, "test", shortKey, nullptr), SecretStatus::ok);
    SecureKey::provision(kAccount, "/usr/lib/murnvale/MurnvaleAgent", *store);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);
    EXPECT_EQ(SecureKey::load(kAccount, true, false, *store), shortKey);
}

TEST_F(SecretServiceTest, RemoveOfAMissingItemSucceeds) {
    EXPECT_NO_THROW(SecureKey::remove(kAccount, *store));
    // Gives remove a real item to delete, since the call above would also pass if remove did
    // nothing.
    SecureKey::provision(kAccount, "", *store);
    SecureKey::remove(kAccount, *store);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 0u);
}

TEST_F(SecretServiceTest, VaultSavesLoadsAndRemoves) {
    EXPECT_EQ(WorkCredentialVault::load("conn-1", *store), std::nullopt);
    EXPECT_NO_THROW(WorkCredentialVault::remove("conn-1", *store));

    // The explicit length 15 covers 13 characters of JSON, a NUL and an x, so the value does not
    // end at the NUL. The next save is shorter and must replace it whole, in the same item.
    WorkCredentialVault::save(Bytes(std::string("{\"token\":\"a\"}\0x", 15)), "conn-1", *store);
    WorkCredentialVault::save(Bytes("{\"token\":\"b\"}"), "conn-1", *store);
    EXPECT_EQ(count(WorkCredentialVault::kService, "conn-1"), 1u);
    EXPECT_EQ(WorkCredentialVault::load("conn-1", *store), Bytes("{\"token\":\"b\"}"));

    // An empty credential is still an item: it loads as empty Bytes, while nullopt is kept for an
    // account with no item.
    WorkCredentialVault::save(Bytes(), "conn-1", *store);
    EXPECT_EQ(WorkCredentialVault::load("conn-1", *store), Bytes());

    // An index-key item whose account is the same text is another service's.
    ASSERT_EQ(store->add(SecureKey::kService, "conn-1", "test", Bytes(32, 3), nullptr), SecretStatus::ok);
    WorkCredentialVault::remove("conn-1", *store);
    EXPECT_EQ(WorkCredentialVault::load("conn-1", *store), std::nullopt);
    EXPECT_EQ(count(SecureKey::kService, "conn-1"), 1u);
}

TEST_F(SecretServiceTest, LockedCollectionWithoutInteractionCreatesNothing) {
    Bytes key(32, 0x11);
    ASSERT_EQ(store->add(SecureKey::kService, kAccount, "test", key, nullptr), SecretStatus::ok);
    // Locking comes after the add, because a locked collection refuses new items. Nothing in this
    // case unlocks it again.
    ASSERT_EQ(store->lockDefaultCollection(), SecretStatus::ok);
    // A key that cannot be read is not a missing key. With create on, load must fail just the
    // same, or a fresh key would take the place of the one that is locked away.
    for (bool create : {false, true})
        EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, create, false, *store); }), testing::kLockedKeyring);
    // provision succeeds here because the search sees the item without unlocking it, which is
    // enough to know that nothing has to be added.
    EXPECT_NO_THROW(
        KeychainInteraction::perform(*store, false, [&] { SecureKey::provision(kAccount, "", *store); }));
    // A new account in the locked collection: the add is refused, not made elsewhere.
    EXPECT_EQ(messageOf([&] {
                  KeychainInteraction::perform(*store, false, [&] { SecureKey::provision("other", "", *store); });
              }),
              testing::kLockedKeyring);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);
    EXPECT_EQ(count(SecureKey::kService, "other"), 0u);
    // Allowed, the unlock prompt is asked for; the session has no display, so it is dismissed.
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, true, true, *store); }), testing::kUnlockDismissed);
    EXPECT_EQ(count(SecureKey::kService, kAccount), 1u);
    // The calls above changed the flag only while they ran, even those that ended in an exception.
    EXPECT_TRUE(store->interactionAllowed());
}

TEST(SecretServiceUnavailableTest, EveryOperationFailsAndNothingIsWritten) {
    testing::useSimplifiedChinese();
    auto root = testing::makeTemporaryFolder("murnvale-nobus");
    ASSERT_FALSE(root.empty());
    const char* oldHome = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned. Afterwards oldHome is
    // only tested for null, to tell an unset HOME from an empty one.
    std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus-here").string()).c_str(), 1);
    {
        // Built after the environment is changed, and destroyed at the end of this block, so the
        // folder is examined only when the store is gone.
        LibsecretStore store;
        EXPECT_EQ(messageOf([&] { SecureKey::provision(kAccount, "", store); }), testing::kNoSecretService);
        EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, true, false, store); }), testing::kNoSecretService);
        EXPECT_THROW(WorkCredentialVault::save(Bytes("t"), "conn-1", store), CredentialVaultError);
        // An unreachable service must throw here; nullopt would claim that no credential was ever
        // saved.
        EXPECT_THROW(WorkCredentialVault::load("conn-1", store), CredentialVaultError);
        EXPECT_THROW(WorkCredentialVault::remove("conn-1", store), CredentialVaultError);
    }
    // HOME points at this folder, so a key or credential written to a file below the home
    // directory would show up here.
    EXPECT_TRUE(std::filesystem::is_empty(root));
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace murnvale

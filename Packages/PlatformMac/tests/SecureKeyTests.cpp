// The index key and the credential vault over the in-memory store: the
// interaction setting, a locked or dismissed keyring that must never yield a
// fresh key, and equal items added by a concurrent writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/KeychainInteraction.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using testing::messageOf;

const std::string kAccount(64, 'a');

using testing::kLockedKeyring;
using testing::kNoSecretService;
using testing::kUnlockDismissed;
using testing::readMessage;

// googletest builds a new fixture object for each case, so store starts empty every time and needs
// no clearing.
class SecureKeyMemoryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useSimplifiedChinese(); }
    MemorySecretStore store;
};

TEST_F(SecureKeyMemoryTest, PerformRestoresTheFlagOnEveryPath) {
    // Starts from the opposite of what perform is asked for, so a perform that never touched the
    // flag, or never put it back, would be noticed.
    store.setInteractionAllowed(false);
    // A type known only to this case: catching it shows that perform lets the exception of the
    // work through unchanged.
    struct Boom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(KeychainInteraction::perform(store, true,
                                              [&]() -> int {
                                                  EXPECT_TRUE(store.interactionAllowed());
                                                  throw Boom("work failed");
                                              }),
                 Boom);
    EXPECT_FALSE(store.interactionAllowed());

    // Nested on one thread: the inner call sees its own value, the outer gets its back.
    int result = KeychainInteraction::perform(store, true, [&] {
        KeychainInteraction::perform(store, false, [&] { EXPECT_FALSE(store.interactionAllowed()); });
        EXPECT_TRUE(store.interactionAllowed());
        // The inner work returns nothing and this one a number, so perform has to serve both and
        // hand the result back.
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(store.interactionAllowed());
}

TEST_F(SecureKeyMemoryTest, ThreadsMixingLoadAndPerformLeaveTheFlagAsFound) {
    // The key must exist before the threads start. They load with create off, and an exception
    // leaving a thread function would end the whole process through std::terminate.
    SecureKey::provision(kAccount, "/usr/lib/murnvale/MurnvaleAgent", store);
    std::atomic<int> wrongFlag{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so each thread draws the same sequence of flags on
            // every run; only the interleaving varies.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 100; ++i) {
                bool allow = random() & 1;
                if (i % 2) {
                    SecureKey::load(kAccount, false, allow, store);
                } else {
                    KeychainInteraction::perform(store, allow, [&] {
                        // The six threads share one store, so a mismatch means that another
                        // thread's setting reached this call while its work was running.
                        // Mismatches are counted atomically and judged once, after the joins.
                        if (store.interactionAllowed() != allow) ++wrongFlag;
                    });
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongFlag.load(), 0);
    EXPECT_TRUE(store.interactionAllowed());
}

TEST_F(SecureKeyMemoryTest, LockedKeyringNeverGivesAFreshKey) {
    store.insert(SecureKey::kService, kAccount, Bytes(32, 7));
    store.setLocked(true);
    for (bool create : {false, true})
        EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, create, false, store); }), kLockedKeyring);
    // provision only needs to know that an item exists, and the locked store still tells that, so
    // it returns without an error and without adding a second item.
    KeychainInteraction::perform(store, false, [&] { SecureKey::provision(kAccount, "", store); });
    EXPECT_EQ(store.count(), 1u);
    // So far each call ran with interaction off, so none of them may have asked for the unlock.
    EXPECT_EQ(store.prompts(), 0);

    // Allowed: the unlock prompt; dismissed, the read fails with its status and nothing is made.
    store.setUnlockAccepted(false);
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, true, true, store); }), kUnlockDismissed);
    EXPECT_EQ(store.count(), 1u);
    store.setUnlockAccepted(true);
    // Once the prompt is accepted, the original bytes come back, which shows that the failed loads
    // with create on replaced nothing.
    EXPECT_EQ(SecureKey::load(kAccount, true, true, store), Bytes(32, 7));
}

TEST_F(SecureKeyMemoryTest, LockedEmptyKeyringAddsNothing) {
    // Unlike the case above, there is no item to find. provision must therefore report the lock
    // instead of returning as if a key were in place.
    store.setLocked(true);
    EXPECT_EQ(messageOf([&] {
                  KeychainInteraction::perform(store, false, [&] { SecureKey::provision(kAccount, "", store); });
              }),
              kLockedKeyring);
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, true, false, store); }), kLockedKeyring);
    EXPECT_EQ(store.count(), 0u);
}

TEST_F(SecureKeyMemoryTest, UnavailableStoreFailsEachOperationWithItsMessage) {
    store.setAvailable(false);
    EXPECT_EQ(messageOf([&] { SecureKey::provision(kAccount, "", store); }), kNoSecretService);
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, true, false, store); }), kNoSecretService);
    // remove words its failure itself and puts the status into the text, unlike provision and load
    // above. A store that cannot be reached is an error here, whereas a missing item is not.
    EXPECT_EQ(messageOf([&] { SecureKey::remove(kAccount, store); }), "删除密钥失败（-25291）");
}

// Each keyring state is told in the person's language with what to do on this
// desktop; no status number and no word of a signed build. Only an absence
// that nothing explains keeps the status in its text.
TEST_F(SecureKeyMemoryTest, EachKeyringStateSaysWhatToDoHere) {
    EXPECT_EQ(messageOf([&] { SecureKey::load(kAccount, false, false, store); }), readMessage(-25300));

    struct Case {
        const char* what;
        // Applied after the key is inserted, so a row fails because of the state it sets and not
        // because the key is absent.
        std::function<void(MemorySecretStore&)> setUp;
        bool allowInteraction;
        // A fragment that the English text must contain, not the whole text.
        const char* english;
    };
    const Case cases[] = {
        {"locked", [](MemorySecretStore& s) { s.setLocked(true); }, false, "keyring is locked"},
        {"no Secret Service", [](MemorySecretStore& s) { s.setAvailable(false); }, false, "gnome-keyring"},
        {"unlock dismissed", [](MemorySecretStore& s) { s.setLocked(true), s.setUnlockAccepted(false); }, true,
         "unlock"},
    };
    // Read in English: the system language follows the environment on every lookup.
    ::setenv("LANGUAGE", "en", 1);
    for (const Case& c : cases) {
        // A new store for each row, as a state such as locked would otherwise carry over into the
        // next one.
        MemorySecretStore fresh;
        fresh.insert(SecureKey::kService, kAccount, Bytes(32, 1));
        c.setUp(fresh);
        // Stays empty if load does not throw; the search for the fragment then fails and the row
        // is reported.
        std::string shown;
        try {
            SecureKey::load(kAccount, false, c.allowInteraction, fresh);
        } catch (const MurnvaleError& e) {
            shown = e.description();
        }
        EXPECT_NE(shown.find(c.english), std::string::npos) << c.what << ": " << shown;
        // The fragment -25 catches statuses such as -25300 and -25291 without listing them.
        for (const char* foreign : {"signature", "keychain", "-25", "-128"})
            EXPECT_EQ(shown.find(foreign), std::string::npos) << c.what << ": " << shown;
    }
    // The environment belongs to the process, so the language is put back for later cases that
    // compare Chinese texts.
    testing::useSimplifiedChinese();
}

// A writer that adds its own item just before ours lands, as a second
// process running the same start would.
class RacingStore final : public SecretStore {
public:
    explicit RacingStore(MemorySecretStore& inner) : inner_(inner) {}
    int find(std::string_view s, std::string_view a, std::vector<SecretItem>& items) override {
        return inner_.find(s, a, items);
    }
    int read(const SecretItem& i, Bytes& b) override { return inner_.read(i, b); }
    int add(std::string_view s, std::string_view a, std::string_view l, const Bytes& b, SecretItem* c) override {
        // This falls between the caller's search, which found nothing, and the caller's own add.
        // When add returns, the inner store holds two equal items, and the one filled with 0x5a is
        // the older.
        inner_.insert(s, a, Bytes(32, 0x5a));
        return inner_.add(s, a, l, b, c);
    }
    int update(const SecretItem& i, const Bytes& b) override { return inner_.update(i, b); }
    int remove(const SecretItem& i) override { return inner_.remove(i); }

private:
    // Not owned: the inner store must outlive this wrapper. The tests look into it directly to see
    // what was left behind.
    MemorySecretStore& inner_;
};

TEST_F(SecureKeyMemoryTest, ConcurrentAddKeepsTheOlderItem) {
    RacingStore racing(store);
    // load finds nothing, makes a key and adds it behind the rival's. It must then return the
    // older bytes and leave only that item, so that two processes starting together agree on one
    // key.
    EXPECT_EQ(SecureKey::load(kAccount, true, false, racing), Bytes(32, 0x5a));
    EXPECT_EQ(store.secrets(SecureKey::kService, kAccount), std::vector<Bytes>{Bytes(32, 0x5a)});

    MemorySecretStore other;
    RacingStore racingProvision(other);
    // provision returns no key, so the content of the store is the only evidence that it gave way
    // to the older item.
    SecureKey::provision(kAccount, "", racingProvision);
    EXPECT_EQ(other.secrets(SecureKey::kService, kAccount), std::vector<Bytes>{Bytes(32, 0x5a)});
}

TEST_F(SecureKeyMemoryTest, EqualItemsReadTheOldestAndAreAllRemoved) {
    store.insert(SecureKey::kService, kAccount, Bytes(32, 1));
    store.insert(SecureKey::kService, kAccount, Bytes(32, 2));
    // Of two equal items the one inserted first is read, so repeated loads agree on the key. The
    // removal below must take both, or the second would come to light as the key.
    EXPECT_EQ(SecureKey::load(kAccount, false, false, store), Bytes(32, 1));
    SecureKey::remove(kAccount, store);
    EXPECT_EQ(store.count(), 0u);

    store.insert(WorkCredentialVault::kService, "c1", Bytes("old"));
    store.insert(WorkCredentialVault::kService, "c1", Bytes("older"));
    WorkCredentialVault::save(Bytes("new"), "c1", store);
    // save writes the new value into both equal items instead of only one, so whichever of them a
    // later load picks, the old value cannot return.
    EXPECT_EQ(store.secrets(WorkCredentialVault::kService, "c1"), (std::vector<Bytes>{Bytes("new"), Bytes("new")}));
    WorkCredentialVault::remove("c1", store);
    EXPECT_EQ(store.count(), 0u);
}

TEST_F(SecureKeyMemoryTest, VaultFailureCarriesDomainCodeAndText) {
    store.setAvailable(false);
    // Each round runs one operation: 0 saves, 1 loads, 2 removes. ADD_FAILURE is reached only when
    // that operation returns instead of throwing.
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0) WorkCredentialVault::save(Bytes("x"), "c1", store);
            if (op == 1) WorkCredentialVault::load("c1", store);
            if (op == 2) WorkCredentialVault::remove("c1", store);
            ADD_FAILURE() << "operation " << op << " did not fail";
        } catch (const CredentialVaultError& e) {
            EXPECT_EQ(e.domain(), "local.murnvale.workplace.credentials.v1");
            // The three operations share one domain, code and text, so a caller cannot tell from
            // the error which of them failed.
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.description(), "无法访问云端连接凭据，请确认系统密钥环正在运行并已解锁");
        }
    }
}

}  // namespace
}  // namespace murnvale

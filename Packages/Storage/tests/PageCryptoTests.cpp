// The index's own page functions must give the library's bytes: a file written
// before them, or by any other SQLCipher, has to stay readable, and one
// written with them readable elsewhere.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PageCrypto.h"
#include "TestSupport.h"
#include "murnvale/sharedprotocol/testing/Process.h"

namespace murnvale::storage::testing {
namespace {

using Buffer = std::vector<unsigned char>;
using detail::PageFunctions;
using murnvale::testing::ProcessResult;
using murnvale::testing::runProcess;

// Takes one draw for each byte and keeps its low 8 bits, so the same seed gives the same buffers
// on every run.
Buffer randomBytes(std::mt19937& rng, std::size_t n) {
    Buffer out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Key and input are copies, so a call that wrote to them could not disturb the next one. The
// output has room for the longest digest, 64 bytes. A shorter one leaves zeros behind it: after
// SHA-1's 20 bytes the other 44 are compared too, and a write past the digest would show.
Buffer mac(const PageFunctions& f, int algorithm, Buffer key, Buffer in, Buffer* in2) {
    Buffer out(64, 0);
    EXPECT_EQ(f.hmac(nullptr, algorithm, key.data(), int(key.size()), in.data(), int(in.size()),
                     in2 ? in2->data() : nullptr, in2 ? int(in2->size()) : 0, out.data()),
              SQLITE_OK);
    return out;
}

// Mode 1 encrypts and 0 decrypts. The output is exactly as long as the input because no padding is
// added, so the input must be a multiple of 16 bytes, as the 1024 and 4096 used here are.
Buffer cipher(const PageFunctions& f, int mode, Buffer key, Buffer iv, Buffer in) {
    Buffer out(in.size(), 0);
    EXPECT_EQ(f.cipher(nullptr, mode, key.data(), int(key.size()), iv.data(), in.data(), int(in.size()), out.data()),
              SQLITE_OK);
    return out;
}

TEST(PageCrypto, GivesTheLibrarysBytesWhateverCameBefore) {
    const PageFunctions* library = detail::libraryPageFunctions();
    // Stops here on null, since every comparison below calls through this pointer.
    ASSERT_NE(library, nullptr) << "the library's provider layout is not the known one";
    const PageFunctions& own = detail::ownPageFunctions();
    std::mt19937 rng(7);
    // The third key is 16 bytes long, so that the MAC also meets a change of key length.
    const Buffer keys[] = {randomBytes(rng, 32), randomBytes(rng, 32), randomBytes(rng, 16)};
    // Each step changes what the thread's contexts were last set up with: key, algorithm, mode.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const Buffer& key = keys[round % 3];
        // Rounds 0 to 3 give 2, 1, 0 and 0. Without the special case for every fourth round, the
        // first key would always go with algorithm 2; round 3 pairs it with 0, and so keeps the
        // algorithm of round 2 while the key changes.
        const int algorithm = round % 4 == 3 ? 0 : 2 - round % 3;  // SHA-512, -256, -1
        Buffer page = randomBytes(rng, round % 2 ? 4096 : 1024);
        Buffer pageNumber = randomBytes(rng, 4);
        EXPECT_EQ(mac(own, algorithm, key, page, &pageNumber), mac(*library, algorithm, key, page, &pageNumber));
        // The same key and algorithm again at once, without the page number: nothing of the
        // message before may leak into this one.
        EXPECT_EQ(mac(own, algorithm, key, page, nullptr), mac(*library, algorithm, key, page, nullptr));

        // The 16-byte key is too short for AES-256, so rounds 2, 5, 8 and 11 take the first key
        // instead.
        const Buffer aesKey = round % 3 == 2 ? keys[0] : key;
        const Buffer iv = randomBytes(rng, 16);
        // The library's result is the reference. Own encryption must equal it, own decryption must
        // undo it, and the library must undo what the own functions wrote.
        const Buffer sealed = cipher(*library, 1, aesKey, iv, page);
        EXPECT_EQ(cipher(own, 1, aesKey, iv, page), sealed);
        EXPECT_EQ(cipher(own, 0, aesKey, iv, sealed), page);
        EXPECT_EQ(cipher(*library, 0, aesKey, iv, cipher(own, 1, aesKey, iv, page)), page);
    }
}

TEST(PageCrypto, AMacOfAnUnknownAlgorithmFails) {
    Buffer key(32, 1), in(64, 2), out(64, 0);
    // Algorithm 9 is none of the 0, 1 and 2 used above. It must come back as an error, since a
    // silent success would leave a MAC that was never computed.
    EXPECT_NE(detail::ownPageFunctions().hmac(nullptr, 9, key.data(), 32, in.data(), 64, nullptr, 0, out.data()),
              SQLITE_OK);
}

TEST(PageCrypto, PageIvsAreNeverHandedOutTwiceNotEvenToAForkedChild) {
    const auto random = detail::ownPageFunctions().random;
    auto draw = [&] {
        Buffer iv(80, 0);  // a page's reserved bytes, as the library asks for them
        EXPECT_EQ(random(nullptr, iv.data(), int(iv.size())), SQLITE_OK);
        return iv;
    };
    // Holds each 80-byte draw whole; a failed insert means the same bytes came before, on this
    // thread or another.
    std::set<Buffer> seen;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Drawn before the lock is taken, so the threads really do draw at the same time
                // and only the inserts wait.
                Buffer iv = draw();
                std::lock_guard guard(lock);
                EXPECT_TRUE(seen.insert(std::move(iv)).second) << "an IV came twice";
            }
        });
    for (auto& thread : threads) thread.join();

    draw();  // the pool of this thread now holds bytes a child would share
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child makes one draw, sends it and leaves through _exit, so it runs none of the test
        // program's own exit work. The parent does the comparing, because a failed expectation in
        // the child would not reach the report.
        const Buffer iv = draw();
        ::_exit(::write(pipe[1], iv.data(), iv.size()) == ssize_t(iv.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    const Buffer mine = draw();
    Buffer theirs(80, 0);
    // The parent has closed its write end, so a child that ends without writing gives end of file
    // and a failed expectation here, not an endless wait.
    EXPECT_EQ(::read(pipe[0], theirs.data(), theirs.size()), ssize_t(theirs.size()));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Both are the first draw after the fork, where a pool copied into the child would give the
    // same bytes twice.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(seen.count(theirs), 0u);
}

Buffer derived(detail::PageKeyDerivation kdf, int algorithm, Buffer pass, Buffer salt, int iterations) {
    Buffer key(32, 0);
    EXPECT_EQ(kdf(nullptr, algorithm, pass.data(), int(pass.size()), salt.data(), int(salt.size()), iterations, 32,
                  key.data()),
              SQLITE_OK);
    return key;
}

TEST(PageCrypto, AnOpenIndexDerivesEachKeyOnce) {
    const auto own = detail::ownPageKeyDerivation();
    const auto library = detail::libraryPageKeyDerivation();
    ASSERT_NE(library, nullptr);
    const Buffer pass(32, 'p'), other(32, 'q'), salt(16, 's'), otherSalt(16, 't');
    // Pass and salt are references to the buffers above, which outlive the cases.
    struct Case {
        const char* what;
        int algorithm;
        const Buffer& pass;
        const Buffer& salt;
        int iterations;
        unsigned long derivations;  // slow ones by the library, with the keys kept
    };
    // The order matters, as the rows share the kept keys: the second costs nothing only because
    // the first ran. The next four each change one input, so a lookup that ignored that input
    // would show 0 derivations and a wrong key. The last is new as well but has only 2 iterations,
    // and is not counted.
    const Case cases[] = {
        {"first", 2, pass, salt, 4000, 1},
        {"again", 2, pass, salt, 4000, 0},
        {"another passphrase", 2, other, salt, 4000, 1},
        {"another salt", 2, pass, otherSalt, 4000, 1},
        {"other iterations", 2, pass, salt, 3000, 1},
        {"another digest", 1, pass, salt, 4000, 1},
        {"a cheap one, as for the MAC key", 2, pass, salt, 2, 0},
    };
    {
        // Lives as long as the loop; the keys kept for it go when the block ends.
        KeptPageKeys kept;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const unsigned long before = detail::pageKeyDerivations();
            // Only the own function moves the counter. If the direct call to the library did too,
            // the first row would show 2.
            EXPECT_EQ(derived(own, c.algorithm, c.pass, c.salt, c.iterations),
                      derived(library, c.algorithm, c.pass, c.salt, c.iterations));
            EXPECT_EQ(detail::pageKeyDerivations() - before, c.derivations);
        }
    }
    // With no index open nothing is kept: the key is derived again.
    const unsigned long before = detail::pageKeyDerivations();
    // The inputs of the first row again: kept, they would cost 0, and now they cost 1.
    EXPECT_EQ(derived(own, 2, pass, salt, 4000), derived(library, 2, pass, salt, 4000));
    EXPECT_EQ(detail::pageKeyDerivations() - before, 1u);
}

TEST(PageCrypto, ConnectionsKeyedAtOnceWaitForTheOneDerivation) {
    // The connections below reach the own functions only through the library, so these have to be
    // in place before the first one is keyed.
    ASSERT_TRUE(usePageCrypto());
    TempFolder dir;
    const fs::path file = dir.path() / "shared.db";
    // This temporary creates the file and closes within the statement, before any keys are kept
    // and before the counter is read, so its own derivation does not count below.
    RawDatabase(file, testKey()).exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    // Keyed side by side through the library, none of them first: one derives, the others wait for it.
    KeptPageKeys kept;
    const unsigned long before = detail::pageKeyDerivations();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            RawDatabase db(file, testKey());
            // The query is needed: the library derives the key when it first reads a page, not
            // when the key is set.
            db.exec("SELECT count(*) FROM t;");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(detail::pageKeyDerivations() - before, 1u);
    // The key each took is the file's: a wrong one still fails.
    RawDatabase wrong(file, testKey('x'));
    // For the same reason a wrong key shows in the query and not in the opening.
    EXPECT_NE(sqlite3_exec(wrong.handle(), "SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST(PageCrypto, TheReadersOfAnIndexTakeItsKey) {
    TempFolder dir;
    IndexDatabase::Options options;
    options.candidateReaders = 4;
    const fs::path file = dir.path() / "index.sqlite";
    // Gives the derivations since its last call, or since it was made. With the counter going from
    // 10 to 11 the first call returns 1 and a second one right after it 0.
    auto derivations = [&, last = detail::pageKeyDerivations()]() mutable {
        const unsigned long now = detail::pageKeyDerivations(), since = now - last;
        last = now;
        return since;
    };
    {
        IndexDatabase db(file, testKey(), options);
        // The index's own connection, its readers and its checkpointer.
        ASSERT_NE(db.searchSnapshots().pinSearch(std::nullopt, std::nullopt, std::nullopt), nullptr);
        EXPECT_EQ(derivations(), 1u);
        // Opened while the first index is still open, so the key is there and nothing is derived.
        IndexDatabase beside(file, testKey(), options);
        ASSERT_NE(beside.searchSnapshots().pinSearch(std::nullopt, std::nullopt, std::nullopt), nullptr);
        EXPECT_EQ(derivations(), 0u);
    }
    // Closed: the next index to open derives its key again, and a wrong key fails as before.
    IndexDatabase db(file, testKey(), options);
    EXPECT_EQ(derivations(), 1u);
    // The right key is kept at this moment by the open index, and must not be handed to a
    // connection with another passphrase.
    EXPECT_THROW(IndexDatabase(file, testKey('x'), options), MurnvaleError);
}

// What the library's own command line prints for `sql` on `file`, its errors after its output.
std::string sqlcipherShell(const fs::path& file, const std::string& sql) {
    // The passphrase must be the one testKey() gives, or neither side could read the other's file.
    // Setting it makes the shell print the ok that starts each expected output.
    const std::string keyed = "PRAGMA key='" + std::string(32, 'k') + "'; " + sql;
    const ProcessResult run = runProcess({"sqlcipher", "-batch", file.string(), keyed});
    EXPECT_EQ(run.status, 0);
    // With the errors appended, any complaint from the shell breaks the exact comparison.
    return run.out + run.err;
}

TEST(PageCrypto, FilesCrossBetweenTheIndexAndTheLibrarysShell) {
    TempFolder dir;
    const fs::path ours = dir.path() / "ours.db", theirs = dir.path() / "theirs.db";
    {
        ASSERT_TRUE(usePageCrypto());
        // Closed at the end of this block, so the shell finds a finished file.
        RawDatabase db(ours, testKey());
        // Counts from 1 to 500 to spread random rows over many pages, each with its own IV and MAC
        // for the shell to accept.
        db.exec("CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                "INSERT INTO t SELECT randomblob(3000) || i FROM n;");
    }
    EXPECT_EQ(sqlcipherShell(ours, "SELECT count(*) FROM t;"), "ok\n500\n");

    EXPECT_EQ(sqlcipherShell(theirs, "CREATE TABLE t(x); INSERT INTO t VALUES('written by the shell');"), "ok\n");
    RawDatabase db(theirs, testKey());
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "SELECT x FROM t", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "written by the shell");
    sqlite3_finalize(s);
}

}  // namespace
}  // namespace murnvale::storage::testing

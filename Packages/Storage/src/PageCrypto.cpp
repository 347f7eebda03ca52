#include "PageCrypto.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "Internal.h"
#include "VectorScan.h"

// The provider table and the functions of the library that reach it (exported, in no installed header).
extern "C" {
struct sqlcipher_provider_table {
    int (*activate)(void* ctx);
    int (*deactivate)(void* ctx);
    const char* (*get_provider_name)(void* ctx);
    int (*add_random)(void* ctx, void* buffer, int length);
    int (*random)(void* ctx, void* buffer, int length);
    int (*hmac)(void* ctx, int algorithm, unsigned char* key, int keySize, unsigned char* in, int inSize,
                unsigned char* in2, int in2Size, unsigned char* out);
    int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int passSize, unsigned char* salt, int saltSize,
               int workfactor, int keySize, unsigned char* key);
    int (*cipher)(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in,
                  int inSize, unsigned char* out);
    const char* (*get_cipher)(void* ctx);
    int (*get_key_sz)(void* ctx);
    int (*get_iv_sz)(void* ctx);
    int (*get_block_sz)(void* ctx);
    int (*get_hmac_sz)(void* ctx, int algorithm);
    int (*ctx_init)(void** ctx);
    int (*ctx_free)(void** ctx);
    int (*fips_status)(void* ctx);
    const char* (*get_provider_version)(void* ctx);
};
int sqlcipher_openssl_setup(sqlcipher_provider_table* p);
sqlcipher_provider_table* sqlcipher_get_provider(void);
sqlite3_mutex* sqlcipher_mutex(int mutex);
}

namespace murnvale::storage {

namespace {

using Table = sqlcipher_provider_table;
constexpr int kProviderMutex = 0;  // the library's mutex around its provider table
constexpr int kMaxKey = 128;       // the library's keys are 32 bytes: longer ones take its own path

// The library's own table, when its layout is this one: every field set, nothing written past them.
const Table* libraryTable() {
    static const Table* known = [] () -> const Table* {
        struct Probe {
            Table table;
            void* past[8];
        };
        static Probe probe;
        std::memset(&probe, 0, sizeof probe);
        if (sqlcipher_openssl_setup(&probe.table) != SQLITE_OK) return nullptr;
        for (void* p : probe.past)
            if (p) return nullptr;
        void* fields[sizeof(Table) / sizeof(void*)];
        std::memcpy(fields, &probe.table, sizeof fields);
        for (void* p : fields)
            if (!p) return nullptr;
        const char* name = probe.table.get_provider_name(nullptr);
        if (!name || std::strcmp(name, "openssl") != 0) return nullptr;
        return &probe.table;
    }();
    return known;
}

const char* digestName(int algorithm) {
    switch (algorithm) {
    case 0: return "SHA1";
    case 1: return "SHA256";
    case 2: return "SHA512";
    default: return nullptr;
    }
}

// One thread's MAC context, and a copy of the key it was set up with, in memory kept out of core dumps.
struct MacState {
    EVP_MAC_CTX* ctx = nullptr;
    int algorithm = -1;
    int keySize = -1;
    unsigned char* key = nullptr;

    ~MacState() { reset(); }
    void reset() {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
        algorithm = keySize = -1;
        if (key) releaseSecret(key, kMaxKey);
        key = nullptr;
    }
};

struct CipherState {
    EVP_CIPHER_CTX* ctx = nullptr;
    ~CipherState() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_CIPHER* pageCipherAlgorithm() {
    static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return aes;
}

int pageHmac(void* ctx, int algorithm, unsigned char* key, int keySize, unsigned char* in, int inSize,
             unsigned char* in2, int in2Size, unsigned char* out) {
    const char* digest = digestName(algorithm);
    if (!in || !digest) return SQLITE_ERROR;
    if (!hmacAlgorithm() || keySize < 0 || keySize > kMaxKey) {
        const Table* library = libraryTable();
        return library ? library->hmac(ctx, algorithm, key, keySize, in, inSize, in2, in2Size, out) : SQLITE_ERROR;
    }
    thread_local MacState state;
    try {
        if (!state.key) state.key = static_cast<unsigned char*>(allocateSecret(kMaxKey));
    } catch (...) {
        return SQLITE_ERROR;
    }
    const bool same = state.ctx && state.algorithm == algorithm && state.keySize == keySize &&
                      CRYPTO_memcmp(state.key, key, static_cast<std::size_t>(keySize)) == 0;
    bool ok;
    if (same) {
        ok = EVP_MAC_init(state.ctx, nullptr, 0, nullptr) == 1;  // restarts from the key it keeps
    } else {
        if (!state.ctx) state.ctx = EVP_MAC_CTX_new(hmacAlgorithm());
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end()};
        ok = state.ctx && EVP_MAC_init(state.ctx, key, static_cast<std::size_t>(keySize), params) == 1;
        if (ok) {
            std::memcpy(state.key, key, static_cast<std::size_t>(keySize));
            state.algorithm = algorithm;
            state.keySize = keySize;
        }
    }
    std::size_t written = 0;
    const std::size_t size = ok ? EVP_MAC_CTX_get_mac_size(state.ctx) : 0;
    ok = ok && EVP_MAC_update(state.ctx, in, static_cast<std::size_t>(inSize)) == 1 &&
         (!in2 || EVP_MAC_update(state.ctx, in2, static_cast<std::size_t>(in2Size)) == 1) &&
         EVP_MAC_final(state.ctx, out, &written, size) == 1 && written == size;
    if (!ok) {
        state.reset();
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

int pageCipher(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in, int inSize,
               unsigned char* out) {
    EVP_CIPHER* aes = pageCipherAlgorithm();
    if (!aes || keySize != EVP_CIPHER_get_key_length(aes) || inSize < 0) {
        const Table* library = libraryTable();
        return library ? library->cipher(ctx, mode, key, keySize, iv, in, inSize, out) : SQLITE_ERROR;
    }
    thread_local CipherState state;
    if (!state.ctx) {
        state.ctx = EVP_CIPHER_CTX_new();
        if (!state.ctx || EVP_CipherInit_ex2(state.ctx, aes, nullptr, nullptr, mode, nullptr) != 1) {
            EVP_CIPHER_CTX_free(state.ctx);
            state.ctx = nullptr;
            return SQLITE_ERROR;
        }
    }
    // A page is whole blocks: no padding, as the library's provider sets.
    int first = 0, last = 0;
    const bool ok = EVP_CipherInit_ex2(state.ctx, nullptr, key, iv, mode, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(state.ctx, 0) == 1 &&
                    EVP_CipherUpdate(state.ctx, out, &first, in, inSize) == 1 &&
                    EVP_CipherFinal_ex(state.ctx, out + first, &last) == 1 && first + last == inSize;
    if (!ok) {
        EVP_CIPHER_CTX_free(state.ctx);
        state.ctx = nullptr;
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

// Random bytes for every page written (its IV), drawn from OpenSSL's generator a page of them at
// a time: each call to it takes the generator's lock and asks the system for the process id.
constexpr std::size_t kRandomPool = 4096;
std::atomic<unsigned> forks{0};  // a child must never hand out what its parent already drew

struct RandomState {
    unsigned char* pool = nullptr;
    std::size_t left = 0;
    unsigned drawnAt = 0;
    ~RandomState() {
        if (pool) releaseSecret(pool, kRandomPool);
    }
};

int pageRandom(void*, void* buffer, int length) {
    if (length < 0) return SQLITE_ERROR;
    const std::size_t wanted = static_cast<std::size_t>(length);
    static const bool forkWatched = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
    if (wanted > kRandomPool / 4 || !forkWatched)
        return RAND_bytes(static_cast<unsigned char*>(buffer), length) == 1 ? SQLITE_OK : SQLITE_ERROR;
    thread_local RandomState state;
    try {
        if (!state.pool) state.pool = static_cast<unsigned char*>(allocateSecret(kRandomPool));
    } catch (...) {
        return SQLITE_ERROR;
    }
    const unsigned generation = forks.load();
    if (state.drawnAt != generation) state.left = 0;
    if (state.left < wanted) {
        if (RAND_bytes(state.pool, static_cast<int>(kRandomPool)) != 1) {
            state.left = 0;
            return SQLITE_ERROR;
        }
        state.left = kRandomPool;
        state.drawnAt = generation;
    }
    unsigned char* from = state.pool + (kRandomPool - state.left);
    std::memcpy(buffer, from, wanted);
    OPENSSL_cleanse(from, wanted);  // handed out once
    state.left -= wanted;
    return SQLITE_OK;
}

// The page keys of open indexes. A slow derivation a connection needs is done
// once, by the first that asks; the others with the same passphrase and salt
// wait for it and take a copy.
constexpr int kKeptFrom = 1000;  // iterations: the cheap second derivation, of the MAC key, is not kept
constexpr int kMaxPass = 256;
constexpr int kMaxSalt = 64;
constexpr std::size_t kKeptBytes = kMaxPass + kMaxSalt + kMaxKey;  // passphrase, salt, key
constexpr std::size_t kMostKept = 16;

struct KeptKey {
    int algorithm, workfactor, passSize, saltSize, keySize;
    unsigned char* secret;
    bool ready = false;

    bool sameAs(int a, int w, const unsigned char* pass, int p, const unsigned char* salt, int s, int k) const {
        return algorithm == a && workfactor == w && passSize == p && saltSize == s && keySize == k &&
               CRYPTO_memcmp(secret, pass, static_cast<std::size_t>(p)) == 0 &&
               CRYPTO_memcmp(secret + kMaxPass, salt, static_cast<std::size_t>(s)) == 0;
    }
    unsigned char* key() const { return secret + kMaxPass + kMaxSalt; }
};

struct KeptKeys {
    std::mutex mutex;
    std::condition_variable derived;
    int holders = 0;
    std::list<KeptKey> keys;  // a list, so that one being derived stays put while the lock is let go
    std::atomic<unsigned long> derivations{0};  // slow ones, by the library

    // Under the lock.
    void dropReady() {
        for (auto it = keys.begin(); it != keys.end();) {
            if (!it->ready) {
                ++it;
                continue;
            }
            releaseSecret(it->secret, kKeptBytes);
            it = keys.erase(it);
        }
    }
};

// Never destroyed: a connection may be keyed while the process exits.
KeptKeys& keptKeys() {
    static KeptKeys* kept = new KeptKeys();
    return *kept;
}

int pageKdf(void* ctx, int algorithm, const unsigned char* pass, int passSize, unsigned char* salt, int saltSize,
            int workfactor, int keySize, unsigned char* key) {
    const Table* library = libraryTable();
    if (!library) return SQLITE_ERROR;
    KeptKeys& kept = keptKeys();
    auto derive = [&] {
        if (workfactor >= kKeptFrom) kept.derivations.fetch_add(1, std::memory_order_relaxed);
        return library->kdf(ctx, algorithm, pass, passSize, salt, saltSize, workfactor, keySize, key);
    };
    if (workfactor < kKeptFrom || !pass || !salt || passSize < 0 || passSize > kMaxPass || saltSize < 0 ||
        saltSize > kMaxSalt || keySize <= 0 || keySize > kMaxKey)
        return derive();
    std::unique_lock lock(kept.mutex);
    if (kept.holders == 0) {
        lock.unlock();
        return derive();
    }
    for (;;) {
        auto found = std::find_if(kept.keys.begin(), kept.keys.end(), [&](const KeptKey& k) {
            return k.sameAs(algorithm, workfactor, pass, passSize, salt, saltSize, keySize);
        });
        if (found == kept.keys.end()) break;
        if (found->ready) {
            std::memcpy(key, found->key(), static_cast<std::size_t>(keySize));
            return SQLITE_OK;
        }
        // Another connection derives it now; it may also fail and leave it to this one.
        kept.derived.wait(lock);
    }
    KeptKey entry{algorithm, workfactor, passSize, saltSize, keySize, nullptr};
    try {
        entry.secret = static_cast<unsigned char*>(allocateSecret(kKeptBytes));
    } catch (...) {
        lock.unlock();
        return derive();
    }
    std::memcpy(entry.secret, pass, static_cast<std::size_t>(passSize));
    std::memcpy(entry.secret + kMaxPass, salt, static_cast<std::size_t>(saltSize));
    const auto mine = kept.keys.insert(kept.keys.end(), entry);
    lock.unlock();
    const int rc = derive();
    lock.lock();
    if (rc == SQLITE_OK && kept.holders > 0) {
        std::memcpy(mine->key(), key, static_cast<std::size_t>(keySize));
        mine->ready = true;
        // The oldest kept key goes first.
        while (kept.keys.size() > kMostKept) {
            auto oldest = std::find_if(kept.keys.begin(), kept.keys.end(), [](const KeptKey& k) { return k.ready; });
            releaseSecret(oldest->secret, kKeptBytes);
            kept.keys.erase(oldest);
        }
    } else {
        releaseSecret(mine->secret, kKeptBytes);
        kept.keys.erase(mine);
    }
    kept.derived.notify_all();
    return rc;
}

const detail::PageFunctions kOwn{pageHmac, pageCipher, pageRandom};

}  // namespace

namespace detail {

const PageFunctions* libraryPageFunctions() {
    static const PageFunctions* functions = [] () -> const PageFunctions* {
        const Table* library = libraryTable();
        if (!library) return nullptr;
        static const PageFunctions f{library->hmac, library->cipher, library->random};
        return &f;
    }();
    return functions;
}

const PageFunctions& ownPageFunctions() { return kOwn; }

PageKeyDerivation ownPageKeyDerivation() { return pageKdf; }

PageKeyDerivation libraryPageKeyDerivation() {
    const Table* library = libraryTable();
    return library ? library->kdf : nullptr;
}

unsigned long pageKeyDerivations() { return keptKeys().derivations.load(); }

}  // namespace detail

KeptPageKeys::KeptPageKeys() {
    KeptKeys& kept = keptKeys();
    std::lock_guard lock(kept.mutex);
    ++kept.holders;
}

KeptPageKeys::~KeptPageKeys() {
    KeptKeys& kept = keptKeys();
    std::lock_guard lock(kept.mutex);
    if (--kept.holders == 0) kept.dropReady();
}

// The keyed connection that keeps the library active.
static sqlite3* anchor = nullptr;

bool usePageCrypto() {
    static const bool installed = [] {
        const Table* library = libraryTable();
        if (!library || !hmacAlgorithm() || !pageCipherAlgorithm()) return false;
        // The library frees its table, and its mutexes, when its last keyed connection closes, and
        // builds its own again at the next key. One keyed connection of no file, open for good,
        // keeps the changed table; its key guards nothing.
        if (sqlite3_open_v2(":memory:", &anchor, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
                SQLITE_OK ||
            sqlite3_key(anchor, "anchor", 6) != SQLITE_OK) {
            sqlite3_close(anchor);
            anchor = nullptr;
            return false;
        }
        // As the library changes its table: under its main mutex, then its provider mutex.
        sqlite3_mutex* main = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN);
        sqlite3_mutex_enter(main);
        sqlite3_mutex* provider = sqlcipher_mutex(kProviderMutex);
        sqlite3_mutex_enter(provider);
        Table* current = sqlcipher_get_provider();
        const bool ours = current && current->hmac == library->hmac && current->cipher == library->cipher &&
                          current->random == library->random && current->kdf == library->kdf;
        if (ours) {
            current->hmac = pageHmac;
            current->cipher = pageCipher;
            current->random = pageRandom;
            current->kdf = pageKdf;
        }
        sqlite3_mutex_leave(provider);
        sqlite3_mutex_leave(main);
        return ours;
    }();
    return installed;
}

}  // namespace murnvale::storage

// The MAC, the cipher and the IV of every page of the index, with the same
// algorithms and bytes as SQLCipher's own OpenSSL provider, but without its
// cost per page: that provider fetches HMAC, SHA-512 and AES-256-CBC from
// OpenSSL's method store and builds new contexts for every page, and under
// OpenSSL 3 each fetch takes locks that every connection decrypting at the
// same time queues on.
// These fetch the algorithms once and keep one MAC and one cipher context a
// thread; the MAC context keeps its key and restarts from it per page. The
// random IV of each page written comes from a page of OpenSSL's random bytes
// drawn at once, instead of one locked call to its generator a page. The
// key derivation is the library's own, done once for all the connections of
// an open index (see KeptPageKeys).
//
// The library exports its provider table but ships no header for it: the
// layout is checked against the library's own setup before anything is
// changed, and any doubt leaves the library's functions in place.
#pragma once

namespace murnvale::storage {

// Puts these functions in the library's provider, for connections keyed from
// then on; false when the library's own stay. Cheap: called before every key.
bool usePageCrypto();

// While one is alive, a page key that a connection derives from its
// passphrase (the slow part of keying it) is kept, in memory out of core
// dumps, and handed to the next connection keyed with the same passphrase
// and file salt: the connections of an index, its readers among them,
// derive the key once instead of once each. The last one to go wipes what
// was kept. Held by every open index.
class KeptPageKeys {
public:
    KeptPageKeys();
    ~KeptPageKeys();
    KeptPageKeys(const KeptPageKeys&) = delete;
    KeptPageKeys& operator=(const KeptPageKeys&) = delete;
};

namespace detail {

// The page functions, in the library's form, for the tests that hold them to the library's own.
struct PageFunctions {
    int (*hmac)(void* ctx, int algorithm, unsigned char* key, int keySize, unsigned char* in, int inSize,
                unsigned char* in2, int in2Size, unsigned char* out);
    int (*cipher)(void* ctx, int mode, unsigned char* key, int keySize, unsigned char* iv, unsigned char* in,
                  int inSize, unsigned char* out);
    int (*random)(void* ctx, void* buffer, int length);
};
// None when the library's layout is not the one known here.
const PageFunctions* libraryPageFunctions();
const PageFunctions& ownPageFunctions();

using PageKeyDerivation = int (*)(void* ctx, int algorithm, const unsigned char* pass, int passSize,
                                  unsigned char* salt, int saltSize, int workfactor, int keySize,
                                  unsigned char* key);
PageKeyDerivation ownPageKeyDerivation();
PageKeyDerivation libraryPageKeyDerivation();
// The slow derivations the library has done for the own function since the process began.
unsigned long pageKeyDerivations();

}  // namespace detail

}  // namespace murnvale::storage

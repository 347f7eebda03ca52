// The MAC, the cipher and the IV of every page of the index, with the same
// algorithms and bytes as SQLCipher's own OpenSSL provider, but without its
// cost per page: that provider fetches HMAC, SHA-512 and AES-256-CBC from
// OpenSSL's method store and builds new contexts for every page, and under
// OpenSSL 3 each fetch takes locks that every connection decrypting at the
// same time queues on.
// These fetch the algorithms once and keep one MAC and one cipher context a
// thread; the MAC context keeps its key and restarts from it per page. The
// random IV of each page written comes from a page of OpenSSL's random bytes
// drawn at once, instead of one locked call to its generator a page.
//
// The library exports its provider table but ships no header for it: the
// layout is checked against the library's own setup before anything is
// changed, and any doubt leaves the library's functions in place.
#pragma once

namespace murnvale::storage {

// Puts these functions in the library's provider, for connections keyed from
// then on; false when the library's own stay. Cheap: called before every key.
bool usePageCrypto();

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

}  // namespace detail

}  // namespace murnvale::storage

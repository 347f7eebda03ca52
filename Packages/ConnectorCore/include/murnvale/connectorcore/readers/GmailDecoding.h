// Decoding what the mail and code readers receive in transfer encodings:
// base64 under a byte limit (mail parts and repository blobs), the encoded
// words of mail headers, the leaf parts of a message's MIME tree and the
// bytes of one leaf, inline or from the attachment endpoint.
//
// All stateless; only gmailPartBytes sends a request, with the credential of
// the client it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

class NativeContentClient;

inline constexpr std::size_t kNativeBase64InputLimit = 16'777'216;

// White space (Unicode) dropped, "-" and "_" read as "+" and "/" when
// urlSafe, missing "=" supplied, then strict standard base64. limit for a
// text over 16 MiB or longer than the limit allows once cleaned;
// invalidResponse when it does not decode or yields more than `limit` bytes.
std::string nativeBase64(std::string_view text, std::int64_t limit, bool urlSafe);

// Every RFC 2047 encoded word that decodes (B or Q; Latin 1 for
// "iso-8859-1" and "latin1", UTF-8 for any other charset) replaced by its
// text; the rest, and the white space between words, left as it is.
std::string gmailHeader(std::string_view value);

// The leaves of a payload in document order; limit at depth 31 or past 1,000 parts.
std::vector<json::Value> gmailLeafParts(const json::Value& payload);

// The decoded bytes of one leaf: inline "data", or the attachment endpoint
// when the body names an "attachmentId". limit for a negative or larger
// declared size (before any request); invalidResponse when the bytes differ
// from the declared size or a non-zero size comes without data. Bytes that
// are UTF-8 and take exactly the declared size in the charset the part's
// Content-Type names also count as whole: the service transcodes such parts.
std::string gmailPartBytes(const NativeContentClient& client, const json::Value& part, const std::string& messageID,
                           std::int64_t limit, std::stop_token stop = {});

}  // namespace murnvale

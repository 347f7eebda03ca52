// Mail decoding: base64 under a limit, encoded words of headers, the leaf
// walk of a MIME tree and the bytes of one part, inline or fetched.
#include <gtest/gtest.h>

#include "ServiceFake.h"
#include "murnvale/connectorcore/readers/GmailDecoding.h"
#include "murnvale/sharedprotocol/Base64.h"

using namespace murnvale;
using namespace connectortest;

namespace {

// Makes the form that mail carries: padding dropped, lines of at most 76 characters, CRLF after
// each line, the last one included. The 100 bytes of the first case give 136 characters, 134
// without the two padding signs, so lines of 76 and 58. The decoder has to bear both the breaks
// and the missing padding.
std::string lines76(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
}

}  // namespace

TEST(NativeBase64, Cases) {
    std::string bytes;
    // The cast wraps modulo 256. As 37 is odd, the 100 bytes all differ and many lie above 127, so
    // a decoder that confuses signed and unsigned characters would show.
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 37 + 11);
    struct Case {
        std::string name;
        std::string text;
        std::int64_t limit;
        // With this on, both alphabets are accepted; with it off, '-' and '_' are refused.
        bool urlSafe;
        // Set only where decoding succeeds; the other rows name an error instead.
        std::optional<std::string> bytes;
        std::optional<NK> error;
    };
    // The length test counts characters after white space is removed. Under limit 3, "AAAA AAAA"
    // cleans to 8 characters, gets through and fails later because it decodes to 6 bytes, while 9
    // characters give the limit error at once. The two error kinds therefore tell which check
    // refused the text. "AAAAA" fails because its last character holds 6 bits, less than a byte.
    // The 16 MiB row is all spaces and would clean to nothing, so its error shows that the raw
    // length is tested first. The split literal keeps the hex escape from swallowing the letter A.
    const std::vector<Case> cases{
        {"76-character lines, no padding", lines76(base64Encode(Bytes(bytes))), 100, false, bytes, {}},
        {"url-safe on", "-_-_", 3, true, std::string("\xFB\xFF\xBF"), {}},
        {"url-safe off", "-_-_", 3, false, {}, NK::invalidResponse},
        {"standard letters with url-safe on", "+/+/", 3, true, std::string("\xFB\xFF\xBF"), {}},
        {"white space of any kind", "A A\tA\nA\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", 3, false, std::string(3, '\0'), {}},
        {"8 characters pass the length test", "AAAA AAAA", 3, false, {}, NK::invalidResponse},
        {"9 characters", "AAAAAAAAA", 3, false, {}, NK::limit},
        {"4 bytes under limit 3", "AAAAAA==", 3, false, {}, NK::invalidResponse},
        {"exactly the limit", "AAA", 2, false, std::string(2, '\0'), {}},
        {"one character left over", "AAAAA", 10, false, {}, NK::invalidResponse},
        {"padding inside", "AA==AAAA", 10, false, {}, NK::invalidResponse},
        {"three padding characters", "A===", 10, false, {}, NK::invalidResponse},
        {"non-ASCII letter", "AA\xC3\xA9" "A", 10, false, {}, NK::invalidResponse},
        {"empty", "", 0, false, std::string(), {}},
        {"only white space", " \r\n\t", 0, false, std::string(), {}},
        {"over 16 MiB before cleaning", std::string(kNativeBase64InputLimit + 1, ' '), 1 << 30, false, {}, NK::limit},
    };
    for (const auto& c : cases) {
        std::string got;
        // An empty optional from kindOf means that nothing was thrown, so one comparison covers
        // good and bad rows. When decoding throws, the assignment does not happen and got stays
        // empty.
        EXPECT_EQ(kindOf([&] { got = nativeBase64(c.text, c.limit, c.urlSafe); }), c.error) << c.name;
        if (c.bytes) {
            EXPECT_EQ(got, *c.bytes) << c.name;
        }
    }
}

TEST(GmailHeader, EncodedWords) {
    // An encoded word is decoded whole or left as it stands. "5L2g5aW" ends inside a UTF-8
    // character, so even its good first character stays encoded. A bad Q escape is milder: only
    // "=2" stays literal and the rest of the word is decoded. The signed escapes pin number
    // parsing: "=+F" gives 0x0F, "=-0" gives a zero byte, "=-1" stays text. That result needs its
    // explicit length of 8, as it holds a zero byte. The blank between two neighbouring encoded
    // words is kept.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"=?UTF-8?B?5L2g5aW9?=", "你好"},
        {"=?utf-8?q?caf=C3=A9_noir?=", "café noir"},
        {"=?ISO-8859-1?Q?=E9t=E9?=", "été"},
        {"=?latin1?B?6Q==?=", "é"},
        {"=?windows-1252?Q?=E9?=", "=?windows-1252?Q?=E9?="},
        {"=?UTF-8?B?5L2g?= =?UTF-8?B?5aW9?=", "你 好"},
        {"=?UTF-8?B?5L2g5aW?=", "=?UTF-8?B?5L2g5aW?="},
        {"a=?UTF-8?Q?x=2?=b", "ax=2b"},
        {"=?UTF-8?Q?=+F=-0=-1=zz?=", std::string("\x0F\0=-1=zz", 8)},
        {"=?UTF-8?B?5L2g?==?UTF-8?B?5a?=", "你=?UTF-8?B?5a?="},
        {"Re: =?UTF-8?B?5L2g?= and more", "Re: 你 and more"},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(gmailHeader(in), want) << in;
}

TEST(GmailLeafParts, WalkAndLimits) {
    using json::Value;
    // A container whose list of parts is empty counts as a leaf itself and comes back unchanged.
    Value payload = {{"mimeType", "multipart/mixed"}, {"parts", Value::array()}};
    auto leaves = gmailLeafParts(payload);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0], payload);

    // Part "1" has children that are not objects and part "2" has a string for its list. Both are
    // then leaves themselves instead of errors.
    Value tree = json::parse(R"({"partId":"","parts":[
        {"partId":"0","parts":[{"partId":"0.0"},{"partId":"0.1"}]},
        {"partId":"1","parts":[1,2]},
        {"partId":"2","parts":"x"},
        {"partId":"3"}]})");
    std::vector<std::string> ids;
    // Collected in the order of the walk, which goes depth first and follows the document, so
    // "0.0" and "0.1" come before "1".
    for (const auto& l : gmailLeafParts(tree)) ids.push_back(l["partId"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"0.0", "0.1", "1", "2", "3"}));

    // Wraps one leaf in the given number of containers, so chain(30) is 31 parts deep, counting
    // the leaf.
    auto chain = [](int levels) {
        Value v = {{"partId", "leaf"}};
        for (int i = 0; i < levels; ++i) v = Value{{"parts", Value::array({v})}};
        return v;
    };
    // Pins the depth limit from both sides: a leaf below 30 containers is found, one container
    // more is refused.
    EXPECT_EQ(gmailLeafParts(chain(30)).size(), 1u);
    EXPECT_EQ(kindOf([&] { gmailLeafParts(chain(31)); }), NK::limit);

    auto wide = [](int children) {
        Value parts = Value::array();
        for (int i = 0; i < children; ++i) parts.push_back(Value{{"partId", std::to_string(i)}});
        return Value{{"parts", parts}};
    };
    EXPECT_EQ(gmailLeafParts(wide(999)).size(), 999u);  // 1,000 parts with the container
    // The container counts too, so 1,000 children make 1,001 parts and pass the limit by one.
    EXPECT_EQ(kindOf([&] { gmailLeafParts(wide(1000)); }), NK::limit);
}

TEST(GmailPartBytes, InlineAndFetched) {
    ServiceFake fake(NativePlatform::gmail);
    // The targets hold percent-encoded ids: '-', '_' and '/' in "msg-1" and "a_b/c" become %2D,
    // %5F and %2F. Left raw, the slash would split the id into two path segments.
    fake.serveJson("GET /gmail/v1/users/me/messages/msg%2D1/attachments/a%5Fb%2Fc", R"({"size":3,"data":"YWJj"})");
    fake.serveJson("GET /gmail/v1/users/me/messages/msg%2D1/attachments/empty", R"({"size":0})");
    fake.serveJson("GET /gmail/v1/users/me/messages/msg%2D1/attachments/nodata", R"({"size":3})");
    struct Case {
        std::string name;
        std::string part;
        std::int64_t limit;
        std::optional<std::string> bytes;
        std::optional<NK> error;
        std::size_t requests;  // after this case, in all
    };
    // The first eight rows must be settled without a request, the oversized part included: its
    // declared 2,097,153 bytes are refused before the attachment is asked for. A size of 0 needs
    // no data, any other size does, and the declared size must equal the decoded count. A negative
    // size is reported as limit, not as a malformed answer.
    const std::vector<Case> cases{
        {"size 0 only", R"({"body":{"size":0}})", 10, std::string(), {}, 0},
        {"size 5 without data", R"({"body":{"size":5}})", 10, {}, NK::invalidResponse, 0},
        {"declared over the limit", R"({"body":{"size":2097153,"attachmentId":"x"}})", 2'097'152, {}, NK::limit, 0},
        {"negative size", R"({"body":{"size":-1,"data":""}})", 10, {}, NK::limit, 0},
        {"no body", R"({"mimeType":"text/plain"})", 10, {}, NK::invalidResponse, 0},
        {"inline, url-safe", R"({"body":{"size":3,"data":"-_-_"}})", 10, std::string("\xFB\xFF\xBF"), {}, 0},
        {"inline, size differs", R"({"body":{"size":2,"data":"YWJj"}})", 10, {}, NK::invalidResponse, 0},
        {"inline, size absent", R"({"body":{"data":"YWJj"}})", 10, {}, NK::invalidResponse, 0},
        {"fetched", R"({"body":{"size":3,"attachmentId":"a_b/c"}})", 10, std::string("abc"), {}, 1},
        {"fetched, no data, size 0", R"({"body":{"size":0,"attachmentId":"empty"}})", 10, std::string(), {}, 2},
        {"fetched, no data, size 3", R"({"body":{"size":3,"attachmentId":"nodata"}})", 10, {}, NK::invalidResponse, 3},
        {"fetched, missing", R"({"body":{"size":3,"attachmentId":"gone"}})", 10, {}, NK::notFound, 4},
    };
    for (const auto& c : cases) {
        std::string got;
        EXPECT_EQ(kindOf([&] { got = gmailPartBytes(fake.client(), json::parse(c.part), "msg-1", c.limit); }), c.error)
            << c.name;
        if (c.bytes) {
            EXPECT_EQ(got, *c.bytes) << c.name;
        }
        // The fake is shared by all rows and its count only grows, so the order of the rows
        // matters. The "gone" request is counted although nothing is served for it.
        EXPECT_EQ(fake.count(), c.requests) << c.name;
    }
}

TEST(GmailPartBytes, TranscodedPartsKeepTheSizeOfTheirCharset) {
    // The service sends such parts as UTF-8 but declares the byte count of the charset the message was written in.
    struct Case {
        std::string name;
        std::string contentType;  // empty: no header at all
        std::string utf8;
        std::int64_t size;
        bool accepted;
    };
    // Each size can be checked by hand. "Grüße aus Köln" has 14 characters, so 14 bytes in Latin
    // 1, but 17 in UTF-8. For "café" the counts are 4 and 5: with Latin 1 declared, 5 is accepted,
    // while 6 and 3 match neither. The row with a letter that the charset lacks declares size 1,
    // which a replacement character would have matched, so such a letter must fail the conversion.
    const std::vector<Case> cases{
        {"latin 1, quoted", "text/plain; charset=\"iso-8859-1\"", "Gr\u00FC\u00DFe aus K\u00F6ln", 14, true},
        {"latin 1, bare and upper case", "text/plain; format=flowed; CHARSET=ISO-8859-1", "fa\u00E7ade", 6, true},
        {"windows-1252 euro sign", "text/html; charset='windows-1252'", "5 \u20AC", 3, true},
        {"shift_jis", "text/plain; charset=shift_jis", "\u65E5\u672C\u8A9E", 6, true},
        {"koi8-r", "text/plain; charset=koi8-r", "\u041F\u0440\u0438\u0432\u0435\u0442", 6, true},
        {"the UTF-8 size itself", "text/plain; charset=iso-8859-1", "caf\u00E9", 5, true},
        {"latin 1, truncated", "text/plain; charset=iso-8859-1", "caf\u00E9", 6, false},
        {"latin 1, one byte short", "text/plain; charset=iso-8859-1", "caf\u00E9", 3, false},
        {"declared utf-8 does not shrink", "text/plain; charset=utf-8", "caf\u00E9", 4, false},
        {"no charset", "text/plain", "caf\u00E9", 4, false},
        {"no header", "", "caf\u00E9", 4, false},
        {"letter the charset lacks", "text/plain; charset=iso-8859-1", "\u4E2D", 1, false},
        {"unknown charset", "text/plain; charset=x-nothing", "caf\u00E9", 4, false},
    };
    ServiceFake fake(NativePlatform::gmail);
    for (const auto& c : cases) {
        json::Value part{{"mimeType", "text/plain"},
                         {"body", {{"size", c.size}, {"data", url64(c.utf8)}}}};
        part["headers"] = json::Value::array();
        if (!c.contentType.empty()) part["headers"].push_back({{"name", "Content-Type"}, {"value", c.contentType}});
        std::string got;
        EXPECT_EQ(kindOf([&] { got = gmailPartBytes(fake.client(), part, "m", 100); }),
                  c.accepted ? std::nullopt : std::optional(NK::invalidResponse))
            << c.name;
        if (c.accepted) {
            // The charset serves only to check the size: the bytes come back as the UTF-8 that was
            // sent, not converted back.
            EXPECT_EQ(got, c.utf8) << c.name;
        }
    }
    // Bytes that are not UTF-8 are the part itself: only their own count can match.
    json::Value raw{{"body", {{"size", 3}, {"data", url64("caf\xE9")}}}};
    raw["headers"] = json::Value::array({json::Value{{"name", "content-type"}, {"value", "text/plain; charset=latin1"}}});
    // The data is 4 bytes long. The declared 3 would fit only if the byte that is not UTF-8 were
    // dropped from the count.
    EXPECT_EQ(kindOf([&] { gmailPartBytes(fake.client(), raw, "m", 100); }), NK::invalidResponse);
}

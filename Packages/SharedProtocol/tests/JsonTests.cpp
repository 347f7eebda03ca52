// The strict JSON layer: what it refuses, what it reads as absent, and exact integers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"

using namespace murnvale;

namespace {

// Gives the conversions under test one field each: signed, unsigned and real numbers that must be
// present, and an integer, bytes and a text that may be absent. json::decode and json::encode work
// through its fromJson and toJson pair, so the two must use the same keys, with the same fields
// required and optional in both.
struct Sample {
    std::int64_t count = 0;
    std::uint64_t revision = 0;
    double ratio = 0;
    std::optional<std::int64_t> page;
    std::optional<Bytes> data;
    std::optional<std::string> name;

    // Asks for fields by key, so the order of keys in the document does not matter, and a key that
    // is not asked for, such as "other" in AcceptedInputs, is passed over. Any required or
    // optional read may throw, in which case no Sample is returned.
    static Sample fromJson(const json::ObjectReader& in) {
        Sample s;
        s.count = in.required<std::int64_t>("count");
        s.revision = in.required<std::uint64_t>("revision");
        s.ratio = in.required<double>("ratio");
        s.page = in.optional<std::int64_t>("page");
        s.data = in.optional<Bytes>("data");
        s.name = in.optional<std::string>("name");
        return s;
    }
    void toJson(json::ObjectWriter& out) const {
        out.required("count", count);
        out.required("revision", revision);
        out.required("ratio", ratio);
        out.optional("page", page);
        out.optional("data", data);
        out.optional("name", name);
    }
};

// Builds a Sample document in which one field holds the given raw JSON and the required fields
// keep valid values, so a refusal can be put down to that field. The value is pasted in as it
// stands, so a text must bring its own quotes: sample("page", "\"2\"") gives
// {"count":1,"revision":2,"ratio":0.5,"page":"2"}.
std::string sample(const std::string& field, const std::string& value) {
    std::string count = field == "count" ? value : "1";
    std::string revision = field == "revision" ? value : "2";
    std::string ratio = field == "ratio" ? value : "0.5";
    // A field other than the three required ones is appended; for those three nothing is added,
    // since the key would otherwise stand in the document twice.
    std::string extra = field == "count" || field == "revision" || field == "ratio" ? "" : ",\"" + field + "\":" + value;
    return "{\"count\":" + count + ",\"revision\":" + revision + ",\"ratio\":" + ratio + extra + "}";
}

}  // namespace

TEST(StrictJson, RefusedInputs) {
    struct Case {
        const char* what;
        std::string json;
    };
    // The number cases sit right at the edge of their types: 18446744073709551616 is one more than
    // the largest uint64 and 9223372036854775808 one more than the largest int64. The byte 28
    // after C3 is an opening parenthesis, not a UTF-8 continuation byte, so that text is malformed
    // although its JSON structure is complete.
    const Case cases[] = {
        {"integer from true", sample("count", "true")},
        {"integer from a fraction", sample("count", "1.5")},
        {"integer from 1.0", sample("count", "1.0")},
        {"integer from an exponent", sample("count", "1e2")},
        {"integer from a string", sample("count", "\"1\"")},
        {"uint64 from 2^64", sample("revision", "18446744073709551616")},
        {"uint64 from -1", sample("revision", "-1")},
        {"int64 past its range", sample("count", "9223372036854775808")},
        {"double from a string", sample("ratio", "\"3\"")},
        {"optional of the wrong type", sample("page", "\"2\"")},
        {"Base64 with white space", sample("data", "\"AAEC AwQ=\"")},
        {"Base64 without padding", sample("data", "\"AAECAwQ\"")},
        {"Base64 with a foreign letter", sample("data", "\"AAE-\"")},
        {"missing required key", R"({"count":1,"ratio":0.5})"},
        {"null required key", R"({"count":1,"revision":null,"ratio":0.5})"},
        {"not an object", "[1,2]"},
        {"invalid UTF-8 bytes C3 28", std::string("{\"count\":1,\"revision\":2,\"ratio\":0.5,\"name\":\"\xC3\x28\"}")},
        {"trailing garbage", sample("name", "\"x\"") + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(json::decode<Sample>(c.json), json::Error) << c.what;
    }
}

TEST(StrictJson, AcceptedInputs) {
    // The revision is 2^64 - 1, which a double cannot hold: a detour through one would round it to
    // 2^64. The ratio is written without a fraction, showing that a real field takes an integer
    // while an integer field does not take 1.0.
    auto s = json::decode<Sample>(R"({"count":-7,"revision":18446744073709551615,"ratio":3,"page":null,"other":[1,{"x":true}]})");
    EXPECT_EQ(s.count, -7);
    EXPECT_EQ(s.revision, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.ratio, 3.0);
    EXPECT_FALSE(s.page.has_value()) << "null optional reads as absent";

    // After encoding, page has no key at all, where the first document had null; both read as an
    // empty optional, so the second decode succeeds as well.
    auto again = json::decode<Sample>(json::encode(s));
    EXPECT_EQ(again.revision, std::numeric_limits<std::uint64_t>::max()) << "uint64 round-trips exactly";
    EXPECT_EQ(json::encode(s).find("page"), std::string::npos) << "absent optionals are never written";

    // Eight Base64 characters with one padding sign carry five bytes: 4 × 3 / 4 = 3 from the first
    // group and 2 from the padded one.
    auto withData = json::decode<Sample>(sample("data", "\"AAECAwQ=\""));
    ASSERT_TRUE(withData.data);
    EXPECT_EQ(*withData.data, (Bytes{0, 1, 2, 3, 4}));
}

TEST(StrictJson, ErrorsNameTheKeyPath) {
    try {
        // The text and label are valid here, so the unknown kind is the first thing to fail. The
        // path joins the keys from the outermost object inwards with dots.
        json::decode<ParsedChunk>(R"({"text":"a","locator":{"label":"x","kind":"Email"}})");
        // FAIL ends the whole test function, so if the first document were accepted the array case
        // below would not run.
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.path(), "locator.kind");
    }
    try {
        // The first element is valid, so the index in the path shows that counting starts at 0 and
        // that elements which decoded well are stepped over. An index at the root stands without a
        // dot before it.
        json::decode<std::vector<ParsedChunk>>(R"([{"text":"a","locator":{"label":"x"}},{"text":"b","locator":{"label":1}}])");
        FAIL();
    } catch (const json::Error& e) {
        EXPECT_EQ(e.path(), "[1].locator.label");
    }
}

TEST(StrictJson, ParseErrorsQuoteNoInput) {
    // The inputs break off at different points: after a complete value and its comma, inside a
    // text at a malformed UTF-8 byte, and at the first character of a bare word. In each, the
    // secret part lies in or just before the place of the error, where a message is most likely to
    // quote it.
    for (const char* bad : {R"({"bootstrapKey":"c2VjcmV0c2VjcmV0",)", "{\"k\":\"s3cr3t\xC3\x28\"}", "s3cr3t"}) {
        try {
            json::parse(bad);
            FAIL() << bad;
        } catch (const json::Error& e) {
            std::string what = e.what();
            EXPECT_EQ(what.find("c2Vj"), std::string::npos) << what;
            EXPECT_EQ(what.find("s3cr"), std::string::npos) << what;
            // The plain nlohmann parser quotes the offending token in its messages after the words
            // "last read", so finding them would mean its message had been passed on.
            EXPECT_EQ(what.find("last read"), std::string::npos) << what;
        }
    }
}

TEST(StrictJson, EncodingRefusesWhatCannotBeRead) {
    Sample s;
    // JSON has no way to write NaN or an infinity, and nlohmann writes null in their place. A null
    // ratio is refused by decode as a required key, so the encoder has to throw rather than
    // produce a document that cannot be read again.
    s.ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(json::encode(s), json::Error);
    s.ratio = std::numeric_limits<double>::infinity();
    EXPECT_THROW(json::encode(s), json::Error);

    Sample bad;
    // The literal is split because a hex escape takes in as many hex digits as follow; without the
    // break the b would become part of the escape.
    bad.name = std::string("a\xFF" "b");
    EXPECT_THROW(json::encode(bad), json::Error) << "the byte FF fails to encode, without an abort";
}

TEST(StrictJson, NestingIsBounded) {
    // This input is also wrong for being unclosed, but a parser that recurses for each bracket
    // could run out of stack long before it reached the end. The error therefore has to come from
    // the depth limit.
    EXPECT_THROW(json::parse(std::string(100000, '[')), json::Error);
    // The brackets are balanced, so depth alone decides the outcome: exactly kMaxDepth open arrays
    // are accepted, and the one pair added in tooDeep is refused.
    std::string deep = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_NO_THROW(json::parse(deep));
    std::string tooDeep = "[" + deep + "]";
    EXPECT_THROW(json::parse(tooDeep), json::Error);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(json::parse("[\"" + std::string(2000, '[') + "\\\"[\"]"));
}

namespace {
// Same kinds of value all the way down: an unsigned 1 and a real 1.0 are different reads.
bool sameTree(const json::Value& a, const json::Value& b) {
    // The kinds are compared first because the == of nlohmann treats numbers of different kinds as
    // equal when their values match, which would let 1 pass for 1.0.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both iterators advance together under a check on a alone; the equal sizes tested above
        // are what keeps jt inside b.
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
            if (it.key() != jt.key() || !sameTree(it.value(), jt.value())) return false;
        return true;
    }
    // Only scalars get here, and both are of the same kind by now, so plain equality is exact
    // enough.
    return a == b;
}

// Accepted and refused documents of the JSON grammar.
std::vector<std::string> grammarInputs() {
    // The accepted and refused groups are an aid for readers only: the tests using this list
    // compare two ways of reading each input and take no expected outcome from its position. An
    // input can therefore be added anywhere.
    std::vector<std::string> inputs = {
        "true", "null", "  [ ]\n", "{}", "[[],{},[{}]]", "\xEF\xBB\xBF[1]", R"({"a":1,"a":[2]})",
        R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "\u0000", "x\u002F", "é中😀"])", "[\"\x7f\"]",
        "[0,-0,7,-7,1.5,-0.0,1E+2,2e-3,18446744073709551615,18446744073709551616,-9223372036854775808,"
        "-9223372036854775809,1e-400,123456789012345678901234567890]",
        // refused
        "", " ", "01", "1.", ".5", "-", "+1", "1e", "1e+", "1e400", "-1e400", "[1,]", "{\"a\":1,}", "{\"a\" 1}",
        "{1:2}", "tru", "nul", "falsey", "[1 2]", "[", "{\"a\":", "\"open", "\xEF\xBB[1]", "[1]]",
        R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\x")", R"("\u12g4")", R"("\u12")",
        "\"a\x01\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"",
        "\"\xF0\x8F\xBF\xBF\"", "[\"\xFF\"]", "'a'",
    };
    // Each kind of special byte at each place in and past an eight-byte word.
    for (std::string special : {"\\\"", "\\n", "é", "\x1f", "\xC3", "\""})
        for (std::size_t n = 0; n < 18; ++n)
            inputs.push_back("[\"" + std::string(n, 'a') + special + std::string(n % 5, 'b') + "\"]");
    // The loops add 6 × 18 = 108 inputs. With 0 to 17 letters in front, the special bytes fall at
    // every offset of the first two eight-byte words and just past them, and the 0 to 4 letters
    // behind vary what is left after them.
    return inputs;
}
}  // namespace

// The parser accepts what the plain nlohmann parser accepts, as the same tree,
// and refuses what it refuses.
TEST(StrictJson, ParserAgreesWithThePlainGrammar) {
    const std::vector<std::string> inputs = grammarInputs();
    for (const auto& input : inputs) {
        // Stays empty when the plain parser refuses the input. Its base exception type is caught
        // because a malformed document and a number out of range, such as 1e400, are reported
        // through different derived types.
        std::optional<nlohmann::json> plain;
        try {
            plain = nlohmann::json::parse(input);
        } catch (const nlohmann::json::exception&) {
        }
        try {
            auto strict = json::parse(input);
            // Must be an ASSERT, since the next check dereferences plain.
            ASSERT_TRUE(plain) << "accepted what the grammar refuses: " << input;
            EXPECT_TRUE(sameTree(strict, *plain)) << input << " read as " << strict.dump();
        } catch (const json::Error& e) {
            EXPECT_FALSE(plain) << "refused " << input << ": " << e.what();
        }
    }
}

// A document skipped or read value by value is accepted and refused as
// parse() has it, with the same error; read whole it is the same tree.
TEST(StrictJson, ReaderAgreesWithParse) {
    // Turns a read into a pair: the value with an empty message, or no value with the error text.
    // Comparing only the messages then covers both questions, whether the input was accepted and,
    // if not, with which error.
    auto outcome = [](const std::function<json::Value()>& read) -> std::pair<std::optional<json::Value>, std::string> {
        try {
            return {read(), ""};
        } catch (const json::Error& e) {
            return {std::nullopt, e.what()};
        }
    };
    for (const auto& input : grammarInputs()) {
        auto parsed = outcome([&] { return json::parse(input); });
        // skip moves over one value without building it, and finish refuses anything but the end
        // of the input. Without finish, "[1]]" would pass, as its first value is complete. The
        // null returned here is a filler, and only the message of this outcome is compared.
        auto skipped = outcome([&] {
            json::Reader r(input);
            r.skip();
            r.finish();
            return json::Value();
        });
        auto read = outcome([&] {
            json::Reader r(input);
            json::Value v = r.value();
            r.finish();
            return v;
        });
        EXPECT_EQ(skipped.second, parsed.second) << input;
        EXPECT_EQ(read.second, parsed.second) << input;
        if (parsed.first && read.first) EXPECT_TRUE(sameTree(*read.first, *parsed.first)) << input;
    }

    // Keys and texts as they come, escaped ones unescaped, repeated keys each handed over.
    json::Reader r(R"( {"a\u0062" : "x\ny", "k":[1, {"z":true}, "w"], "ab":null, "n":-2} )");
    std::vector<std::string> seen;
    // The callback is run with the cursor at the value of the key, and each of its branches
    // consumes that one value. A branch that left the value unread would leave the cursor in the
    // wrong place for the next key.
    r.members([&](std::string_view key) {
        seen.emplace_back(key);
        if (key == "ab" && r.next() == json::Reader::Kind::string) seen.emplace_back(r.string());
        else if (key == "k") r.elements([&] { seen.push_back(r.value().dump()); });
        else r.skip();
    });
    r.finish();
    EXPECT_EQ(seen, (std::vector<std::string>{"ab", "x\ny", "k", "1", R"({"z":true})", "\"w\"", "ab", "n"}));

    // A read of another kind than the value at the cursor is refused.
    json::Reader number("[1]");
    EXPECT_THROW(number.string(), json::Error);
}

// A record decoded straight from the bytes is the record decoded from the
// tree of the same bytes, and a document refused one way is refused the
// other with the same error, whichever fault comes first in it.
TEST(StrictJson, RecordsFromTheBytesAreRecordsFromTheTree) {
    // Left without its closing brace so that documents below can append further members, among
    // them a second "modality", "score" or "locator" that overrides or spoils the first.
    const std::string hit = R"({"id":"c1","fileID":"f1","path":"/d/a.txt","name":"a","modality":"document",)"
                            R"("excerpt":"x\n\u00e9","locator":{"label":"页 1","page":2},"score":0.5,"reason":"文件名匹配")";
    // Starts with a comma to continue hit, and its two closing braces end the source and then the
    // hit. Cutting off the last two characters reopens both, which is how a second originalURL
    // gets into the source below.
    const std::string cloud = R"(,"source":{"sourceID":"m","providerID":"gmail","isCloud":true,)"
                              R"("originalURL":"https://example.com/m","availability":"content"}})";
    const std::string status = R"("status":{"roots":[{"id":"R","path":"/d"}],"searchRevision":18446744073709551615,)"
                               R"("indexed":1,"pending":0,"failed":0,"skipped":0,"running":false,"paused":false,)"
                               R"("current":"","modelState":"","semanticReady":true})";
    // One level short of the limit, because the object around it counts too: as the value of
    // "other" it reaches exactly kMaxDepth, and one more array around it goes over.
    const std::string deep = std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']');
    const std::vector<std::string> documents = {
        "{" + status + R"(,"results":[)" + hit + "}," + hit + cloud + R"(],"searchCacheable":true})",
        "\xEF\xBB\xBF { \"res\\u0075lts\" : [ " + hit + R"(,"semanticScore":null,"modificationDate":1.5} ] } )",
        R"({"error":"a","message":"m","error":"b","unknown":{"x":[1,{"y":null}]}})",
        R"({"results":null,"error":null})",
        "{\"other\":" + deep + "}",
        // refused
        "{\"other\":[" + deep + "]}",
        R"({"results":[{"id":null}]})",
        R"({"results":[)" + hit + R"(,"modality":"Document"}]})",
        R"({"results":[)" + hit + R"(,"score":"1"}]})",
        R"({"results":[)" + hit + R"(,"locator":{"label":5}}]})",
        R"({"results":[)" + hit + cloud.substr(0, cloud.size() - 2) + R"(,"originalURL":"no url"}}]})",
        R"({"results":{}})",
        R"({"results":[1]})",
        R"({"results":[{"id":5}],"later":[1,]})",
        R"({"results":[{"id":5}]} x)",
        R"({"error":"a\ud800"})",
        "{\"error\":\"\xC3\x28\"}",
        R"({"error":"a")",
        "[1]",
        "",
        " ",
    };
    // Reduces either result to a text: the encoded record, or the error behind a "refused: "
    // prefix. An encoded AgentResponse is a JSON object, so the two kinds cannot be mistaken for
    // each other.
    auto outcome = [](auto&& decode) -> std::string {
        try {
            return json::encode(decode());
        } catch (const json::Error& e) {
            return std::string("refused: ") + e.what();
        }
    };
    for (const auto& doc : documents) {
        const std::string fromBytes = outcome([&] { return json::decode<AgentResponse>(doc); });
        // The tree route parses the whole document before it looks at any field. In
        // {"results":[{"id":5}],"later":[1,]} it therefore reports the stray comma and not the
        // earlier wrong id, and the route from the bytes, which meets the id first, has to report
        // the same.
        const std::string fromTree = outcome([&] { return json::fromValue<AgentResponse>(json::parse(doc)); });
        EXPECT_EQ(fromBytes, fromTree) << doc.substr(0, 200);
    }
}

TEST(Base64, RoundTripsEveryLengthOfTail) {
    // Lengths 0 to 7 go through each remainder of division by three more than once, and so through
    // tails with no, one and two padding signs, the empty input included. For n = 1 the byte F0
    // becomes "8A==".
    for (std::size_t n = 0; n < 8; ++n) {
        Bytes b;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 + i));
        auto text = base64Encode(b);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = base64Decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, b);
    }
    // Padding is refused at the start or in the middle of a group and when more text follows it,
    // even where the text after it would be a valid group by itself. A line break is not skipped
    // at either end.
    for (const char* bad : {"=AAA", "A=AA", "AA=A", "AAA=AAAA", "AA==AA==", "\nAAA", "AAAA\n"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(UrlParsing, Cases) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Relative references and unescaped non-ASCII text are accepted, while white space is refused
    // wherever it stands. Port 99999 consists of digits but exceeds 65535, and 1http fails because
    // a scheme has to start with a letter.
    const Case cases[] = {
        {"https://example.com/a?b=c#d", true},
        {"https://user:pw@[::1]:8443/x", true},
        {"mailto:someone@example.com", true},
        {"relative/path", true},
        {"file:///tmp/a%20b", true},
        {"https://例子.测试/路径", true},
        {"", false},
        {"https://exa mple.com", false},
        {"https://example.com/\t", false},
        {"https://example.com:99999/", false},
        {"https://example.com:12a/", false},
        {"https://example.com/%zz", false},
        {"1http://x", false},
        {"https://[::1/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Url::parse(c.text).has_value(), c.valid) << c.text;

    // The scheme is reported in lower case while the host keeps its capitals. The parts come
    // without their delimiters, so the query has no question mark, yet absoluteString still
    // returns the input letter for letter.
    auto u = Url::parse("HTTPS://user@Example.com:8080/p/q?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->userInfo(), "user");
    EXPECT_EQ(u->host(), "Example.com");
    EXPECT_EQ(u->port(), 8080);
    EXPECT_EQ(u->path(), "/p/q");
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->absoluteString(), "HTTPS://user@Example.com:8080/p/q?x=1#frag") << "kept verbatim";
}

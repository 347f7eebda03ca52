// Reads tokenizer.json strictly into the built model.
//
// The file of a large vocabulary is tens of megabytes, so the vocabulary and the
// merges stream straight into their tables through a SAX reader instead of a
// JSON tree; the rest (a few kilobytes) becomes a tree that is then checked
// component by component. Duplicate keys are refused everywhere, since a
// vocabulary with a token twice would otherwise keep whichever came last.
#include "TokenizerModel.h"

#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "murnvale/modelruntime/Tokenizer.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {

namespace tokenizer_detail {

// Nodes are plain indexes into terminal_, so a new node is made by appending a -1 there and
// recording the edge that leads to it. Inserting "ab" then "ac" uses edge 0x61 from the root to
// node 1, then edges 0x162 and 0x163 to nodes 2 and 3. Values must be zero or more, because
// longest reads -1 as "no key ends here". Inserting a key again replaces its value, and an empty
// key is ignored so the root never becomes a match.
void Trie::insert(std::string_view key, std::int32_t value) {
    if (key.empty()) return;
    std::int32_t node = 0;
    // Iterating as unsigned char matters: a negative char would sign-extend in the OR below and
    // overwrite the node bits of the edge.
    for (unsigned char c : key) {
        std::uint64_t edge = (static_cast<std::uint64_t>(node) << 8) | c;
        auto it = edges_.find(edge);
        if (it == edges_.end()) {
            auto next = static_cast<std::int32_t>(terminal_.size());
            terminal_.push_back(-1);
            it = edges_.emplace(edge, next).first;
        }
        node = it->second;
    }
    terminal_[static_cast<std::size_t>(node)] = value;
    first_[static_cast<unsigned char>(key[0])] = true;
    maxLength_ = std::max(maxLength_, key.size());
}

// Walks the trie byte by byte and remembers the last node that ended a key, going on in case a
// longer one follows. With the keys "<a" and "<a>b", the text "<a>c" passes "<a", reaches ">",
// fails on "c" and gives length 2. When nothing matches, or pos is at or past the end of the text,
// the result is {-1, 0}.
std::pair<std::int32_t, std::size_t> Trie::longest(std::string_view text, std::size_t pos) const {
    std::pair<std::int32_t, std::size_t> best{-1, 0};
    std::int32_t node = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        auto it = edges_.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]));
        if (it == edges_.end()) break;
        node = it->second;
        if (std::int32_t v = terminal_[static_cast<std::size_t>(node)]; v >= 0) best = {v, i + 1 - pos};
    }
    return best;
}

}  // namespace tokenizer_detail

namespace {

using tokenizer_detail::Model;
using Json = nlohmann::json;

// Being noreturn lets the readers below use a pointer or iterator straight after the check that
// refuses it.
[[noreturn]] void refuse(const std::string& what) { throw MurnvaleError("tokenizer.json: " + what); }

constexpr std::int64_t kMaxId = std::numeric_limits<std::int32_t>::max();
// Counts the open containers on Reader's stack, so the 64th is accepted and the 65th fails. It
// also bounds the recursion of readNormalizer and readPreTokenizer, which descend through the
// finished tree.
constexpr std::size_t kMaxTreeDepth = 64;

// Streams model.vocab and model.merges into tables and builds a tree of the rest.
class Reader final : public nlohmann::json_sax<Json> {
public:
    // What the tree part of the document becomes. It must stay in place while parsing, since the
    // stack holds pointers into it.
    Json root;
    tokenizer_detail::TokenMap vocab;
    // The ids seen in the vocabulary. They stay here after readModel moves vocab away, because
    // readAddedTokens still needs to ask whether an id is taken.
    std::unordered_set<std::int32_t> ids;
    // Kept in file order, because a merge's position becomes its rank in readModel. The tokens are
    // not looked up while streaming, as the merges may come before the vocabulary in the file.
    std::vector<std::pair<std::string, std::string>> merges;
    bool sawVocab = false;
    bool sawMerges = false;
    std::string error;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool b) override { return value(Json(b)); }
    bool number_integer(number_integer_t n) override {
        // Negative ids are folded into -1 because vocabId uses -2 to mean "not an integer"; a
        // literal -2 in the file would otherwise get the wrong message.
        if (mode_ == Mode::vocab) return vocabId(n < 0 ? -1 : n);
        return value(Json(n));
    }
    bool number_unsigned(number_unsigned_t n) override {
        // The comparison is made before the cast, since a value above the signed 64-bit range
        // would turn negative and could land on one of vocabId's special codes.
        if (mode_ == Mode::vocab) return vocabId(n > static_cast<std::uint64_t>(kMaxId) ? -1 : static_cast<std::int64_t>(n));
        return value(Json(n));
    }
    bool number_float(number_float_t x, const string_t&) override {
        // A fraction or exponent makes a number a float, so 1.0 is refused as an id even though
        // its value is whole.
        if (mode_ == Mode::vocab) return vocabId(-2);
        return value(Json(x));
    }
    bool string(string_t& s) override {
        switch (mode_) {
        case Mode::vocab: return fail("model.vocab: the id of \"" + *token_ + "\" is not an integer");
        case Mode::merges: return mergeString(s);
        case Mode::mergePair:
            if (pairCount_ >= 2) return fail(fmt::format("model.merges[{}]: a merge has more than two parts", merges.size()));
            pair_[pairCount_++] = std::move(s);
            return true;
        case Mode::tree: return value(Json(std::move(s)));
        }
        return true;
    }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    // An object is either the vocabulary, which switches the mode and leaves the stack untouched,
    // or an ordinary tree node, which is placed in its parent and then pushed. Since the
    // vocabulary gets no stack frame, end_object must not pop one for it.
    bool start_object(std::size_t) override {
        if (mode_ != Mode::tree) return fail(mode_ == Mode::vocab ? "model.vocab: an id is not an integer" : "model.merges: a merge is neither a string nor a pair");
        if (pending_ == Pending::vocab) {
            pending_ = Pending::none;
            sawVocab = true;
            // Makes room for 262144 tokens at once, which spares a large vocabulary repeated
            // rehashing while it streams in.
            vocab.reserve(1 << 18);
            mode_ = Mode::vocab;
            return true;
        }
        pending_ = Pending::none;
        Json* made = place(Json::object());
        if (!made) return false;
        // Must be worked out before the push: a stack of one means the parent is the top level. An
        // object named "model" deeper down is therefore treated as plain data, and its vocab or
        // merges stay in the tree.
        bool isModel = stack_.size() == 1 && lastKey_ == "model";
        stack_.push_back(made);
        modelFrame_.push_back(isModel);
        return depthOk();
    }
    // In vocabulary mode the key is a token, stored with -1 until vocabId fills in its id. In the
    // tree, the key is checked for repeats and gets a null placeholder for place to overwrite,
    // while pending_ notes that the next value may have to be streamed.
    bool key(string_t& k) override {
        if (mode_ == Mode::vocab) {
            auto [it, inserted] = vocab.emplace(std::move(k), -1);
            // The message reads the stored key, because k may already have been moved from even
            // when nothing was inserted.
            if (!inserted) return fail("model.vocab: the token \"" + it->first + "\" appears twice");
            pendingId_ = &it->second;  // element references survive rehashing
            token_ = &it->first;
            return true;
        }
        Json& top = *stack_.back();
        bool inModel = modelFrame_.back();
        if (inModel && k == "vocab") {
            if (sawVocab || top.contains(k)) return fail("model: the key \"vocab\" appears twice");
            pending_ = Pending::vocab;
        } else if (inModel && k == "merges") {
            if (sawMerges || top.contains(k)) return fail("model: the key \"merges\" appears twice");
            pending_ = Pending::merges;
        } else {
            pending_ = Pending::none;
        }
        if (top.contains(k)) return fail("the key \"" + k + "\" appears twice in one object");
        lastKey_ = k;
        // The indexing creates the null placeholder. The slot stays right because a member's value
        // follows its key directly, and once a nested object closes, the next member of the outer
        // one sets the slot again.
        slot_ = &top[k];
        return true;
    }
    bool end_object() override {
        if (mode_ == Mode::vocab) {
            mode_ = Mode::tree;
            return true;
        }
        Json* done = stack_.back();
        bool wasModel = modelFrame_.back();
        stack_.pop_back();
        modelFrame_.pop_back();
        // vocab and merges left null placeholders; drop them so the tree holds only the small parts
        if (wasModel) {
            // The null test keeps values that were not streamed. If merges was given as a number,
            // say, it stays in the tree and readModel can refuse it.
            if (sawVocab && done->contains("vocab") && (*done)["vocab"].is_null()) done->erase("vocab");
            if (sawMerges && done->contains("merges") && (*done)["merges"].is_null()) done->erase("merges");
        }
        return true;
    }
    // Inside the merges list, an inner array opens a pair. In the tree, an array following the
    // merges key of the model starts streaming; other arrays are placed and pushed like objects.
    bool start_array(std::size_t) override {
        if (mode_ == Mode::merges) {
            mode_ = Mode::mergePair;
            pairCount_ = 0;
            return true;
        }
        if (mode_ != Mode::tree) return fail(mode_ == Mode::vocab ? "model.vocab: an id is not an integer" : "model.merges: a merge pair holds a nested array");
        if (pending_ == Pending::merges) {
            pending_ = Pending::none;
            sawMerges = true;
            mode_ = Mode::merges;
            return true;
        }
        pending_ = Pending::none;
        Json* made = place(Json::array());
        if (!made) return false;
        stack_.push_back(made);
        // Arrays are never the model, but they still push an entry so that modelFrame_ and stack_
        // keep the same length and can be popped together.
        modelFrame_.push_back(false);
        return depthOk();
    }
    bool end_array() override {
        if (mode_ == Mode::merges) {
            mode_ = Mode::tree;
            return true;
        }
        if (mode_ == Mode::mergePair) {
            if (pairCount_ != 2) return fail(fmt::format("model.merges[{}]: a merge pair needs exactly two tokens", merges.size()));
            mode_ = Mode::merges;
            // The pair form carries its tokens whole, so ["a b", "c"] can name a token with a
            // space in it, which the single-string form cannot. The moved-from strings are
            // assigned afresh by the next pair.
            merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
            return true;
        }
        stack_.pop_back();
        modelFrame_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (error.empty()) error = fmt::format("malformed JSON near byte {}: {}", position, e.what());
        return false;
    }

private:
    enum class Mode { tree, vocab, merges, mergePair };
    enum class Pending { none, vocab, merges };

    // Returns false so that a callback can pass it straight on, which stops the parse. The first
    // message is kept, as it lies closest to the cause.
    bool fail(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }
    bool depthOk() { return stack_.size() <= kMaxTreeDepth || fail("nesting is too deep"); }

    // Puts a value where the tree expects the next one; returns where it went.
    Json* place(Json v) {
        if (mode_ == Mode::vocab) {
            fail("model.vocab: an id is not an integer");
            return nullptr;
        }
        if (mode_ == Mode::merges || mode_ == Mode::mergePair) {
            fail("model.merges: a merge is neither a string nor a pair of strings");
            return nullptr;
        }
        if (stack_.empty()) {
            // With no container open, this value is the document itself. It may be a scalar here;
            // build checks afterwards that it is an object.
            root = std::move(v);
            return &root;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    // Clearing pending_ matters when vocab or merges holds a scalar: left set, it could make a
    // later container be streamed in its place.
    bool value(Json v) {
        pending_ = Pending::none;
        return place(std::move(v)) != nullptr;
    }
    // Takes an id already reduced to the signed range, where -2 stands for a non-integer and other
    // negatives for one out of range. The id is recorded in ids before it replaces the token's -1,
    // so a repeated id stops the parse.
    bool vocabId(std::int64_t id) {
        if (id == -2) return fail("model.vocab: the id of \"" + *token_ + "\" is not an integer");
        if (id < 0 || id > kMaxId) return fail("model.vocab: the id of \"" + *token_ + "\" is outside 0...2147483647");
        auto i = static_cast<std::int32_t>(id);
        if (!ids.insert(i).second) return fail(fmt::format("model.vocab: the id {} appears twice", i));
        *pendingId_ = i;
        return true;
    }
    // Requires exactly one space, so "lo w" gives "lo" and "w", while "low" and "l o w" fail. A
    // space at either end leaves an empty part, which is left for the vocabulary lookup in
    // readModel to judge.
    bool mergeString(std::string& s) {
        auto space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
            return fail(fmt::format("model.merges[{}]: \"{}\" is not two tokens separated by one space", merges.size(), s));
        merges.emplace_back(s.substr(0, space), s.substr(space + 1));
        return true;
    }

    // The open containers, outermost first. The pointers hold because a parent receives no further
    // element while its child is open, so an array cannot reallocate beneath them.
    std::vector<Json*> stack_;
    std::vector<bool> modelFrame_;
    Json* slot_ = nullptr;
    std::int32_t* pendingId_ = nullptr;
    std::string lastKey_;
    const std::string* token_ = nullptr;
    std::string pair_[2];
    int pairCount_ = 0;
    Mode mode_ = Mode::tree;
    Pending pending_ = Pending::none;
};

// ---- small typed readers over the tree ----

const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// The fallback covers only a missing or null value. A 0, 1 or "true" is refused instead of being
// converted.
bool flag(const Json& obj, const char* key, bool fallback, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v) return fallback;
    if (!v->is_boolean()) refuse(where + "." + key + " is not a boolean");
    return v->get<bool>();
}

std::string text(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v) refuse(where + "." + key + " is missing");
    if (!v->is_string()) refuse(where + "." + key + " is not a string");
    return v->get<std::string>();
}

std::string typeOf(const Json& obj, const std::string& where) {
    if (!obj.is_object()) refuse(where + " is not an object");
    return text(obj, "type", where);
}

// Demands exactly one key, so an object giving both forms is refused rather than one of them being
// picked. A known key with a non-string value falls through to the last refusal.
tokenizer_detail::Pattern pattern(const Json& obj, const std::string& where) {
    const Json* p = member(obj, "pattern");
    if (!p || !p->is_object() || p->size() != 1) refuse(where + ".pattern must be an object with \"String\" or \"Regex\"");
    tokenizer_detail::Pattern out;
    if (auto it = p->find("String"); it != p->end() && it->is_string()) {
        out.literal = it->get<std::string>();
        return out;
    }
    if (auto it = p->find("Regex"); it != p->end() && it->is_string()) {
        std::string source = it->get<std::string>();
        // ICU functions do nothing when handed a failing status, so it has to start as
        // U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        out.regex.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parseError, status));
        if (U_FAILURE(status) || !out.regex)
            refuse(fmt::format("{}.pattern: the regular expression \"{}\" does not compile ({})", where, source, u_errorName(status)));
        // The source text is kept in literal for a regular expression too, so users must test
        // regex, not literal, to tell the two forms apart.
        out.literal = std::move(source);
        return out;
    }
    refuse(where + ".pattern must hold a \"String\" or \"Regex\" string");
}

// Appends to out in the order of application and adds nothing for a Sequence itself. A Sequence of
// Prepend and an inner Sequence of NFC and Replace becomes prepend, nfc, replace. The path in
// where grows with each level, so an error names the exact component.
void readNormalizer(const Json& obj, const std::string& where, std::vector<tokenizer_detail::Normalizer>& out) {
    using tokenizer_detail::Normalizer;
    std::string type = typeOf(obj, where);
    Normalizer n;
    if (type == "Sequence") {
        const Json* list = member(obj, "normalizers");
        if (!list || !list->is_array()) refuse(where + ".normalizers is not a list");
        for (std::size_t i = 0; i < list->size(); ++i)
            readNormalizer((*list)[i], fmt::format("{}.normalizers[{}]", where, i), out);
        return;
    } else if (type == "Replace") {
        n.kind = Normalizer::Kind::replace;
        n.pattern = pattern(obj, where);
        n.content = text(obj, "content", where);
    } else if (type == "Prepend") {
        n.kind = Normalizer::Kind::prepend;
        n.content = text(obj, "prepend", where);
    } else if (type == "NFC") {
        n.kind = Normalizer::Kind::nfc;
    } else if (type == "NFKC") {
        n.kind = Normalizer::Kind::nfkc;
    } else {
        refuse(fmt::format("{} of type \"{}\" is not supported", where, type));
    }
    out.push_back(std::move(n));
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which gives code points for valid
// UTF-8. The three bytes E2 96 81 count as 1, while a letter followed by a combining accent counts
// as 2.
std::size_t utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Flattens sequences the same way as readNormalizer. Names are compared exactly, including case,
// and an unknown one is refused, since ignoring it would change how text is split.
void readPreTokenizer(const Json& obj, const std::string& where, std::vector<tokenizer_detail::PreTokenizer>& out) {
    using tokenizer_detail::PreTokenizer;
    using tokenizer_detail::SplitBehavior;
    std::string type = typeOf(obj, where);
    PreTokenizer p;
    if (type == "Sequence") {
        const Json* list = member(obj, "pretokenizers");
        if (!list || !list->is_array()) refuse(where + ".pretokenizers is not a list");
        for (std::size_t i = 0; i < list->size(); ++i)
            readPreTokenizer((*list)[i], fmt::format("{}.pretokenizers[{}]", where, i), out);
        return;
    } else if (type == "Split") {
        p.kind = PreTokenizer::Kind::split;
        p.pattern = pattern(obj, where);
        std::string behavior = text(obj, "behavior", where);
        if (behavior == "Removed") p.behavior = SplitBehavior::removed;
        else if (behavior == "Isolated") p.behavior = SplitBehavior::isolated;
        else if (behavior == "MergedWithPrevious") p.behavior = SplitBehavior::mergedWithPrevious;
        else if (behavior == "MergedWithNext") p.behavior = SplitBehavior::mergedWithNext;
        else if (behavior == "Contiguous") p.behavior = SplitBehavior::contiguous;
        else refuse(fmt::format("{}.behavior \"{}\" is not supported", where, behavior));
        p.invert = flag(obj, "invert", false, where);
    } else if (type == "Metaspace") {
        p.kind = PreTokenizer::Kind::metaspace;
        p.replacement = text(obj, "replacement", where);
        if (utf8Length(p.replacement) != 1) refuse(where + ".replacement must be one character");
        // prepend_scheme wins when it is set, and add_prefix_space is then not looked at. Without
        // it, true or absent means always and false means never; "first" can be chosen only
        // through prepend_scheme.
        if (const Json* scheme = member(obj, "prepend_scheme")) {
            std::string s = scheme->is_string() ? scheme->get<std::string>() : std::string();
            if (s == "always") p.prependScheme = tokenizer_detail::PrependScheme::always;
            else if (s == "first") p.prependScheme = tokenizer_detail::PrependScheme::first;
            else if (s == "never") p.prependScheme = tokenizer_detail::PrependScheme::never;
            else refuse(where + ".prepend_scheme is not \"always\", \"first\" or \"never\"");
        } else {
            p.prependScheme = flag(obj, "add_prefix_space", true, where) ? tokenizer_detail::PrependScheme::always
                                                                          : tokenizer_detail::PrependScheme::never;
        }
        p.splitOnReplacement = flag(obj, "split", true, where);
    } else {
        refuse(fmt::format("{} of type \"{}\" is not supported", where, type));
    }
    out.push_back(std::move(p));
}

void mustBeNull(const Json& root, const char* key) {
    if (member(root, key)) refuse(fmt::format("{} must be null", key));
}

// Checks the shape alone; what the object holds is not read.
void mayBeObject(const Json& root, const char* key) {
    if (const Json* v = member(root, key); v && !v->is_object()) refuse(fmt::format("{} must be null or an object", key));
}

// Moves the vocabulary out of the reader and resolves token names to ids against it. It must run
// before readAddedTokens, which compares its tokens with the finished vocabulary.
void readModel(Reader& reader, const Json& model, Model& out) {
    std::string type = typeOf(model, "model");
    if (type != "BPE") refuse(fmt::format("model of type \"{}\" is not supported", type));
    if (member(model, "dropout")) refuse("model.dropout must be null");
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (const Json* v = member(model, key); v && !(v->is_string() && v->get<std::string>().empty()))
            refuse(fmt::format("model.{} must be null or empty", key));
    }
    if (!reader.sawVocab) refuse("model.vocab is missing or not an object");
    // A proper list was streamed and its placeholder erased, so a value still in the tree is of
    // some other type. Absent or null merges pass and leave the merge table empty.
    if (member(model, "merges")) refuse("model.merges is not a list");

    auto& bpe = out.bpe;
    bpe.vocab = std::move(reader.vocab);
    bpe.byteFallback = flag(model, "byte_fallback", false, "model");
    bpe.fuseUnk = flag(model, "fuse_unk", false, "model");
    bpe.ignoreMerges = flag(model, "ignore_merges", false, "model");
    if (const Json* unk = member(model, "unk_token")) {
        if (!unk->is_string()) refuse("model.unk_token is not a string");
        auto it = bpe.vocab.find(unk->get<std::string>());
        if (it == bpe.vocab.end()) refuse("model.unk_token \"" + unk->get<std::string>() + "\" is not in the vocabulary");
        bpe.unkId = it->second;
    }
    // The array starts as zeros, and 0 is a valid id, so missing bytes need an explicit -1.
    bpe.byteIds.fill(-1);
    for (int b = 0; b < 256; ++b) {
        // The hex digits are upper case and padded to two: byte 10 is looked up as "<0x0A>". A
        // missing byte token is not an error, even with byte_fallback set.
        if (auto it = bpe.vocab.find(fmt::format("<0x{:02X}>", b)); it != bpe.vocab.end()) bpe.byteIds[static_cast<std::size_t>(b)] = it->second;
    }

    bpe.merges.reserve(reader.merges.size());
    std::string joined;
    // Each merge needs three tokens in the vocabulary: "l o" needs "l", "o" and "lo". Storing the
    // merged id here means that it can be read from the table without joining strings again.
    for (std::size_t rank = 0; rank < reader.merges.size(); ++rank) {
        const auto& [a, b] = reader.merges[rank];
        auto ia = bpe.vocab.find(a);
        auto ib = bpe.vocab.find(b);
        joined.assign(a).append(b);
        auto ij = bpe.vocab.find(joined);
        const std::string* missing = ia == bpe.vocab.end() ? &a : ib == bpe.vocab.end() ? &b : ij == bpe.vocab.end() ? &joined : nullptr;
        if (missing) refuse(fmt::format("model.merges[{}]: the token \"{}\" is not in the vocabulary", rank, *missing));
        // Packs both ids into one key with the left one on top, so order counts: ids 5 and 7 give
        // 5 * 2^32 + 7 = 21474836487, and 7 and 5 give another key. The casts through uint32 keep
        // the right id out of the upper half.
        std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ia->second)) << 32) |
                            static_cast<std::uint32_t>(ib->second);
        // emplace leaves an existing entry alone, so its result reveals a repeated pair, which
        // would otherwise have two ranks.
        if (!bpe.merges.emplace(key, std::pair{static_cast<std::int32_t>(rank), ij->second}).second)
            refuse(fmt::format("model.merges[{}]: the merge \"{} {}\" appears twice", rank, a, b));
    }
    reader.merges.clear();
    // clear alone keeps the capacity, and the reader lives until build returns, so this asks for
    // the memory back early.
    reader.merges.shrink_to_fit();
}

// Checks each token against the list so far and against the vocabulary, then fills the tries. It
// needs out.bpe and out.normalizers in place, the latter because normalize runs over the contents
// at the end.
void readAddedTokens(const Json& root, const std::unordered_set<std::int32_t>& vocabIds, Model& out) {
    const Json* list = member(root, "added_tokens");
    if (!list) return;
    if (!list->is_array()) refuse("added_tokens is not a list");
    std::unordered_set<std::int32_t> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& t = (*list)[i];
        std::string where = fmt::format("added_tokens[{}]", i);
        if (!t.is_object()) refuse(where + " is not an object");
        const Json* id = member(t, "id");
        if (!id || !id->is_number_integer()) refuse(where + ".id is missing or not an integer");
        // The parser stores non-negative numbers as unsigned and negative ones as signed, so each
        // kind needs just one bound checked. Reading a huge unsigned value as signed first could
        // make it wrap.
        if (id->is_number_unsigned() ? id->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxId) : id->get<std::int64_t>() < 0)
            refuse(where + ".id is outside 0...2147483647");
        tokenizer_detail::AddedToken token;
        token.id = static_cast<std::int32_t>(id->get<std::int64_t>());
        token.content = text(t, "content", where);
        if (token.content.empty()) refuse(where + ".content is empty");
        token.singleWord = flag(t, "single_word", false, where);
        token.lstrip = flag(t, "lstrip", false, where);
        token.rstrip = flag(t, "rstrip", false, where);
        token.normalized = flag(t, "normalized", true, where);
        token.special = flag(t, "special", false, where);
        if (!seen.insert(token.id).second) refuse(fmt::format("{}: the id {} appears twice", where, token.id));
        if (out.addedByContent.count(token.content)) refuse(where + ": the token \"" + token.content + "\" appears twice");
        // A token may repeat a vocabulary entry if both agree on the id. Otherwise its id must be
        // unused there, and it counts towards extraCount so that size does not count shared tokens
        // twice.
        if (auto v = out.bpe.vocab.find(token.content); v != out.bpe.vocab.end()) {
            if (v->second != token.id)
                refuse(fmt::format("{}: \"{}\" has id {} but the vocabulary gives it {}", where, token.content, token.id, v->second));
        } else {
            if (vocabIds.count(token.id))
                refuse(fmt::format("{}: the id {} of \"{}\" belongs to another vocabulary token", where, token.id, token.content));
            ++out.extraCount;
        }
        out.addedByContent.emplace(token.content, token.id);
        out.added.push_back(std::move(token));
    }
    for (std::size_t i = 0; i < out.added.size(); ++i) {
        const auto& token = out.added[i];
        // The tries store the position in out.added, not the token id, so a match leads to the
        // token's flags as well. The order of added must therefore not change afterwards.
        auto index = static_cast<std::int32_t>(i);
        if (token.normalized) {
            // The content goes through the same normalizer chain as the text it will be matched
            // against; otherwise a token altered by the chain could not be found. If it normalizes
            // to nothing, insert ignores it.
            std::string normalizedContent = tokenizer_detail::normalize(out, token.content);
            out.normalizedTrie.insert(normalizedContent, index);
        } else {
            out.rawTrie.insert(token.content, index);
        }
    }
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<tokenizer_detail::Model> model) : model_(std::move(model)) {}
Tokenizer::~Tokenizer() = default;

// Parses and checks both documents and returns a tokenizer only once the whole model is built; a
// refusal on the way throws, and the partial model is freed by its unique_ptr.
std::shared_ptr<const Tokenizer> Tokenizer::build(std::string_view tokenizerJson, std::string_view tokenizerConfigJson) {
    // The configuration carries nothing the encoder needs, but it must be a well-formed object.
    {
        // The last argument turns exceptions off, so a syntax error comes back as a discarded
        // value and can be reported as a MurnvaleError. The block ends the tree's life before the
        // large parse begins.
        Json config = Json::parse(tokenizerConfigJson.begin(), tokenizerConfigJson.end(), nullptr, false);
        if (config.is_discarded()) throw MurnvaleError("tokenizer_config.json: malformed JSON");
        if (!config.is_object()) throw MurnvaleError("tokenizer_config.json: the top level is not an object");
    }

    Reader reader;
    // The final true demands that the input ends after the document, so trailing text is refused.
    bool ok = Json::sax_parse(tokenizerJson.begin(), tokenizerJson.end(), &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok || !reader.error.empty()) refuse(reader.error.empty() ? std::string("malformed JSON") : reader.error);
    const Json& root = reader.root;
    if (!root.is_object()) refuse("the top level is not an object");

    mustBeNull(root, "truncation");
    mustBeNull(root, "padding");
    mayBeObject(root, "post_processor");
    mayBeObject(root, "decoder");

    auto model = std::make_unique<tokenizer_detail::Model>();
    // The normalizers must be read before the added tokens, whose contents are normalized with
    // them.
    if (const Json* n = member(root, "normalizer")) readNormalizer(*n, "normalizer", model->normalizers);
    if (const Json* p = member(root, "pre_tokenizer")) readPreTokenizer(*p, "pre_tokenizer", model->preTokenizers);
    const Json* m = member(root, "model");
    if (!m) refuse("model is missing");
    readModel(reader, *m, *model);
    readAddedTokens(root, reader.ids, *model);
    return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(model)));
}

// Looks up the exact content, without normalizing it. A token found in both tables has the same id
// in each, as readAddedTokens enforces, so the order of the lookups does not affect the result.
std::optional<std::int32_t> Tokenizer::tokenId(std::string_view token) const {
    if (auto it = model_->addedByContent.find(token); it != model_->addedByContent.end()) return it->second;
    if (auto it = model_->bpe.vocab.find(token); it != model_->bpe.vocab.end()) return it->second;
    return std::nullopt;
}

// A count of distinct tokens, not a bound on ids, since gaps are allowed: vocabulary ids 0, 1 and
// 5 plus an added token with id 9 give 4.
std::size_t Tokenizer::size() const { return model_->bpe.vocab.size() + model_->extraCount; }

// Measured in bytes, with normalized tokens counted by their normalized form; it is 0 when both
// tries are empty.
std::size_t Tokenizer::longestAddedToken() const {
    return std::max(model_->rawTrie.maxLength(), model_->normalizedTrie.maxLength());
}

}  // namespace murnvale::rt

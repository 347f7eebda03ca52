// Safari's Bookmarks.plist, binary or XML. The property-list library walks
// nested objects by recursion and follows shared references by copying, so
// a hostile file could overflow the stack or explode in size: the object
// graph (binary) or the tag nesting (XML) is checked here before the library
// sees the bytes. Then the bookmark tree is walked under its own limits.
#include <plist/plist.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "NativeReadInternal.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::NativeLocalContentParser {

namespace {

// Turns a bookmark property list into text chunks. The function bookmarks reads the file under a
// size limit, has the raw bytes checked, parses them with libplist and sends a Walk through the
// tree from the root dictionary. The check must stay ahead of the parse, and both must choose
// between binary and XML in the same way. Walk carries its chunks and totals through the
// recursion, so its limits hold for the whole file and not per folder. Broken or oversized plist
// structure ends in unreadable, unexpected bookmark content in fail with a message in Chinese.
[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Far deeper than a 32-level bookmark tree needs (two plist levels per node),
// far shallower than what would exhaust the stack.
constexpr std::size_t kMaximumPlistNesting = 128;
// Objects reached counting every shared reference again: what the library would build.
constexpr std::size_t kMaximumPlistExpansion = 1'000'000;

[[noreturn]] void unreadable() { throw std::runtime_error("the property list does not parse"); }

// The caller must have checked that at + width lies inside the bytes, and width may not exceed 8.
// The bytes 01 02 give 258.
std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// Children of a binary container object, as object indices; empty for a leaf.
std::vector<std::uint64_t> binaryChildren(std::string_view bytes, std::uint64_t offset, std::size_t refSize,
                                          std::uint64_t objects, std::size_t tableStart) {
    // The offset comes from the file itself; objects have to lie before the offset table.
    if (offset >= tableStart) unreadable();
    auto marker = static_cast<std::uint8_t>(bytes[offset]);
    std::uint8_t type = marker >> 4;
    // The high half of the marker is the type: array, set or dictionary. Other types hold no
    // references.
    if (type != 0xA && type != 0xC && type != 0xD) return {};
    std::uint64_t count = marker & 0x0F;
    std::uint64_t at = offset + 1;
    // A low half of 15 means that the count follows as an integer object. DF 11 01 00 is a
    // dictionary whose count takes two bytes: 256 entries.
    if (count == 0x0F) {
        if (at >= tableStart) unreadable();
        auto intMarker = static_cast<std::uint8_t>(bytes[at]);
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) unreadable();
        std::size_t width = std::size_t(1) << (intMarker & 0x0F);
        if (at + 1 + width > tableStart) unreadable();
        count = bigEndian(bytes, static_cast<std::size_t>(at + 1), width);
        at += 1 + width;
    }
    // A dictionary stores one reference for the key and one for the value of each entry.
    std::uint64_t refs = type == 0xD ? count * 2 : count;
    // The first test catches counts whose doubling wraps around: 2^63 entries would become 0
    // references and pass the second. Dividing the space left, rather than multiplying refs,
    // cannot overflow, and it keeps the reserve below within the size of the file.
    if (count > tableStart || refs > (tableStart - at) / refSize) unreadable();
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(refs));
    for (std::uint64_t i = 0; i < refs; ++i) {
        std::uint64_t ref = bigEndian(bytes, static_cast<std::size_t>(at + i * refSize), refSize);
        // The index is used unchecked for onPath and the offset table, so it has to be refused
        // here.
        if (ref >= objects) unreadable();
        out.push_back(ref);
    }
    return out;
}

void checkBinaryGraph(std::string_view bytes, const CancellationCheck& cancelled) {
    // Eight bytes of header and 32 of trailer are the least a binary list can have; the trailer
    // reads below rely on it.
    if (bytes.size() < 8 + 32) unreadable();
    const std::size_t trailer = bytes.size() - 32;
    const std::size_t offsetSize = static_cast<std::uint8_t>(bytes[trailer + 6]);
    const std::size_t refSize = static_cast<std::uint8_t>(bytes[trailer + 7]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
    // The last test makes the whole offset table fit before the trailer, so offsetOf can read any
    // index below objects. It also ties the size of onPath to the file: 100 bytes of table with
    // 2-byte offsets allow 50 objects.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objects == 0 || top >= objects ||
        table < 8 || table > trailer || objects > (trailer - table) / offsetSize)
        unreadable();
    const auto tableStart = static_cast<std::size_t>(table);
    auto offsetOf = [&](std::uint64_t index) {
        return bigEndian(bytes, static_cast<std::size_t>(table + index * offsetSize), offsetSize);
    };
    // Depth-first with an explicit stack; an object met again on its own path is a cycle.
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> children;
        // Lets a frame carry on with its next child once a deeper one has been popped.
        std::size_t next = 0;
    };
    // Marks only the objects on the current path. One shared by two parents is legal and is walked
    // twice.
    std::vector<bool> onPath(static_cast<std::size_t>(objects), false);
    std::vector<Frame> stack;
    std::size_t expanded = 1;
    stack.push_back({top, binaryChildren(bytes, offsetOf(top), refSize, objects, tableStart)});
    onPath[static_cast<std::size_t>(top)] = true;
    while (!stack.empty()) {
        // Valid only until the push_back below, which may move the frames.
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            onPath[static_cast<std::size_t>(frame.object)] = false;
            stack.pop_back();
            continue;
        }
        std::uint64_t child = frame.children[frame.next++];
        // Sharing multiplies: six arrays, each naming the next one ten times and the last a leaf,
        // reach 1,111,111 objects and are refused.
        if (++expanded > kMaximumPlistExpansion) unreadable();
        if (expanded % 4'096 == 0) throwIfCancelled(cancelled);
        if (onPath[static_cast<std::size_t>(child)]) unreadable();
        auto grandChildren = binaryChildren(bytes, offsetOf(child), refSize, objects, tableStart);
        // Leaves and empty containers never go on the stack, so they count towards the expansion
        // but not the nesting.
        if (grandChildren.empty()) continue;
        if (stack.size() + 1 > kMaximumPlistNesting) unreadable();
        onPath[static_cast<std::size_t>(child)] = true;
        stack.push_back({child, std::move(grandChildren)});
    }
}

// Nesting of <array> and <dict> elements; comments and the like are not
// understood, so they can only make the count higher, never lower.
void checkXmlNesting(std::string_view bytes) {
    std::size_t depth = 0;
    for (std::size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at + 1)) {
        auto tag = [&](std::string_view name) { return bytes.compare(at + 1, name.size(), name) == 0; };
        auto selfClosing = [&] {
            auto end = bytes.find('>', at);
            return end != std::string_view::npos && end > at && bytes[end - 1] == '/';
        };
        // The name comparison only looks at a prefix; this keeps a longer name such as
        // <dictionary> from counting as <dict>.
        auto boundary = [&](std::size_t n) {
            return at + 1 + n < bytes.size() && (bytes[at + 1 + n] == '>' || bytes[at + 1 + n] == ' ' ||
                                                 bytes[at + 1 + n] == '/' || bytes[at + 1 + n] == '\t' ||
                                                 bytes[at + 1 + n] == '\n' || bytes[at + 1 + n] == '\r');
        };
        if ((tag("array") && boundary(5)) || (tag("dict") && boundary(4))) {
            if (!selfClosing() && ++depth > kMaximumPlistNesting) unreadable();
        } else if ((tag("/array") && boundary(6)) || (tag("/dict") && boundary(5))) {
            if (depth > 0) --depth;
        }
    }
}

// Freeing the root frees the whole tree, so pointers taken from nodes must not outlive it.
struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};



// The two messages for one field: wrong type or content, and too long.
struct FieldName {
    const char* changed;
    const char* tooLong;
};
constexpr FieldName kType{"Safari 书签类型 格式已变化", "Safari 书签类型 超过当前长度上限"};
constexpr FieldName kAddress{"Safari 书签网址 格式已变化", "Safari 书签网址 超过当前长度上限"};
constexpr FieldName kTitle{"Safari 书签标题 格式已变化", "Safari 书签标题 超过当前长度上限"};
constexpr FieldName kIdentifier{"Safari 书签标识 格式已变化", "Safari 书签标识 超过当前长度上限"};

// Optional excuses only a missing value, which reads as empty; one that is present with the wrong
// type fails all the same.
std::string field(plist_t value, const FieldName& name, bool optional) {
    if (!value && optional) return "";
    if (!value || plist_get_node_type(value) != PLIST_STRING) fail(name.changed);
    std::uint64_t length = 0;
    const char* p = plist_get_string_ptr(value, &length);
    if (!p) fail(name.changed);
    std::string_view text(p, static_cast<std::size_t>(length));
    if (text.find('\0') != std::string_view::npos) fail(name.changed);
    if (text.size() > kMaximumBookmarkFieldBytes) fail(name.tooLong);
    return std::string(text);
}

// Gives null for a missing key. The item still belongs to the dictionary and must not be freed.
plist_t item(plist_t dict, const char* key) { return plist_dict_get_item(dict, key); }

struct Walk {
    const CancellationCheck& cancelled;
    std::vector<ParsedChunk> chunks;
    // Counts every visited node, folders and proxies included, and stands in as the id of a
    // bookmark without one.
    std::size_t nodes = 0;
    std::size_t bytes = 0;

    void visit(plist_t node, int depth) {
        throwIfCancelled(cancelled);
        ++nodes;
        // The root has depth 0. Testing before the children are read bounds the recursion itself.
        if (depth > kMaximumBookmarkDepth || nodes > kMaximumBookmarkNodes) fail("Safari 书签超过当前层级或记录上限");
        std::string type = field(item(node, "WebBookmarkType"), kType, false);
        if (type == "WebBookmarkTypeList") {
            plist_t children = item(node, "Children");
            bool valid = children && plist_get_node_type(children) == PLIST_ARRAY &&
                         plist_array_get_size(children) <= kMaximumBookmarkNodes;
            const std::uint32_t count = valid ? plist_array_get_size(children) : 0;
            // All children are checked before the first is visited, because visit looks up keys
            // and needs a dictionary.
            for (std::uint32_t i = 0; valid && i < count; ++i)
                valid = plist_get_node_type(plist_array_get_item(children, i)) == PLIST_DICT;
            if (!valid) fail("Safari 书签文件夹格式已变化或超过记录上限");
            for (std::uint32_t i = 0; i < count; ++i) visit(plist_array_get_item(children, i), depth + 1);
        } else if (type == "WebBookmarkTypeLeaf") {
            auto url = webURL(field(item(node, "URLString"), kAddress, false));
            // An address that webURL does not accept drops this one bookmark, while a missing one
            // has already failed the whole read in field.
            if (!url) return;
            plist_t titles = item(node, "URIDictionary");
            if (!titles || plist_get_node_type(titles) != PLIST_DICT) fail("Safari 书签标题格式已变化");
            std::string title = field(item(titles, "title"), kTitle, true);
            std::string id = field(item(node, "WebBookmarkUUID"), kIdentifier, true);
            if (id.empty()) id = std::to_string(nodes);
            auto made = webChunks("safari-bookmark:" + id, title, *url, WorkContentKind::bookmark, std::nullopt);
            for (const auto& chunk : made) bytes += chunk.text.size();
            // Tested before the new chunks are added, so the list never exceeds the limit.
            if (chunks.size() + made.size() > kMaximumChunks || bytes > kMaximumTextBytes)
                fail("Safari 书签超过当前记录或文本上限");
            for (auto& chunk : made) chunks.push_back(std::move(chunk));
        } else if (type != "WebBookmarkTypeProxy") {
            // An unknown type stops the read instead of quietly losing entries; proxy nodes are
            // passed over.
            fail("Safari 书签类型已变化，无法安全读取");
        }
    }
};

}  // namespace

std::vector<ParsedChunk> bookmarks(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    std::string bytes = boundedRead(file, kBookmarksFileBytes, cancelled);
    plist_t raw = nullptr;
    native::checkPropertyList(bytes, cancelled);
    // Must match the test in checkPropertyList, or the bytes would go to a parser they were not
    // checked for.
    if (bytes.rfind("bplist00", 0) == 0)
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    else
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    if (!raw) unreadable();
    // Owns the tree from here on, so it is freed when the walk throws.
    std::unique_ptr<void, PlistFree> root(raw);
    if (plist_get_node_type(raw) != PLIST_DICT) fail("Safari 书签格式已变化");
    Walk walk{cancelled, {}};
    walk.visit(raw, 0);
    // A member is not moved on return by itself; without std::move the chunks would be copied.
    return std::move(walk.chunks);
}

}  // namespace murnvale::NativeLocalContentParser

namespace murnvale::native {

// Input shorter than eight bytes does not match and goes to the XML check, which accepts it if it
// finds no tags.
void checkPropertyList(std::string_view bytes, const CancellationCheck& cancelled) {
    if (bytes.substr(0, 8) == "bplist00")
        NativeLocalContentParser::checkBinaryGraph(bytes, cancelled);
    else
        NativeLocalContentParser::checkXmlNesting(bytes);
}

}  // namespace murnvale::native

// Cloud work sources and the three ways their items reach the index: pages,
// inline snapshots and streamed snapshot files. Every delivery is checked whole
// against the source's sync epoch and cursor before anything is written.
#include "murnvale/storage/WorkItems.h"

#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>

#include "Internal.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

namespace murnvale::storage {

namespace {

// Limits named Characters are compared with grapheme counts, limits named Bytes with encoded
// sizes. The byte values are 64 KiB of text per chunk, 256 MiB per asset, 32 MiB of text per
// inline snapshot and 4 MiB of text per batch of a streamed file.
constexpr std::size_t kPageItems = 500;
constexpr std::size_t kPageDeletions = 500;
constexpr std::size_t kIdCharacters = 1024;
constexpr std::size_t kTitleCharacters = 2000;
constexpr std::size_t kItemChunks = 1000;
constexpr std::size_t kChunkBytes = 65536;
constexpr std::int64_t kAssetBytes = 268435456;
constexpr std::size_t kSnapshotItems = 10000;
constexpr std::uint64_t kSnapshotBytes = 33554432;
constexpr std::uint64_t kFileBatchBytes = 4194304;
constexpr std::size_t kPieceCharacters = 400;

const char* const kPageInvalid = "同步页已失效或数据无效，请重新同步";
const char* const kItemInvalid = "云端内容超出所选范围或处理上限";
const char* const kAssetInvalid = "云端附件元数据无效或超过 256 MB 上限";
const char* const kSnapshotInvalid = "完整同步已失效或超过处理上限";
const char* const kSnapshotFileInvalid = "完整同步已失效，请重新同步";
const char* const kSourceInvalid = "云端来源配置无效";

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// One code point of well-formed UTF-8 at `i`, advancing `i`; U+FFFD on a bad byte.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // The caller must pass an `i` below the size. For example, EF BC 91 gives two extra bytes and
    // a first part of 0xF, which grows to 0x3FC and then to U+FF11, the full-width digit one.
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    // Bytes 80 to BF can only continue a sequence, so one found in first place gets -1 and becomes
    // U+FFFD.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    char32_t c = b & (0x3F >> extra);
    for (; extra > 0 && i < s.size(); --extra) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    // Text that ends inside a sequence leaves `extra` above zero and also yields U+FFFD, which
    // isHexDigit refuses.
    return extra == 0 ? c : 0xFFFD;
}

// Hexadecimal digits as the platform's character test has them: ASCII and their full-width forms.
bool isHexDigit(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

// Sixty-four digits are the length of a 256-bit digest in hexadecimal. Either letter case passes;
// an empty text leaves `n` at 0 and is refused.
bool isDigest(std::string_view s) {
    std::size_t i = 0, n = 0;
    while (i < s.size()) {
        if (!isHexDigit(nextCodePoint(s, i))) return false;
        ++n;
    }
    // Each digit is a single code point, so code points and characters agree here.
    return n == 64;
}

// The sender chooses the name and later code builds paths from it, so besides
// being one path component it must not be "." or ".." nor hold control characters.
bool isSafeFilename(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name) {
        // Without the cast, UTF-8 bytes from 80 up would be negative where char is signed, fall
        // below 0x20 and get every non-ASCII name refused.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return detail::lastPathComponent(name) == name;
}

bool isAllowedURL(const Url& url) { return url.scheme() == "https" && !url.userInfo(); }

std::uint64_t chunkTextBytes(const CloudWorkItem& item) {
    std::uint64_t n = 0;
    for (const ParsedChunk& c : item.chunks) n += c.text.size();
    return n;
}

// Pieces of at most 400 characters; an empty text is one empty piece.
std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    do {
        // Cutting by graphemes keeps a visible character whole across pieces. A text of 900
        // characters gives pieces of 400, 400 and 100.
        std::string piece = text::graphemePrefix(text, kPieceCharacters);
        // The size has to be read before the piece is moved into the result.
        text.remove_prefix(piece.size());
        out.push_back(std::move(piece));
    } while (!text.empty());
    return out;
}

// The result points into `sources`, so it is valid only while the caller keeps that vector alive
// and unchanged; null means an unknown id.
const CloudWorkSource* findSource(const std::vector<CloudWorkSource>& sources, const std::string& id) {
    for (const CloudWorkSource& s : sources)
        if (s.id == id) return &s;
    return nullptr;
}

// Both snapshot commits require this; a page commit does not ask for it.
bool runsOnDevice(const CloudWorkSource& s) {
    return s.execution == ConnectorExecution::device || s.execution == ConnectorExecution::hybrid;
}

// Any state other than these two may commit, so a source that is still syncing can take its next
// page.
bool acceptsCommits(const CloudWorkSource& s) {
    return s.state != WorkSourceState::paused && s.state != WorkSourceState::needsAuthorization;
}

// Checks one item on its own and throws at the first group of rules it breaks. Rules between
// items, such as unique ids, belong to the callers. The asset has its own message, so its checks
// run only after the rest has passed.
void checkItem(const CloudWorkItem& item, const CloudWorkSource& source) {
    const std::size_t idLength = text::graphemeCount(item.id);
    bool ok = !item.id.empty() && idLength <= kIdCharacters && !hasNul(item.id) && !item.version.empty() &&
              text::graphemeCount(item.title) <= kTitleCharacters;
    // The item must name one of the collections chosen for this source; anything outside them is
    // refused even if it is well formed.
    if (ok) {
        ok = false;
        for (const WorkCollection& c : source.collections)
            if (c.id == item.collectionID) ok = true;
    }
    // Chunks may not bring their own embedding, and their size is counted in bytes, not
    // characters.
    if (ok && item.chunks.size() > kItemChunks) ok = false;
    for (const ParsedChunk& c : item.chunks)
        if (ok && (c.embedding || c.text.size() > kChunkBytes)) ok = false;
    if (ok && item.originalURL && !isAllowedURL(*item.originalURL)) ok = false;
    // A metadata-only item may still carry chunks, as long as their text is empty.
    if (ok && item.availability == WorkContentAvailability::metadataOnly)
        for (const ParsedChunk& c : item.chunks)
            if (!c.text.empty()) ok = false;
    if (!ok) throw MurnvaleError(kItemInvalid);
    if (const auto& a = item.asset) {
        if (a->id.empty() || a->byteCount < 0 || a->byteCount > kAssetBytes || !isDigest(a->sha256) ||
            !isSafeFilename(a->filename))
            throw MurnvaleError(kAssetInvalid);
    }
}

}  // namespace

// Decodes every stored payload on each call. Both commit paths read the sources afresh this way,
// so epoch and cursor are compared with what the database holds at that moment.
std::vector<CloudWorkSource> storedWorkSources(IndexConnection& c) {
    std::vector<CloudWorkSource> out;
    Statement s = c.statement("SELECT payload FROM work_sources ORDER BY id");
    while (s.step()) out.push_back(json::decode<CloudWorkSource>(s.blob(0).view()));
    return out;
}

std::vector<CloudWorkSource> WorkItems::workSources() { return storedWorkSources(c_); }

// Besides outside callers, commitWorkPage goes through here to store the new cursor and state, so
// a source has to satisfy these rules on each page commit too.
void WorkItems::saveWorkSource(const CloudWorkSource& source) {
    WorkOnlyWrite localCachesStay(c_, [&](const MirroredWrite& w) { c_.workCache_->sourceSaved(w); });
    bool ok = false;
    for (const WorkProvider& p : WorkProvider::all())
        if (p.id == source.providerID) ok = true;
    const Url& url = source.serviceURL;
    ok = ok && url.scheme() == "https" && url.host() && !url.userInfo() && !source.id.empty() &&
         !source.connectionID.empty() && !source.collections.empty() && !hasNul(source.id) &&
         !hasNul(source.connectionID);
    // Collection ids must be unique within the source, since checkItem looks an item's collection
    // up by id alone.
    std::set<std::string> ids;
    for (const WorkCollection& c : source.collections)
        if (hasNul(c.id) || !ids.insert(c.id).second) ok = false;
    if (!ok) throw MurnvaleError(kSourceInvalid);
    // The id is the key, so saving an existing source replaces its whole payload, cursor and epoch
    // included.
    c_.run("INSERT INTO work_sources VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload",
        {source.id, Bytes(json::encode(source))});
}

// An id that matches no row deletes nothing, which SQL does not treat as an error.
void WorkItems::removeWorkSource(const std::string& id) {
    WorkOnlyWrite localCachesStay(c_);
    c_.run("DELETE FROM work_sources WHERE id=?", {id});
}

// Counts the items of all sources together.
std::int64_t WorkItems::workItemCount() {
    Statement s = c_.statement("SELECT count(*) FROM work_items");
    return s.step() ? s.integer(0) : 0;
}

// Applies one page in two stages: all checks first, then deletions, items and the new cursor
// inside one savepoint. The snapshot commits also use it, feeding it pages they build themselves.
void WorkItems::commitWorkPage(const CloudWorkPage& page) {
    WorkOnlyWrite localCachesStay(c_, [&](const MirroredWrite& w) { c_.workCache_->itemsChanged(c_, w); });
    const std::vector<CloudWorkSource> sources = storedWorkSources(c_);
    const CloudWorkSource* stored = findSource(sources, page.sourceID);
    // The null test must come first, as the later terms dereference `stored`. The cursor
    // comparison ties the page to the exact point the last commit reached: once the cursor has
    // moved on, the same page no longer matches and is refused.
    bool ok = stored && acceptsCommits(*stored) && page.syncEpoch == stored->syncEpoch &&
              page.previousCursor == stored->cursor && page.items.size() <= kPageItems &&
              page.deletedIDs.size() <= kPageDeletions;
    std::unordered_set<std::string> itemIDs;
    if (ok)
        for (const CloudWorkItem& item : page.items)
            if (!itemIDs.insert(item.id).second) ok = false;
    // An id may not be both delivered and deleted in one page, because the outcome would then
    // depend on the order of the two loops below. An id repeated among the deletions is harmless
    // and passes.
    if (ok)
        for (const std::string& id : page.deletedIDs)
            if (hasNul(id) || itemIDs.count(id)) ok = false;
    // If more pages are promised, the cursor must move; otherwise the next request would start
    // from the same place again.
    if (ok && page.hasMore && (!page.nextCursor || page.nextCursor == page.previousCursor)) ok = false;
    if (!ok) throw MurnvaleError(kPageInvalid);

    // Runs over the whole page before the savepoint opens, so a bad last item stops the good ones
    // before it from being written.
    for (const CloudWorkItem& item : page.items) checkItem(item, *stored);

    // A savepoint can nest, which a plain SQLite transaction cannot, and the snapshot commits call
    // this method from within their own transaction.
    c_.savepoint("work_page", [&] {
        for (const std::string& id : page.deletedIDs) {
            // RETURNING hands back the local id, which is what the cache is told about; the page
            // knows only the remote one.
            Statement s =
                c_.statement("DELETE FROM work_items WHERE source_id=? AND remote_id=? RETURNING id", {page.sourceID, id});
            while (s.step()) c_.workCache_->itemTouched(s.text(0));
        }
        for (const CloudWorkItem& item : page.items) {
            std::optional<std::string> localID;
            {
                Statement s = c_.statement("SELECT id,version FROM work_items WHERE source_id=? AND remote_id=?",
                                        {page.sourceID, item.id});
                if (s.step()) {
                    // An equal version means the stored item is current: its row and chunks stay
                    // as they are, whatever else the delivered item holds.
                    if (s.text(1) == item.version) continue;
                    localID = s.text(0);
                }
            }
            // A changed item keeps its local id across versions, and only an item new to this
            // source gets a fresh one.
            const std::string id = localID ? *localID : uuid::random();
            c_.workCache_->itemTouched(id);
            c_.run("DELETE FROM work_items WHERE id=?", {id});
            // The payload keeps the metadata only. The text goes into work_chunks below, so it is
            // not stored twice.
            CloudWorkItem stripped = item;
            stripped.chunks.clear();
            c_.run("INSERT INTO work_items VALUES(?,?,?,?,?)",
                {id, page.sourceID, item.id, item.version, Bytes(json::encode(stripped))});
            std::vector<ParsedChunk> chunks = item.chunks;
            // An item without chunks still gets one row: the placeholder's empty text becomes one
            // empty piece, carrying a locator that marks it as metadata only.
            if (chunks.empty()) {
                ParsedChunk placeholder;
                placeholder.locator = Locator("仅元数据");
                chunks.push_back(std::move(placeholder));
            }
            for (const ParsedChunk& c : chunks) {
                // Every piece of a chunk gets its own id but repeats the chunk's locator, so a hit
                // in any piece leads to the same place.
                for (std::string& piece : pieces(c.text)) {
                    Statement s = c_.statement("INSERT INTO work_chunks VALUES(?,?,?,?,NULL,NULL)",
                                            {uuid::random(), id, std::move(piece), Bytes(json::encode(c.locator))});
                    // An INSERT without RETURNING yields no row, so getting one is treated as an
                    // error.
                    if (s.step()) throwCode(SQLITE_ROW);
                }
            }
        }
        // Saved inside the savepoint, so the cursor moves together with the items it stands for.
        // The sync time changes only with the last page.
        CloudWorkSource updated = *stored;
        updated.cursor = page.nextCursor;
        updated.state = page.hasMore ? WorkSourceState::syncing : WorkSourceState::ready;
        updated.lastError.reset();
        if (!page.hasMore) updated.lastSync = c_.now();
        saveWorkSource(updated);
    });
}

// Replaces a source's items by the snapshot's: the items go through commitWorkPage in slices, then
// whatever the snapshot did not name is deleted. One transaction spans both steps.
void WorkItems::commitWorkSnapshot(const CloudWorkSnapshot& snapshot) {
    WorkOnlyWrite localCachesStay(c_, [&](const MirroredWrite& w) { c_.workCache_->itemsChanged(c_, w); });
    const std::vector<CloudWorkSource> sources = storedWorkSources(c_);
    const CloudWorkSource* source = findSource(sources, snapshot.sourceID);
    bool ok = source && runsOnDevice(*source) && snapshot.syncEpoch == source->syncEpoch &&
              snapshot.previousCursor == source->cursor && acceptsCommits(*source) &&
              snapshot.items.size() <= kSnapshotItems;
    std::set<std::string> ids;
    std::uint64_t bytes = 0;
    if (ok)
        for (const CloudWorkItem& item : snapshot.items) {
            if (!ids.insert(item.id).second) ok = false;
            // Only chunk text counts towards the 32 MiB, not titles or other metadata.
            bytes += chunkTextBytes(item);
        }
    if (!ok || bytes > kSnapshotBytes) throw MurnvaleError(kSnapshotInvalid);

    const CloudWorkSource src = *source;
    c_.transaction([&] {
        // Each slice must start from the cursor the slice before it stored, or commitWorkPage
        // would refuse it. The random cursors made here form that chain.
        std::optional<std::string> previous = src.cursor;
        const std::size_t n = snapshot.items.size();
        std::size_t start = 0;
        // With 1200 items the slices hold 500, 500 and 200, and only the last has hasMore false.
        // The loop runs once even for an empty snapshot, so the cursor and state still advance.
        do {
            const std::size_t end = std::min(n, start + kPageItems);
            CloudWorkPage page(src.id, src.syncEpoch, previous, uuid::random(), end < n,
                               std::vector<CloudWorkItem>(snapshot.items.begin() + static_cast<std::ptrdiff_t>(start),
                                                          snapshot.items.begin() + static_cast<std::ptrdiff_t>(end)),
                               {});
            commitWorkPage(page);
            previous = page.nextCursor;
            start = end;
        } while (start < n);

        // The ids are collected first so that no DELETE changes the table while the SELECT is
        // still stepping through it.
        std::vector<std::string> gone;
        {
            Statement s = c_.statement("SELECT remote_id FROM work_items WHERE source_id=?", {src.id});
            while (s.step()) {
                std::string id = s.text(0);
                if (!ids.count(id)) gone.push_back(std::move(id));
            }
        }
        for (const std::string& id : gone) {
            Statement s =
                c_.statement("DELETE FROM work_items WHERE source_id=? AND remote_id=? RETURNING id", {src.id, id});
            while (s.step()) c_.workCache_->itemTouched(s.text(0));
        }
    });
}

// Does the same replacement as commitWorkSnapshot without holding all items in memory: they are
// read one at a time, committed in batches, and their ids kept in a temporary table instead of a
// set.
void WorkItems::commitWorkSnapshotFile(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    WorkOnlyWrite localCachesStay(c_, [&](const MirroredWrite& w) { c_.workCache_->itemsChanged(c_, w); });
    WorkSnapshotReader reader(file);
    const CloudWorkSnapshot& header = reader.header();
    const std::vector<CloudWorkSource> sources = storedWorkSources(c_);
    const CloudWorkSource* source = findSource(sources, header.sourceID);
    if (!source || !runsOnDevice(*source) || header.syncEpoch != source->syncEpoch ||
        header.previousCursor != source->cursor || !acceptsCommits(*source))
        throw MurnvaleError(kSnapshotFileInvalid);

    const CloudWorkSource src = *source;
    c_.transaction([&] {
        // A temporary table lasts as long as its connection, so a second run finds it already
        // there; the DELETE makes sure it starts empty.
        c_.execute("CREATE TEMP TABLE IF NOT EXISTS work_snapshot_seen(remote_id TEXT PRIMARY KEY)");
        c_.execute("DELETE FROM work_snapshot_seen");
        std::vector<CloudWorkItem> pending;
        std::uint64_t pendingBytes = 0;
        std::optional<std::string> previous = src.cursor;
        const auto flush = [&](bool hasMore) {
            CloudWorkPage page(src.id, src.syncEpoch, previous, uuid::random(), hasMore, std::move(pending), {});
            commitWorkPage(page);
            previous = page.nextCursor;
            pending.clear();
            pendingBytes = 0;
        };
        while (true) {
            // Cancellation leaves by exception from inside the transaction that also holds the
            // batches already flushed.
            throwIfCancelled(cancelled);
            std::optional<CloudWorkItem> item = reader.next();
            if (!item) break;
            {
                // The primary key rejects an id that occurs twice in the file, even when the two
                // items fall into different batches.
                Statement s = c_.statement("INSERT INTO work_snapshot_seen VALUES(?)", {item->id});
                if (s.step()) throwCode(SQLITE_ROW);
            }
            const std::uint64_t k = chunkTextBytes(*item);
            // Flushes before adding, so a batch passes 4 MiB only when a single item does. With 3
            // MiB pending and 2 MiB arriving, the 3 MiB are committed first.
            if (!pending.empty() && pendingBytes + k > kFileBatchBytes) flush(true);
            pending.push_back(std::move(*item));
            pendingBytes += k;
            if (pending.size() == kPageItems) flush(true);
        }
        // Always needed, even with nothing pending: a file of exactly 500 items was flushed with
        // hasMore true, and this empty page is what marks the source ready.
        flush(false);
        {
            // Has to follow the last flush, when every id of the file has been recorded. A file
            // without items leaves the list empty, so all items of the source go.
            Statement s = c_.statement(
                "DELETE FROM work_items WHERE source_id=? AND remote_id NOT IN (SELECT remote_id FROM "
                "work_snapshot_seen) RETURNING id",
                {src.id});
            while (s.step()) c_.workCache_->itemTouched(s.text(0));
        }
        c_.execute("DELETE FROM work_snapshot_seen");
    });
}

}  // namespace murnvale::storage

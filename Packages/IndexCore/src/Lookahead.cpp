// Work a scan does ahead of the file it is on, so that waits and parsing run
// beside the embedding instead of after it: the versions of the exports
// ahead are taken early (their 0.5 s waits then overlap), and the next file
// is parsed on the utility pool while the runtime encodes the current one.
// Nothing here decides anything: a file's own steps still check its version
// after every wait, and a guess that turns out wrong only costs the work.
#include <exception>

#include "LocalIndexing.h"

#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {
constexpr auto kExportWait = std::chrono::milliseconds(500);

bool isExport(const std::string& path) { return WorkExportParser::extensions().count(DocumentParser::extensionOf(path)) > 0; }
}  // namespace

LocalIndexing::Lookahead* LocalIndexing::lookaheadFor(const std::string& scanID) const {
    return lookahead_ && lookahead_->scanID == scanID ? lookahead_ : nullptr;
}

void LocalIndexing::takeExportTickets(Lookahead& ahead) {
    ahead.tickets.erase(ahead.tickets.begin(), ahead.tickets.lower_bound(ahead.current));
    ahead.cursor = std::max(ahead.cursor, ahead.current);
    while (ahead.tickets.size() < kExportWindow && ahead.cursor < ahead.files.size()) {
        const std::size_t index = ahead.cursor++;
        const std::string& path = ahead.files[index];
        if (!isExport(path) || FilePolicy::isPlaceholder(path)) continue;
        try {
            ahead.tickets[index] = {files_.indexVersion(path), std::chrono::steady_clock::now()};
        } catch (...) {
            // Gone or unreadable: the file's own turn reports it.
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> LocalIndexing::useExportTicket(const std::string& scanID, const std::string& path,
                                                                                    const std::string& version) {
    Lookahead* ahead = lookaheadFor(scanID);
    if (!ahead || ahead->current >= ahead->files.size() || ahead->files[ahead->current] != path) return std::nullopt;
    auto it = ahead->tickets.find(ahead->current);
    if (it == ahead->tickets.end()) return std::nullopt;
    const ExportTicket ticket = std::move(it->second);
    ahead->tickets.erase(it);
    if (ticket.version != version) return std::nullopt;  // changed since: its wait starts now
    return ticket.taken;
}

void LocalIndexing::parseNextAhead(const LocalFileWork& file) {
    Lookahead* ahead = lookaheadFor(file.scanID);
    if (!ahead || ahead->current + 1 >= ahead->files.size()) return;
    const std::string& path = ahead->files[ahead->current + 1];
    if (ahead->parse && ahead->parse->path == path) return;  // at most one file ahead
    ahead->parse.reset();
    try {
        if (FilePolicy::isPlaceholder(path) || !files_.permittedFile(path, file.root, false)) return;
        const std::optional<std::string>& sourceID = file.root.enhancedSourceID;
        const bool native = sourceID && NativeLocalContentParser::supports(path, *sourceID);
        if (needsSnapshot(path, sourceID, native)) return;
        const std::string version = files_.indexVersion(path);
        // Read only when the scan will: changed, or its embedding pass incomplete.
        const std::string id = FilePolicy::identity(path);
        const bool changed = context_.indexedFiles().storedVersion(id) != version;
        if (!changed && (!context_.status.semanticReady || (file.space && context_.indexedFiles().semanticComplete(id, *file.space)))) return;
        if (changed && isExport(path)) {
            // An export is read only after its own wait.
            auto ticket = ahead->tickets.find(ahead->current + 1);
            if (ticket == ahead->tickets.end() || ticket->second.version != version ||
                std::chrono::steady_clock::now() < ticket->second.taken + kExportWait)
                return;
        }
        // Once parsed, its text may go to the runtime while this file's last chunks encode.
        Deferred<ParsedFile> parsing = startParse(path, path, sourceID, native, ahead->stop), parsed;
        parsing.onComplete([this, parsing, parsed, lifetime = context_.executor.lifetime(), scanID = file.scanID, path] {
            try {
                parsed.resolve(parsing.take());
            } catch (...) {
                parsed.fail(std::current_exception());
            }
            lifetime->post([this, scanID, path] {
                Lookahead* now = lookaheadFor(scanID);
                if (now && now->parse && now->parse->path == path) feedParsedAhead(*now);
            });
        });
        ahead->parse = ParseAhead{path, version, std::move(parsed), std::nullopt, nullptr, 0, std::nullopt};
    } catch (...) {
        // Only a guess: the file's own turn meets the same error and reports it.
    }
}

std::optional<Deferred<ParsedFile>> LocalIndexing::parsedAhead(const LocalFileWork& file, std::shared_ptr<EarlyChunks>& early) {
    Lookahead* ahead = lookaheadFor(file.scanID);
    if (!ahead || !ahead->parse) return std::nullopt;
    ParseAhead parse = std::move(*ahead->parse);
    ahead->parse.reset();
    if (parse.path != file.path || parse.version != file.version) return std::nullopt;  // what was fed ahead is held back
    early = std::move(parse.early);
    if (parse.value) return Deferred<ParsedFile>::ready(std::move(*parse.value));
    return std::move(parse.parsed);
}

}  // namespace murnvale::indexcore

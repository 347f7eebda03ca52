// How the application-data readers fare on large databases: for each reader
// the wall time and the progress-handler calls of its fixed query against
// the connection's budget, with and without an index on the sort column; the
// number of messages at which the unindexed Messages query runs out of
// budget; the snapshot copy speed against cp; and a reader's peak memory on a
// 256 MiB database, measured in a child process of its own.
//
// murnvale-native-bench [FOLDER]   (default: a new folder in the per-user temporary folder)
#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "NativeReadInternal.h"
#include "murnvale/fileparsers/NativeBrowserParser.h"
#include "murnvale/fileparsers/NativeLocalContentParser.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/NativeMessagesParser.h"
#include "murnvale/fileparsers/NativeNotesParser.h"
#include "murnvale/fileparsers/NativeSourceReadTools.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

// Builds synthetic application databases with SQLite and times the real readers on them. Each
// builder closes its database and returns the path, `measure` runs a reader on it and collects
// time, progress calls and result, and `report` prints one row against the budgets. Main does this
// without and with the sort index, then searches for the size at which the unindexed Messages
// query fails, then compares the snapshot copy with cp. Last, it starts this same program again in
// child mode to read the large database, so the memory used by the earlier steps does not count.
extern char** environ;

namespace fs = std::filesystem;
using namespace murnvale;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the whole program on an SQL error, so the builders need no checks after it. At most 120
// characters of the statement are printed.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "setup failed: %s in %.120s\n", error ? error : "?", sql.c_str());
        std::exit(1);
    }
}

// Removing the old file first lets the second pass build at the same path with the other index
// setting.
sqlite3* create(const fs::path& path) {
    fs::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Without a journal or syncing, a crash could leave a broken file, which is acceptable because
    // each database is built anew. The negative cache size is in KiB, so this is 64 MiB.
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536");
    return db;
}

// Gives the head of a statement in which table s holds 1 to n, so SQLite makes the rows itself
// without a call per row. The first row is always produced, so n must be at least 1.
std::string series(std::int64_t n) {
    return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(n) + ") ";
}

// Only the index on `message.date` depends on `indexed`; the join index exists in both variants,
// so the two differ just in how the sort can be done. `padding` adds that many characters to each
// text to reach a wanted file size.
fs::path chatDB(const fs::path& folder, std::int64_t messages, bool indexed, int padding = 0) {
    fs::create_directories(folder);
    fs::path path = folder / "chat.db";
    sqlite3* db = create(path);
    exec(db, "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, handle_id INTEGER "
             "DEFAULT 0, attributedBody BLOB, date INTEGER, is_from_me INTEGER DEFAULT 0)");
    exec(db, "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, service TEXT)");
    exec(db, "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, chat_identifier TEXT, display_name "
             "TEXT)");
    exec(db, "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0, "
             "PRIMARY KEY (chat_id, message_id))");
    exec(db, "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id)");
    exec(db, series(100) + "INSERT INTO handle(ROWID,id) SELECT i,'+1555000'||i FROM s");
    exec(db, series(50) + "INSERT INTO chat(ROWID,chat_identifier,display_name) SELECT i,'chat'||i,'Group '||i FROM s");
    // Message 250 gets handle 51 and is not from me. A zeroblob of N bytes gives 2N hex zeros, of
    // which substr keeps N, and none when the padding is 0. Dates rise with the row number.
    exec(db, series(messages) + "INSERT INTO message(ROWID,text,handle_id,date,is_from_me) SELECT i,'message '||i||' '||"
             "substr(hex(zeroblob(" + std::to_string(padding) + ")),1," + std::to_string(padding) +
             "),i%100+1,700000000000000000+i*1000000000,i%2 FROM s");
    // Spreads the messages evenly over the 50 chats, one chat each: message 250 goes to chat 1.
    exec(db, series(messages) + "INSERT INTO chat_message_join(chat_id,message_id) SELECT i%50+1,i FROM s");
    if (indexed) exec(db, "CREATE INDEX message_idx_date ON message(date)");
    sqlite3_close(db);
    return path;
}

// Base-128 number as protobuf writes it, low seven bits first, with the high bit set on each byte
// but the last: 300 becomes AC 02. The do-while makes zero one byte and not an empty string.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
}
// A length-delimited protobuf field: the key is the number shifted by three with wire type 2, so
// field 2 starts with byte 12 hex. Nesting calls nests messages.
std::string field(int n, const std::string& bytes) { return varint(std::uint64_t(n) << 3 | 2) + varint(bytes.size()) + bytes; }
std::string gzip(const std::string& bytes) {
    z_stream s{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // header and trailer.
    deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sized from zlib's own upper bound plus a margin, so the single deflate call below can finish
    // the stream without a loop.
    std::string out(deflateBound(&s, bytes.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes really written.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

fs::path noteStore(const fs::path& folder, std::int64_t notes, bool indexed) {
    fs::create_directories(folder);
    fs::path path = folder / "NoteStore.sqlite";
    sqlite3* db = create(path);
    exec(db, "CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, ZTITLE1 VARCHAR, ZISPASSWORDPROTECTED "
             "INTEGER, ZMARKEDFORDELETION INTEGER, ZMODIFICATIONDATE1 TIMESTAMP, ZCRYPTOWRAPPEDKEY BLOB)");
    exec(db, "CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZNOTE INTEGER, ZDATA BLOB, ZCRYPTOTAG BLOB)");
    exec(db, "CREATE INDEX ZICNOTEDATA_ZNOTE_INDEX ON ZICNOTEDATA(ZNOTE)");
    // One transaction around all the inserts; otherwise each of them would be a transaction of its
    // own.
    exec(db, "BEGIN");
    sqlite3_stmt* note = nullptr;
    sqlite3_stmt* data = nullptr;
    // Both statements are compiled once and then reset and bound anew for each note, which saves
    // parsing the SQL for each row.
    sqlite3_prepare_v2(db, "INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES(?,?,0,0,?,NULL)", -1, &note, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO ZICNOTEDATA VALUES(?,?,?,NULL)", -1, &data, nullptr);
    for (std::int64_t i = 1; i <= notes; ++i) {
        std::string title = "Note " + std::to_string(i);
        // The text sits three fields deep, in 2, then 3, then 2, and is then compressed. Its first
        // line repeats the title column.
        std::string body = gzip(field(2, field(3, field(2, title + "\nSome text of note " + std::to_string(i)))));
        sqlite3_bind_int64(note, 1, i);
        // SQLITE_TRANSIENT makes SQLite take its own copy, because the strings die at the end of
        // each round while the statement keeps its bindings.
        sqlite3_bind_text(note, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(note, 3, 700'000'000.0 + double(i));
        sqlite3_step(note);
        sqlite3_reset(note);
        sqlite3_bind_int64(data, 1, i);
        sqlite3_bind_int64(data, 2, i);
        sqlite3_bind_blob(data, 3, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_step(data);
        sqlite3_reset(data);
    }
    // The statements must be finalized before the close, since sqlite3_close refuses a connection
    // that still has some.
    sqlite3_finalize(note);
    sqlite3_finalize(data);
    exec(db, "COMMIT");
    if (indexed) exec(db, "CREATE INDEX bench_modification ON ZICCLOUDSYNCINGOBJECT(ZMODIFICATIONDATE1)");
    sqlite3_close(db);
    return path;
}

// The index on `url` is there in both variants but does not help a sort by last visit, which is
// what `indexed` switches. Each visit time is unique and rises with the id.
fs::path chromiumHistory(const fs::path& folder, std::int64_t urls, bool indexed) {
    fs::create_directories(folder);
    fs::path path = folder / "History";
    sqlite3* db = create(path);
    exec(db, "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT,url LONGVARCHAR,title LONGVARCHAR,visit_count "
             "INTEGER DEFAULT 0 NOT NULL,typed_count INTEGER DEFAULT 0 NOT NULL,last_visit_time INTEGER NOT NULL,hidden "
             "INTEGER DEFAULT 0 NOT NULL)");
    exec(db, "CREATE INDEX urls_url_index ON urls (url)");
    exec(db, series(urls) + "INSERT INTO urls(id,url,title,last_visit_time) SELECT i,'https://example.com/page/'||i,"
                            "'Page '||i,13300000000000000+i*1000000 FROM s");
    if (indexed) exec(db, "CREATE INDEX bench_last_visit ON urls(last_visit_time)");
    sqlite3_close(db);
    return path;
}

fs::path places(const fs::path& folder, std::int64_t visits, bool indexed) {
    fs::create_directories(folder);
    fs::path path = folder / "places.sqlite";
    sqlite3* db = create(path);
    exec(db, "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, guid TEXT)");
    exec(db, "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date "
             "INTEGER, visit_type INTEGER, session INTEGER)");
    exec(db, "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER, "
             "position INTEGER, title LONGVARCHAR, dateAdded INTEGER, lastModified INTEGER, guid TEXT)");
    exec(db, series(100'000) + "INSERT INTO moz_places(id,url,title) SELECT i,'https://example.org/'||i,'Place '||i FROM s");
    // With a million visits each of the 100,000 places gets ten, and consecutive visits go to
    // different places, so the join does not keep hitting one row.
    exec(db, series(visits) + "INSERT INTO moz_historyvisits(id,place_id,visit_date) SELECT i,i%100000+1,"
                              "1600000000000000+i*1000000 FROM s");
    // The comparison counts as 0 or 1, so every third row has type 2 and the others type 1.
    exec(db, series(20'000) + "INSERT INTO moz_bookmarks(id,type,fk,title,dateAdded) SELECT i,1+(i%3=0),i,'Mark '||i,"
                              "1600000000000000+i FROM s");
    if (indexed) {
        // History and bookmarks are sorted on different tables, so this variant needs two indexes.
        exec(db, "CREATE INDEX moz_historyvisits_dateindex ON moz_historyvisits (visit_date)");
        exec(db, "CREATE INDEX moz_bookmarks_dateaddedindex ON moz_bookmarks (dateAdded)");
    }
    sqlite3_close(db);
    return path;
}

// Visits are spread over 100,000 items as in `places`. The UNIQUE url brings an index of its own,
// and only the one on `visit_time` depends on `indexed`.
fs::path safariHistory(const fs::path& folder, std::int64_t visits, bool indexed) {
    fs::create_directories(folder);
    fs::path path = folder / "History.db";
    sqlite3* db = create(path);
    exec(db, "CREATE TABLE history_items (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, visit_count "
             "INTEGER NOT NULL DEFAULT 0)");
    exec(db, "CREATE TABLE history_visits (id INTEGER PRIMARY KEY AUTOINCREMENT, history_item INTEGER NOT NULL, "
             "visit_time REAL NOT NULL, title TEXT NULL)");
    exec(db, series(100'000) + "INSERT INTO history_items(id,url) SELECT i,'https://example.net/'||i FROM s");
    exec(db, series(visits) + "INSERT INTO history_visits(id,history_item,visit_time,title) SELECT i,i%100000+1,"
                              "700000000.0+i,'Visit '||i FROM s");
    if (indexed) exec(db, "CREATE INDEX history_visits__last_visit ON history_visits (visit_time)");
    sqlite3_close(db);
    return path;
}

// An empty `failure` means the read succeeded. After a failed read `chunks` stays 0, while the
// time and the calls still tell how far it got.
struct Outcome {
    double seconds = 0;
    int calls = 0;
    std::size_t chunks = 0;
    std::string failure;
};

Outcome measure(const std::function<std::vector<ParsedChunk>()>& read) {
    Outcome out;
    // Cleared before the read, so the calls picked up afterwards cannot come from an earlier
    // reader.
    native::lastReadStatistics() = {};
    auto started = Clock::now();
    try {
        out.chunks = read().size();
    } catch (const MurnvaleError& e) {
        out.failure = e.message();
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    out.calls = native::lastReadStatistics().progressCalls;
    return out;
}

// Shows time and calls as shares of their budgets: 2,500 calls of 10,000 print as 25.0%. The last
// column is the chunk count or, after a failure, its message. The temporary string behind `c_str`
// lives until printf returns.
void report(const char* reader, const char* variant, std::int64_t rows, const Outcome& o, int callBudget,
            double timeBudget) {
    std::printf("%-22s %-14s %9lld rows  %8.3f s (%5.1f%% of %2.0f s)  %6d calls (%5.1f%% of %d)  %s\n", reader, variant,
                static_cast<long long>(rows), o.seconds, 100.0 * o.seconds / timeBudget, timeBudget, o.calls,
                100.0 * o.calls / callBudget, callBudget,
                o.failure.empty() ? (std::to_string(o.chunks) + " chunks").c_str() : o.failure.c_str());
}

// Lets exceptions through, which the handler around the snapshot copy relies on.
double timed(const std::function<void()>& f) {
    auto started = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Takes its own copy of the arguments because posix_spawn wants writable strings. The child
// inherits stdout, so what it prints lands in the same report. A failed spawn and a death by
// signal both give -1.
int spawnAndWait(std::vector<std::string> args, rusage* usage = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage local{};
    ::wait4(pid, &status, 0, usage ? usage : &local);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode: one read, for its peak memory.
    // The high-water mark of this process's own memory, read after the exec (the
    // resource usage a parent sees would also count the moments before it).
    if (argc == 3 && std::string(argv[1]) == "--messages-child") {
        auto chunks = NativeMessagesParser::parse(argv[2]);
        std::FILE* status = std::fopen("/proc/self/status", "r");
        char line[256];
        while (status && std::fgets(line, sizeof line, status))
            if (std::string_view(line).substr(0, 6) == "VmHWM:")
                std::printf("Messages reader on it: %zu chunks, peak RSS %.1f MiB (target < 96 MiB)\n", chunks.size(),
                            std::atof(line + 6) / 1024.0);
        if (status) std::fclose(status);
        // A read without a single chunk counts as failed, and the parent sees that from the exit
        // code.
        return chunks.empty() ? 1 : 0;
    }
    // Line buffering shows each row as soon as it is measured, even when the output goes to a file
    // or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path folder = argc > 1 ? fs::path(argv[1])
                               : NativeLocalFileSnapshot::userTemporaryFolder() / ("native-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::printf("reader                 variant             rows      wall time              progress calls         result\n");

    // Each database is built before `measure` starts, so only the read is timed. The budgets given
    // to `report` are typed in here and have to follow the readers' own limits, or the percentages
    // mislead.
    for (bool indexed : {false, true}) {
        const char* variant = indexed ? "sort index" : "no index";
        auto chat = chatDB(folder / "messages", 1'000'000, indexed);
        report("Messages chat.db", variant, 1'000'000, measure([&] { return NativeMessagesParser::parse(chat); }), 10'000, 10);
        auto notes = noteStore(folder / "notes", 50'000, indexed);
        report("Notes NoteStore", variant, 50'000, measure([&] { return NativeNotesParser::parse(notes); }), 10'000, 10);
        auto history = chromiumHistory(folder / "chrome", 200'000, indexed);
        report("Chromium History", variant, 200'000, measure([&] { return NativeBrowserParser::parse(history, "chrome"); }),
               10'000, 10);
        auto firefox = places(folder / "firefox", 1'000'000, indexed);
        report("Firefox places", variant, 1'000'000, measure([&] { return NativeBrowserParser::parse(firefox, "firefox"); }),
               10'000, 10);
        auto safari = safariHistory(folder / "safari", 1'000'000, indexed);
        report("Safari History.db", variant, 1'000'000, measure([&] { return NativeLocalContentParser::history(safari); }),
               5'000, 5);
        // Frees the disk space before the next pass writes its own set.
        fs::remove_all(folder / "messages");
        fs::remove_all(folder / "notes");
        fs::remove_all(folder / "chrome");
        fs::remove_all(folder / "firefox");
        fs::remove_all(folder / "safari");
    }

    // Where the unindexed Messages query runs out of its 10,000 calls: doubling
    // until a size fails, then halving the gap down to 2 %.
    {
        // Builds an unindexed database of n messages and tells whether reading it failed. Whatever
        // the error, a failure counts as being over the budget.
        auto fails = [&](std::int64_t n) {
            auto chat = chatDB(folder / "probe", n, false);
            auto o = measure([&] { return NativeMessagesParser::parse(chat); });
            report("Messages chat.db", "no index", n, o, 10'000, 10);
            return !o.failure.empty();
        };
        std::printf("\nunindexed Messages: where the budget runs out\n");
        // From here on `pass` is a size that worked, or 0 if none has yet, and `fail` ends up as
        // one that did not.
        std::int64_t pass = 0, fail = 125'000;
        while (!fails(fail)) pass = fail, fail *= 2;
        // Both ends keep their meaning while the gap halves. If the true limit were 300,000,
        // doubling would stop at 250,000 and 500,000, and halving would end between 296,875 and
        // 300,781, a gap below 2 % of the upper end.
        while (fail - pass > fail / 50) {
            std::int64_t mid = (pass + fail) / 2;
            (fails(mid) ? fail : pass) = mid;
        }
        std::printf("unindexed Messages exceed the budget between %lld and %lld messages\n",
                    static_cast<long long>(pass), static_cast<long long>(fail));
        fs::remove_all(folder / "probe");
    }

    // A database just under the 256 MiB snapshot limit: copy speed and a reader's peak memory.
    {
        auto big = chatDB(folder / "big", 850'000, true, 200);
        double megabytes = double(fs::file_size(big)) / 1048576.0;
        std::printf("\n256 MiB snapshot: database %.1f MiB\n", megabytes);
        spawnAndWait({"/bin/cp", big.string(), (folder / "warm.db").string()});  // both read from a warm cache
        // Start values larger than a real run, so the first measurement replaces them. The best of
        // three runs is kept, which leaves out chance delays.
        double cp = 1e9, snapshot = 1e9;
        for (int i = 0; i < 3; ++i) {
            // Both make a private copy and delete it again.
            cp = std::min(cp, timed([&] {
                spawnAndWait({"/bin/cp", big.string(), (folder / "copy.db").string()});
                fs::remove(folder / "copy.db");
            }));
            try {
                snapshot = std::min(snapshot, timed([&] {
                    // The callback does nothing, so the time is that of making the snapshot and
                    // removing it, with no query in it.
                    NativeSourceReadTools::withSQLiteSnapshot(big, NativeMessagesParser::kSnapshotBytes, [](sqlite3*) {});
                }));
            } catch (const MurnvaleError& e) {
                std::printf("snapshot failed: %s\n", e.message().c_str());
                return 1;
            }
        }
        // Speed is the inverse of time, so cp's time goes on top: 0.5 s for cp against 1.0 s for
        // the snapshot gives 50%.
        std::printf("cp %.0f MiB/s, snapshot %.0f MiB/s: %.0f%% of cp\n", megabytes / cp, megabytes / snapshot,
                    100.0 * cp / snapshot);
        char self[4096];
        // readlink writes no closing zero, so one byte is kept free for it. On an error n is
        // negative and the path becomes empty, which makes the spawn below fail and be reported.
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = '\0';
        // Writes out what is still buffered before the child prints to the same stream, so the
        // lines keep their order.
        std::fflush(stdout);
        if (spawnAndWait({self, "--messages-child", big.string()}) != 0) std::printf("the Messages reader failed\n");
    }
    // A folder named on the command line is kept with the large database in it; only the default
    // one is deleted.
    if (argc <= 1) fs::remove_all(folder);
    return 0;
}

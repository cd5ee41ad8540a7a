/*
 * Stores updates in a SQLite table keyed by sequence number. insert() and remove() reuse
 * statements prepared in the constructor, and both call begin() first, which opens a transaction
 * only when open_ says there is none. Changes then gather until commit() or the destructor ends
 * it.
 */
#include "gateway/update_store.h"

#include <sqlite3.h>

namespace talven::gateway {

UpdateStore::UpdateStore(const std::string &path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The text is copied first because it belongs to the handle. SQLite can return a handle
        // even from a failed open, and the destructor does not run when a constructor throws, so
        // the close happens here.
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("store " + path + ": " + why);
    }
    // Write-ahead log with normal sync: a commit appends to the log and
    // the file is synced at checkpoints, which keeps what was committed
    // across a crash of the process.
    const char *setup = "PRAGMA journal_mode=WAL;"
                        "PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE IF NOT EXISTS updates ("
                        " seq INTEGER PRIMARY KEY, topic TEXT NOT NULL, payload TEXT NOT NULL,"
                        " retained INTEGER NOT NULL);";
    char *message = nullptr;
    if (sqlite3_exec(db_, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message ? message : "?";
        sqlite3_free(message);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("store " + path + ": " + why);
    }
    check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO updates VALUES (?,?,?,?)", -1, &insert_, nullptr), "prepare");
    check(sqlite3_prepare_v2(db_, "DELETE FROM updates WHERE seq = ?", -1, &remove_, nullptr), "prepare");
}

UpdateStore::~UpdateStore() {
    try {
        // Commits changes still pending; a failure is swallowed because an exception leaving a
        // destructor ends the program.
        commit();
    } catch (const StoreError &) {}
    // Statements go first: sqlite3_close refuses a connection that still has prepared ones.
    sqlite3_finalize(insert_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
}

void UpdateStore::check(int code, const char *what) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        throw StoreError("store " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

std::vector<Update> UpdateStore::load() {
    std::vector<Update> out;
    sqlite3_stmt *select = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT seq, topic, payload, retained FROM updates ORDER BY seq", -1, &select,
                             nullptr),
          "prepare");
    int code;
    while ((code = sqlite3_step(select)) == SQLITE_ROW) {
        Update u;
        u.seq = static_cast<uint64_t>(sqlite3_column_int64(select, 0));
        u.topic = reinterpret_cast<const char *>(sqlite3_column_text(select, 1));
        u.payload = reinterpret_cast<const char *>(sqlite3_column_text(select, 2));
        u.retained = sqlite3_column_int(select, 3) != 0;
        out.push_back(std::move(u));
    }
    // Finalized before the check so that a throw does not leak the statement. A loop that ran to
    // the end leaves SQLITE_DONE, which check() accepts.
    sqlite3_finalize(select);
    check(code, "load");
    return out;
}

void UpdateStore::begin() {
    if (open_) return;
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin");
    open_ = true;
}

// An update whose seq is already stored replaces that row.
void UpdateStore::insert(const Update &update) {
    begin();
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(update.seq));
    sqlite3_bind_text(insert_, 2, update.topic.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 3, update.payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 4, update.retained ? 1 : 0);
    int code = sqlite3_step(insert_);
    // Reset before the check, so the statement can be used again even when the step failed and
    // check() throws.
    sqlite3_reset(insert_);
    check(code, "insert");
}

void UpdateStore::remove(uint64_t seq) {
    begin();
    sqlite3_bind_int64(remove_, 1, static_cast<sqlite3_int64>(seq));
    // A seq that is not in the table also ends in SQLITE_DONE, so removing it is no error.
    int code = sqlite3_step(remove_);
    sqlite3_reset(remove_);
    check(code, "delete");
}

void UpdateStore::commit() {
    if (!open_) return;
    open_ = false;
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
}

}  // namespace talven::gateway

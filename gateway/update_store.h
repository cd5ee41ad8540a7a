// The outage buffer on disk: one SQLite table of updates in sequence order.
// Changes collect in one open transaction that commit() ends, so a burst
// of updates costs one write to the disk, not one each; a crash loses at
// most what came after the last commit.
#ifndef TALVEN_GATEWAY_UPDATE_STORE_H
#define TALVEN_GATEWAY_UPDATE_STORE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talven::gateway {

struct Update {
    uint64_t seq = 0;
    std::string topic;
    std::string payload;
    // A tag's value (retained); in a full buffer the oldest update of the
    // same topic makes room for it.
    bool retained = false;
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpdateStore {
public:
    // Opens or creates the file. Throws StoreError.
    explicit UpdateStore(const std::string &path);
    ~UpdateStore();
    UpdateStore(const UpdateStore &) = delete;
    UpdateStore &operator=(const UpdateStore &) = delete;

    // Everything the file holds, oldest first.
    std::vector<Update> load();
    void insert(const Update &update);
    void remove(uint64_t seq);
    // Ends the open transaction, if any.
    void commit();

private:
    void begin();
    void check(int code, const char *what);

    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *remove_ = nullptr;
    bool open_ = false;
};

}  // namespace talven::gateway

#endif

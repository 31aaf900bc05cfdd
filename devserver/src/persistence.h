#pragma once
// The service's state in an SQLite database: a row per record, one
// transaction per change, in which only the rows that changed are written
// and a log entry is one insert. The State in memory is what the database
// holds, less the group logs, which are read from the database a page at a
// time.
//
// A file holding a JSON state file (either format) is converted at first
// start: the JSON stays beside it as FILE.backup and is not written again.
//
// A start refuses, changing nothing, a file that is damaged, not writable,
// not a database of this service, or not the database its attachments
// folder belongs to (each database has a random id, of which the folder
// keeps a copy): a WAL of another database beside the file shows as the
// latter. A new database is made only where there is no file (or an empty
// one) and no attachments, under a temporary name renamed into place.
#include "attachments.h"
#include "database.h"
#include "model.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmarth::devserver {

class Store {
public:
    // Opens the database at `path` (created when missing, owner-only), or one
    // in memory when `path` is empty, and opens `attachments`' folder. A JSON
    // state file there is converted first; the bytes it kept inline go to
    // `attachments`. Throws std::runtime_error with a line for the user.
    Store(const std::string& path, AttachmentStore& attachments);

    // The saved state, without the logs.
    State load();

    // Writes the rows of `state` that differ from the saved ones and commits
    // them together with the log changes made since the last commit. Throws
    // DatabaseError; the database is then as it was, and restore() brings
    // the state back there too.
    void commit(const State& state);
    // Drops the open transaction and puts the saved records back into
    // `state` (fields that are not saved are left as they are).
    void restore(State& state);

    // The log, in the change under way.
    void appendLog(const std::string& serverId, const LogEntry& entry);
    void deleteLog(const std::string& serverId, int64_t seq);
    // Entries after `after`, oldest first, at most `limit`.
    std::vector<LogEntry> logPage(const std::string& serverId, int64_t after, int64_t limit);
    std::optional<LogEntry> logEntry(const std::string& serverId, int64_t seq);

    // Attachments whose removal is saved for good: their files may go.
    std::vector<std::string> removedAttachments();
    // Their files are gone.
    void forgetRemovedAttachments(const std::vector<std::string>& ids);

    const std::string& databaseId() const { return id_; }
    Database& database() { return *db_; }

private:
    void build(const std::string& building, const std::function<void()>& fill);
    static void putInPlace(const std::string& building, const std::string& path);
    void open(const std::string& path, AttachmentStore& attachments, bool fresh);
    // The schema version of a sound database of this service (0: an empty
    // one); throws std::runtime_error with a line for the user otherwise.
    int64_t check(const std::string& path, AttachmentStore& attachments, bool fresh);
    // Creates the schema from version `from` on.
    void createSchema(int64_t from);
    // Marks the change under way as one of this database.
    void stamp();
    void begin();
    struct Changed {
        bool meta = false, users = false, sessions = false, devices = false, servers = false, welcomes = false,
             invites = false, reports = false, suggestions = false, attachments = false, standings = false,
             claims = false;
    };
    Changed write(const State& state);
    void writeServer(const ServerRec* before, const ServerRec* after);
    void writeDevice(const DeviceRec* before, const DeviceRec* after);
    void put(const char* table, const SqlRow& row);
    void drop(const char* table, const SqlRow& key);

    std::unique_ptr<Database> db_;
    // What the database holds, less the logs: the base the next change is
    // compared with.
    State saved_;
    bool logFailed_ = false;
    bool keepsRemovals_;
    std::string id_;
};

}  // namespace velmarth::devserver

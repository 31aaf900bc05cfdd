/*
 * Keeps the service's whole State in an SQLite database and writes only what changed between
 * commits. The constructor picks one of three paths: it converts a JSON state file, builds a new
 * empty database, or opens an existing one. In every path, open() and check() then confirm the
 * file is a sound database of this service and that it belongs with the attachments folder. load()
 * reads every table into a State and keeps a copy in saved_. commit() diffs the next State against
 * saved_ and issues only the needed upserts and deletes in one transaction. Group-log writes join
 * that same open transaction and become durable with the next commit.
 */
#include "persistence.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace velmarth::devserver {

namespace {

// Rows keep the order records were added in (pos); a record that changes
// keeps its row and place.
const char* const kSchema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE users(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, username TEXT NOT NULL, salt TEXT NOT NULL,
  hash TEXT NOT NULL, iterations INTEGER NOT NULL, is_admin INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE sessions(digest TEXT PRIMARY KEY, user_id TEXT NOT NULL);
CREATE TABLE devices(id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE key_packages(pos INTEGER PRIMARY KEY, device_id TEXT NOT NULL, data TEXT NOT NULL);
CREATE INDEX key_packages_by_device ON key_packages(device_id, pos);
CREATE TABLE servers(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, owner_id TEXT NOT NULL,
  encrypted INTEGER NOT NULL, is_dm INTEGER NOT NULL, mls_init INTEGER NOT NULL, epoch INTEGER NOT NULL,
  next_seq INTEGER NOT NULL);
CREATE TABLE memberships(pos INTEGER PRIMARY KEY, server_id TEXT NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL,
  status TEXT NOT NULL, joined_at TEXT NOT NULL, UNIQUE(server_id, user_id));
CREATE TABLE categories(pos INTEGER PRIMARY KEY, server_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL,
  position INTEGER NOT NULL, UNIQUE(server_id, id));
CREATE TABLE channels(pos INTEGER PRIMARY KEY, server_id TEXT NOT NULL, id TEXT NOT NULL, category_id TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL, position INTEGER NOT NULL, retention_seconds INTEGER,
  protected INTEGER NOT NULL, UNIQUE(server_id, id));
CREATE TABLE group_infos(server_id TEXT PRIMARY KEY, epoch INTEGER NOT NULL, data TEXT NOT NULL);
CREATE TABLE group_devices(server_id TEXT NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY(server_id, device_id));
CREATE TABLE stale_devices(server_id TEXT NOT NULL, device_id TEXT NOT NULL, PRIMARY KEY(server_id, device_id));
CREATE TABLE group_log(server_id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, epoch INTEGER NOT NULL,
  channel_id TEXT, sender_device_id TEXT NOT NULL, data TEXT NOT NULL, created_at TEXT NOT NULL,
  PRIMARY KEY(server_id, seq));
CREATE TABLE presence(server_id TEXT NOT NULL, device_id TEXT NOT NULL, user_id TEXT NOT NULL, epoch INTEGER NOT NULL,
  data TEXT NOT NULL, PRIMARY KEY(server_id, device_id));
CREATE TABLE music(server_id TEXT NOT NULL, channel_id TEXT NOT NULL, state TEXT NOT NULL,
  PRIMARY KEY(server_id, channel_id));
CREATE TABLE welcomes(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL,
  server_id TEXT NOT NULL, data TEXT NOT NULL, after_seq INTEGER NOT NULL);
CREATE TABLE invites(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, server_id TEXT NOT NULL, digest TEXT NOT NULL,
  created_by TEXT NOT NULL, created_at TEXT NOT NULL, expires_at INTEGER, max_uses INTEGER, uses INTEGER NOT NULL,
  bootstrap INTEGER NOT NULL);
CREATE TABLE reports(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, reporter_id TEXT NOT NULL,
  server_id TEXT NOT NULL, channel_id TEXT NOT NULL, server_name TEXT NOT NULL, channel_name TEXT NOT NULL,
  author_id TEXT NOT NULL, author_username TEXT NOT NULL, seq INTEGER NOT NULL, content TEXT NOT NULL,
  reason TEXT NOT NULL, created_at TEXT NOT NULL, resolved_at TEXT NOT NULL);
CREATE TABLE suggestions(pos INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, user_id TEXT NOT NULL, title TEXT NOT NULL,
  details TEXT NOT NULL, status TEXT NOT NULL, admin_note TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE attachments(id TEXT PRIMARY KEY, server_id TEXT NOT NULL, channel_id TEXT NOT NULL,
  uploader_id TEXT NOT NULL);
CREATE TABLE standings(user_id TEXT PRIMARY KEY, warnings INTEGER NOT NULL, pauses INTEGER NOT NULL,
  paused_until INTEGER, revoked INTEGER NOT NULL);
CREATE TABLE changelog_claims(version TEXT PRIMARY KEY);
)";
// Added in version 2: the database's id, of which its attachments folder
// keeps a copy, and the attachments whose files go at the next start.
const char* const kSchemaAdded2 = R"(
CREATE TABLE database_id(id TEXT NOT NULL);
CREATE TABLE removed_attachments(id TEXT PRIMARY KEY);
)";
// Stored in the header's user_version by createSchema; check() refuses any database with a higher
// value, and open() upgrades any lower one.
constexpr int kSchemaVersion = 2;

// Tables of records: the columns that name a row, then the others, in the
// order of the rows below.
struct TableDef {
    // Table name as used in SQL and as looked up by tableDef().
    const char* name;
    // keys must match a PRIMARY KEY or UNIQUE constraint in kSchema, because upsertSql uses them
    // as the ON CONFLICT target. keys followed by values must follow the column order of the
    // matching row() overload.
    std::vector<const char*> keys, values;
};
// key_packages and group_log are absent: they are written with their own SQL. check() requires
// every table listed here to exist before it accepts a file.
const TableDef kTables[] = {
    {"meta", {"key"}, {"value"}},
    {"users", {"id"}, {"username", "salt", "hash", "iterations", "is_admin", "created_at"}},
    {"sessions", {"digest"}, {"user_id"}},
    {"devices", {"id"}, {"user_id", "name"}},
    {"servers", {"id"}, {"name", "owner_id", "encrypted", "is_dm", "mls_init", "epoch", "next_seq"}},
    {"memberships", {"server_id", "user_id"}, {"role", "status", "joined_at"}},
    {"categories", {"server_id", "id"}, {"name", "position"}},
    {"channels", {"server_id", "id"}, {"category_id", "name", "kind", "position", "retention_seconds", "protected"}},
    {"group_infos", {"server_id"}, {"epoch", "data"}},
    {"group_devices", {"server_id", "device_id"}, {}},
    {"stale_devices", {"server_id", "device_id"}, {}},
    {"presence", {"server_id", "device_id"}, {"user_id", "epoch", "data"}},
    {"music", {"server_id", "channel_id"}, {"state"}},
    {"welcomes", {"id"}, {"device_id", "server_id", "data", "after_seq"}},
    {"invites",
     {"id"},
     {"server_id", "digest", "created_by", "created_at", "expires_at", "max_uses", "uses", "bootstrap"}},
    {"reports",
     {"id"},
     {"reporter_id", "server_id", "channel_id", "server_name", "channel_name", "author_id", "author_username", "seq",
      "content", "reason", "created_at", "resolved_at"}},
    {"suggestions", {"id"}, {"user_id", "title", "details", "status", "admin_note", "created_at"}},
    {"attachments", {"id"}, {"server_id", "channel_id", "uploader_id"}},
    {"standings", {"user_id"}, {"warnings", "pauses", "paused_until", "revoked"}},
    {"changelog_claims", {"version"}, {}},
};
// The tables of a server's records, dropped with it.
const char* const kServerTables[] = {"memberships",   "categories", "channels", "group_infos", "group_devices",
                                     "stale_devices", "group_log",  "presence", "music"};

// Linear search over the small fixed list. An unknown name is a programming error, so it throws
// logic_error rather than a runtime error.
const TableDef& tableDef(std::string_view name)
{
    for (const TableDef& t : kTables)
        if (name == t.name) return t;
    throw std::logic_error("no table " + std::string(name));
}

// Joins the names, appending suffix to each one. For example, {"server_id","id"} with " AND " and
// "=?" gives "server_id=? AND id=?".
std::string joined(const std::vector<const char*>& names, const char* separator, const char* suffix = "")
{
    std::string out;
    for (const char* n : names) out += (out.empty() ? "" : separator) + std::string(n) + suffix;
    return out;
}

// INSERT, or UPDATE of the row with the same key (which keeps its place).
std::string upsertSql(const TableDef& t)
{
    // For devices this builds "INSERT INTO devices(id,user_id,name) VALUES(?,?,?) ON CONFLICT(id)
    // DO UPDATE SET user_id=excluded.user_id,name=excluded.name". Because the existing row is
    // updated rather than replaced, its pos (and so its place in ORDER BY pos) stays.
    std::vector<const char*> all = t.keys;
    all.insert(all.end(), t.values.begin(), t.values.end());
    std::string marks;
    for (size_t i = 0; i < all.size(); ++i) marks += i ? ",?" : "?";
    std::string sql = "INSERT INTO " + std::string(t.name) + "(" + joined(all, ",") + ") VALUES(" + marks
                      + ") ON CONFLICT(" + joined(t.keys, ",") + ") DO ";
    // Tables with only key columns, such as group_devices or changelog_claims, have nothing to
    // update, so a duplicate insert is simply skipped.
    if (t.values.empty()) return sql + "NOTHING";
    sql += "UPDATE SET ";
    for (size_t i = 0; i < t.values.size(); ++i)
        sql += (i ? "," : "") + std::string(t.values[i]) + "=excluded." + t.values[i];
    return sql;
}

// Deletes by the full key. For memberships this is "DELETE FROM memberships WHERE server_id=? AND
// user_id=?", so the bound row must hold the key values in keys order.
std::string deleteSql(const TableDef& t)
{
    return "DELETE FROM " + std::string(t.name) + " WHERE " + joined(t.keys, " AND ", "=?");
}

// Each row() overload lists the values in the same order as kTables' keys then values for its
// table. Reordering either side would write values into the wrong columns.
SqlRow row(const UserRec& u)
{
    return {u.id, u.username, u.password.salt, u.password.hash, u.password.iterations, u.isAdmin, u.createdAt};
}
// The servers row carries only the server's own columns; its members, channels and other children
// go to their own tables in writeServer.
SqlRow row(const ServerRec& s) { return {s.id, s.name, s.ownerId, s.encrypted, s.isDm, s.mlsInit, s.epoch, s.nextSeq}; }
SqlRow row(const std::string& serverId, const MemberRec& m)
{
    return {serverId, m.userId, m.role, m.status, m.joinedAt};
}
SqlRow row(const std::string& serverId, const CategoryRec& c) { return {serverId, c.id, c.name, c.position}; }
SqlRow row(const std::string& serverId, const ChannelRec& c)
{
    return {serverId, c.id, c.categoryId, c.name, c.kind, c.position, c.retentionSeconds, c.isProtected};
}
SqlRow row(const std::string& serverId, const PresenceRec& p)
{
    return {serverId, p.deviceId, p.userId, p.epoch, p.data};
}
SqlRow row(const WelcomeRec& w) { return {w.id, w.deviceId, w.serverId, w.data, w.afterSeq}; }
SqlRow row(const InviteRec& i)
{
    return {i.id, i.serverId, i.digest, i.createdBy, i.createdAt, i.expiresAtMicros, i.maxUses, i.uses, i.bootstrap};
}
SqlRow row(const ReportRec& r)
{
    return {r.id,  r.reporterId, r.serverId, r.channelId, r.serverName, r.channelName, r.authorId, r.authorUsername,
            r.seq, r.content,    r.reason,   r.createdAt, r.resolvedAt};
}
SqlRow row(const SuggestionRec& g) { return {g.id, g.userId, g.title, g.details, g.status, g.adminNote, g.createdAt}; }
SqlRow row(const AttachmentRec& a) { return {a.id, a.serverId, a.channelId, a.uploaderId}; }
SqlRow row(const std::string& userId, const StandingRec& s)
{
    return {userId, s.warnings, s.pauses, s.pausedUntilMicros, s.revoked};
}

// Compares only the columns of the servers table, and not the id. writeServer uses it to skip
// rewriting the servers row when only children changed.
bool sameServerRow(const ServerRec& a, const ServerRec& b)
{
    return a.name == b.name && a.ownerId == b.ownerId && a.encrypted == b.encrypted && a.isDm == b.isDm
           && a.mlsInit == b.mlsInit && a.epoch == b.epoch && a.nextSeq == b.nextSeq;
}

// Full comparison used by diffList for servers, so a change in any child list, set or map counts
// as a change and reaches writeServer. Fields not listed here, such as voice, are not compared, so
// a change only to them writes nothing.
bool sameServer(const ServerRec& a, const ServerRec& b)
{
    return a.id == b.id && sameServerRow(a, b) && a.members == b.members && a.categories == b.categories
           && a.channels == b.channels && a.groupInfo == b.groupInfo && a.groupDevices == b.groupDevices
           && a.staleDevices == b.staleDevices && a.presence == b.presence && a.music == b.music;
}

// Calls put(before or nullptr, after) for each record that is new or
// differs, and gone(before) for each that is no longer there.
template <typename T, typename KeyOf, typename Put, typename Gone, typename Same = std::equal_to<>>
bool diffList(const std::vector<T>& before, const std::vector<T>& after, KeyOf key, Put put, Gone gone, Same same = {})
{
    // Fast path: same length and pairwise equal in order means nothing to write, so it returns
    // false. A list with the same records in a new order falls through and returns true, although
    // no put or gone is called.
    if (before.size() == after.size()
        && std::equal(before.begin(), before.end(), after.begin(), [&](const T& a, const T& b) { return same(a, b); }))
        return false;
    // The string_view keys point into records of before, which outlives the map. If two records
    // share a key, emplace keeps the first.
    std::unordered_map<std::string_view, const T*> old;
    for (const T& b : before) old.emplace(key(b), &b);
    for (const T& a : after) {
        auto it = old.find(key(a));
        if (it == old.end()) {
            // A key not seen before is a new record, so put receives nullptr as its before.
            put(static_cast<const T*>(nullptr), a);
        } else {
            if (!same(*it->second, a)) put(it->second, a);
            // Erased so that, once the loop ends, the map holds only keys that are gone from
            // after.
            old.erase(it);
        }
    }
    // Removals come after all puts and are reported in before's order.
    for (const T& b : before)
        if (old.count(key(b))) gone(b);
    return true;
}

template <typename K, typename V, typename Put, typename Gone>
bool diffMap(const std::map<K, V>& before, const std::map<K, V>& after, Put put, Gone gone)
{
    // Walks both sorted maps together, like a merge. With before {a,b} and after {b,c}: a is gone,
    // b is compared and put only if its value differs, and c is put with a null before.
    if (before == after) return false;
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        // The before key is smaller, or after is exhausted: that key is gone.
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            gone(b->first, b->second);
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            put(a->first, static_cast<const V*>(nullptr), a->second);
            ++a;
        } else {
            if (!(b->second == a->second)) put(a->first, &b->second, a->second);
            ++a;
            ++b;
        }
    }
    return true;
}

// Set difference by lookup: add for each key only in after, gone for each key only in before, with
// additions first.
template <typename K, typename Add, typename Gone>
bool diffSet(const std::set<K>& before, const std::set<K>& after, Add add, Gone gone)
{
    if (before == after) return false;
    for (const K& k : after)
        if (!before.count(k)) add(k);
    for (const K& k : before)
        if (!after.count(k)) gone(k);
    return true;
}

// Compares the first 16 bytes with the SQLite header string including its terminating NUL. A file
// that is shorter or can't be opened counts as not SQLite.
bool isSqliteFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    return f.read(16) == QByteArray("SQLite format 3", 16);
}

// Removes a database and its side files. Any file that is missing is ignored.
void removeDatabaseFiles(const std::string& path)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) QFile::remove(QString::fromStdString(path + suffix));
}

// The database's id in 32 bits, for the header's application id.
int32_t stampOf(const std::string& id)
{
    // FNV-1a style: each byte is XORed in and then multiplied, wrapping at 32 bits, and the result
    // is reinterpreted as signed to fit application_id.
    uint32_t h = 2166136261u;
    for (unsigned char c : id) {
        h ^= c;
        h *= 16777619u;
    }
    return static_cast<int32_t>(h);
}

// The size of a file; -1 when there is none.
qint64 fileSize(const std::string& path)
{
    QFileInfo info(QString::fromStdString(path));
    // Returns 0 for an empty file and -1 for a missing one; the constructor treats both as no
    // state (<= 0).
    return info.exists() ? info.size() : -1;
}

// A JSON state file at `path`: none when there is no file, an empty one or a database.
std::optional<std::pair<QByteArray, JsonState>> readJsonStateFile(const std::string& path)
{
    QString file = QString::fromStdString(path);
    // These three cases return nullopt so the constructor can choose another path. Only a
    // non-empty, non-SQLite file is treated as JSON.
    if (!QFileInfo::exists(file) || QFileInfo(file).size() == 0 || isSqliteFile(file)) return std::nullopt;
    QFile f(file);
    // From here on a file that exists but can't be read or parsed is an error rather than no
    // state, so a bad JSON file is never silently replaced.
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("can't read " + path);
    QByteArray bytes = f.readAll();
    try {
        // The raw bytes are returned with the parsed state so the exact original can be kept as
        // the .backup file.
        JsonState state = stateFromJson(nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size()));
        return std::make_pair(bytes, std::move(state));
    } catch (const std::exception& e) {
        throw std::runtime_error(path + " is not a valid state file (" + e.what() + ")");
    }
}

}  // namespace

// An empty path gives an in-memory database with no attachment removals kept. Otherwise the file
// is converted from JSON, newly built, or opened as it stands. All three file-backed paths end in
// open().
Store::Store(const std::string& path, AttachmentStore& attachments) : keepsRemovals_(!path.empty())
{
    if (path.empty()) {
        // Nothing is on disk, so the schema is created directly and none of the file checks apply.
        db_ = std::make_unique<Database>(":memory:");
        createSchema(0);
        return;
    }
    try {
        bool fresh = false;
        if (auto json = readJsonStateFile(path)) {
            // Built beside the JSON and renamed over it once complete: a
            // crash on the way leaves the JSON, converted again at the next start.
            std::string building = path + ".converting";
            // build() creates the schema with a new id; fill then writes the JSON contents.
            // Attachments are written and committed to the folder first. Then the log rows and the
            // state are written: appendLog opens the transaction and commit() ends it, so both
            // land in one commit.
            build(building, [&] {
                attachments.open();
                for (const auto& [id, bytes] : json->second.attachmentBytes) attachments.put(id, bytes);
                attachments.commit();
                for (const auto& [serverId, log] : json->second.logs)
                    for (const LogEntry& e : log) appendLog(serverId, e);
                commit(json->second.state);
            });
            // The original JSON is kept as an owner-only .backup, written atomically through
            // QSaveFile, before the database is renamed over it.
            QSaveFile backup(QString::fromStdString(path + ".backup"));
            if (!backup.open(QIODevice::WriteOnly)) throw std::runtime_error("can't write " + path + ".backup");
            backup.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            backup.write(json->first);
            if (!backup.commit()) throw std::runtime_error("can't write " + path + ".backup");
            putInPlace(building, path);
            // fresh lets check() accept a folder whose recorded database id differs, because the
            // new database was just given a new id. open() then writes that id to the folder.
            fresh = true;
        } else if (fileSize(path) <= 0) {
            // A new state, but never over the attachments or the WAL of one
            // that was there.
            if (!attachments.files().empty())
                throw std::runtime_error(path + " is missing or empty, but " + attachments.folder()
                                         + " holds attachments: not starting a new state without them");
            if (fileSize(path + "-wal") > 0)
                throw std::runtime_error(path + " is empty, but " + path
                                         + "-wal beside it holds changes: not starting a new state over them");
            // build with an empty fill gives a database that holds only the schema and its new id.
            std::string building = path + ".new";
            build(building, [] {});
            putInPlace(building, path);
            fresh = true;
        }
        // Every file-backed path, including the existing-file one, goes through open() and so
        // through check().
        open(path, attachments, fresh);
    } catch (const DatabaseError& e) {
        // Only DatabaseError is rewrapped with the path. The runtime_errors thrown above already
        // name the file and pass through unchanged.
        throw std::runtime_error(path + " is not a usable state database (" + e.what() + ")");
    }
}

// Makes a complete database at building and closes it, so that putInPlace can rename it. Leftovers
// from an earlier interrupted build are removed first.
void Store::build(const std::string& building, const std::function<void()>& fill)
{
    removeDatabaseFiles(building);
    QString file = QString::fromStdString(building);
    {
        // The empty file is created and made owner-only before SQLite opens it, so the database
        // never exists with wider permissions.
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("can't create " + building);
    }
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    db_ = std::make_unique<Database>(building);
    // DELETE journal mode leaves no WAL beside the built file, so the file is complete on its own
    // when renamed.
    db_->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    createSchema(0);
    fill();
    // The database is closed before the rename. saved_ is emptied, since it described rows of a
    // database that is no longer open; load() sets it again.
    db_.reset();
    saved_ = State{};
}

void Store::putInPlace(const std::string& building, const std::string& path)
{
    // A WAL left there belongs to a database that is no longer there; read
    // with the new one, it would damage it.
    for (const char* suffix : {"-wal", "-shm"}) QFile::remove(QString::fromStdString(path + suffix));
    // If the rename fails, the built file stays under its own name and the file at path is left
    // untouched.
    if (std::rename(building.c_str(), path.c_str()) != 0) throw std::runtime_error("can't replace " + path);
}

void Store::open(const std::string& path, AttachmentStore& attachments, bool fresh)
{
    QString file = QString::fromStdString(path);
    QFileInfo info(file);
    // A file its owner made read-only is left so, even where the service
    // could write it anyway (as root).
    if (!(info.permissions() & QFileDevice::WriteOwner) || !info.isWritable())
        throw std::runtime_error(path + " is not writable: give its owner write access (chmod u+w) to start on it");
    // Records whether the side files existed before opening. If the check fails, only files SQLite
    // created during that attempt are removed.
    const bool hadWal = QFileInfo::exists(file + "-wal");
    const bool hadShm = QFileInfo::exists(file + "-shm");
    // Open::Existing is used because a missing file at this point must not be created as a new
    // database.
    db_ = std::make_unique<Database>(path, Database::Open::Existing);
    // Until the file proves to be a sound state database of this service,
    // nothing is written to it, not even by the checkpoint of a close.
    db_->setCheckpointOnClose(false);
    int64_t version = 0;
    try {
        // check() returns the schema version. Any failure, of any type, closes the database and
        // cleans up before it is rethrown.
        version = check(path, attachments, fresh);
    } catch (...) {
        db_.reset();
        if (!hadWal) QFile::remove(file + "-wal");
        if (!hadShm) QFile::remove(file + "-shm");
        throw;
    }
    // The file has passed check(), so normal checkpointing on close is allowed again.
    db_->setCheckpointOnClose(true);

    // Owner-only: only the bits of group and others are taken away. SQLite
    // gives the WAL and shared-memory files the mode of the database file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QString f = file + suffix;
        if (QFileInfo::exists(f))
            QFile::setPermissions(f,
                                  QFile::permissions(f)
                                      & ~(QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
    }
    // Each commit reaches the WAL before it is answered, so a killed process
    // loses nothing it acknowledged; the WAL is synced to disk at checkpoints
    // rather than at every commit. A large change does not leave a WAL of
    // its size behind for good.
    db_->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304");
    // Upgrades an older file: version 0 (an empty database) gets the whole schema, and version 1
    // gets the version 2 tables and a new id.
    if (version < kSchemaVersion) createSchema(version);
    Statement& q = db_->statement("SELECT id FROM database_id");
    q.bind({});
    // id_ is read back from the table, which covers an existing database whose id createSchema did
    // not set.
    if (q.next()) id_ = q.text(0);
    q.run();
    attachments.open();
    // The folder's copy of the id is rewritten only when it differs, which happens after a fresh
    // build or an upgrade.
    if (attachments.databaseId() != id_) attachments.setDatabaseId(id_);
}

// Validates the opened file and returns its user_version. It throws on a foreign, newer,
// mismatched or damaged file.
int64_t Store::check(const std::string& path, AttachmentStore& attachments, bool fresh)
{
    // Collects the first column of each result row as text.
    auto rows = [this](const std::string& sql) {
        std::vector<std::string> out;
        Statement& q = db_->statement(sql);
        q.bind({});
        while (q.next()) out.push_back(q.text(0));
        return out;
    };
    std::vector<std::string> names = rows("SELECT name FROM sqlite_master WHERE type='table'");
    std::set<std::string> tables(names.begin(), names.end());
    Statement& v = db_->statement("PRAGMA user_version");
    int64_t version = v.bind({}).next() ? v.integer(0) : 0;
    v.run();
    // Only a file with no tables, no other schema objects and version 0 counts as an empty
    // database. It is accepted, returning 0 so open() creates the schema, unless attachments
    // exist.
    if (tables.empty() && version == 0 && rows("SELECT name FROM sqlite_master").empty()) {
        if (!attachments.files().empty())
            throw std::runtime_error(path + " is an empty database, but " + attachments.folder()
                                     + " holds attachments: not starting a new state without them");
        return 0;
    }
    const std::string notOurs = path + " is not a state database of this service";
    // Ours only if the version is at least 1 and every table in kTables exists, together with
    // key_packages and group_log.
    bool ours = version >= 1 && tables.count("key_packages") && tables.count("group_log");
    for (const TableDef& t : kTables) ours = ours && tables.count(t.name);
    if (!ours) throw std::runtime_error(notOurs);
    if (version > kSchemaVersion) throw std::runtime_error(path + " was made by a newer version of the service");

    // The folder's copy of the id tells whether the database (with what its
    // WAL adds) is the one the attachments belong to.
    // The first page comes from the WAL when that holds any commit: a
    // stamp other than the id's shows a WAL of another database.
    const std::string mismatch = path + " and " + attachments.folder()
                                 + " belong to different databases (is a WAL or a copy of another database beside "
                                   "them?): not starting on either";
    std::string id;
    // Version 2 requires exactly one non-empty id, the removed_attachments table, and an
    // application_id equal to stampOf(id). For version 1 the id stays empty.
    if (version >= 2) {
        std::vector<std::string> ids = rows("SELECT id FROM database_id");
        if (ids.size() != 1 || ids[0].empty() || !tables.count("removed_attachments"))
            throw std::runtime_error(notOurs);
        id = ids[0];
        Statement& a = db_->statement("PRAGMA application_id");
        int64_t stamped = a.bind({}).next() ? a.integer(0) : 0;
        a.run();
        if (stamped != stampOf(id)) throw std::runtime_error(mismatch);
    }
    auto folderId = attachments.databaseId();
    // With a version 1 database, id is empty, so a folder that already records an id fails this
    // test unless the database is fresh.
    if (!fresh && folderId && *folderId != id) throw std::runtime_error(mismatch);

    // A damaged file (its last pages garbled, or a WAL of a later state
    // beside a restored backup) is not worked on: its records are not all
    // there.
    std::vector<std::string> problems;
    try {
        // Reports up to three problems, or a single "ok". An error while running the check counts
        // as a problem.
        problems = rows("PRAGMA quick_check(3)");
    } catch (const DatabaseError& e) {
        problems = {e.what()};
    }
    if (problems != std::vector<std::string>{"ok"}) {
        std::string found;
        for (std::string p : problems) {
            // Strips that 25-character prefix and turns newlines into ';', so each problem fits
            // the one-line message.
            if (p.rfind("*** in database main ***\n", 0) == 0) p.erase(0, 25);
            std::replace(p.begin(), p.end(), '\n', ';');
            found += (found.empty() ? "" : "; ") + p;
        }
        throw std::runtime_error(path + " is damaged (" + found
                                 + "): restore a backup of it, together with its -wal if it had one");
    }
    return version;
}

// Runs in one IMMEDIATE transaction, so a failed upgrade leaves the file at its old version. A
// from below 1 writes the whole schema; otherwise only the version 2 additions are written.
void Store::createSchema(int64_t from)
{
    db_->exec("BEGIN IMMEDIATE");
    try {
        if (from < 1) db_->exec(kSchema);
        db_->exec(kSchemaAdded2);
        // Two newId() values are concatenated into the database id. An upgraded version 1 file
        // also gets a new id here.
        id_ = newId() + newId();
        db_->run("INSERT INTO database_id(id) VALUES(?)", {id_});
        db_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
        // The header stamp must match the new id before the commit, or the next check() would
        // report a mismatch.
        stamp();
        db_->exec("COMMIT");
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
}

// Re-derives application_id from id_. It is called inside each transaction, just before COMMIT.
void Store::stamp()
{
    // Written in every commit, so that a WAL holding any commit holds the
    // page that names its database.
    db_->exec("PRAGMA application_id = " + std::to_string(stampOf(id_)));
}

// Returns the ids whose attachment files may now be deleted. It returns an empty list when the
// checkpoint reports busy or any database error occurs, so no file is deleted before its removal
// is on disk.
std::vector<std::string> Store::removedAttachments()
{
    try {
        // The removals are on the disk once the WAL that holds them is
        // synced, which a checkpoint does first.
        Statement& c = db_->statement("PRAGMA wal_checkpoint(PASSIVE)");
        // The first column of wal_checkpoint's result is nonzero when the checkpoint could not
        // finish.
        bool busy = c.bind({}).next() && c.integer(0) != 0;
        c.run();
        if (busy) return {};
        std::vector<std::string> out;
        Statement& q = db_->statement("SELECT id FROM removed_attachments");
        q.bind({});
        while (q.next()) out.push_back(q.text(0));
        return out;
    } catch (const DatabaseError&) {
        return {};
    }
}

// Called after the files are gone. Errors are swallowed: the ids stay listed and are returned
// again later.
void Store::forgetRemovedAttachments(const std::vector<std::string>& ids)
{
    if (ids.empty()) return;
    try {
        begin();
        for (const auto& id : ids) db_->run("DELETE FROM removed_attachments WHERE id=?", {id});
        stamp();
        db_->exec("COMMIT");
    } catch (const DatabaseError&) {
        // Forgotten at a later start: the files are gone already.
        if (db_->inTransaction()) db_->exec("ROLLBACK");
    }
}

void Store::begin()
{
    // Joins an open transaction rather than nesting one. A transaction that appendLog or deleteLog
    // left open is therefore finished by the next commit().
    if (!db_->inTransaction()) db_->exec("BEGIN IMMEDIATE");
}

// The SQL is rebuilt from the table definition on each call. The row must hold key columns then
// value columns.
void Store::put(const char* table, const SqlRow& row)
{
    const TableDef& t = tableDef(table);
    db_->run(upsertSql(t), row);
}

void Store::drop(const char* table, const SqlRow& key)
{
    const TableDef& t = tableDef(table);
    db_->run(deleteSql(t), key);
}

// Reads every table into a fresh State and keeps a copy as saved_, the base that commit() diffs
// against. ORDER BY pos restores insertion order for the list tables.
State Store::load()
{
    State s;
    auto query = [this](const std::string& sql, const std::function<void(Statement&)>& each) {
        Statement& q = db_->statement(sql);
        q.bind({});
        while (q.next()) each(q);
    };
    // At most one row matches, so bootstrapServerId keeps its default when none does.
    query("SELECT value FROM meta WHERE key='bootstrap_server_id'",
          [&](Statement& q) { s.bootstrapServerId = q.text(0); });
    query("SELECT id, username, salt, hash, iterations, is_admin, created_at FROM users ORDER BY pos",
          [&](Statement& q) {
              s.users.push_back(UserRec{q.text(0), q.text(1),
                                        PasswordHash{q.text(2), q.text(3), static_cast<int>(q.integer(4))},
                                        q.integer(5) != 0, q.text(6)});
          });
    query("SELECT digest, user_id FROM sessions", [&](Statement& q) { s.sessions[q.text(0)] = q.text(1); });
    query("SELECT id, user_id, name FROM devices", [&](Statement& q) {
        s.devices[q.text(0)] = DeviceRec{q.text(0), q.text(1), q.text(2), {}};
    });
    // Read oldest first, which writeDevice relies on when it removes claimed packages from the
    // front. Packages of unknown devices are skipped.
    query("SELECT device_id, data FROM key_packages ORDER BY pos", [&](Statement& q) {
        auto it = s.devices.find(q.text(0));
        if (it != s.devices.end()) it->second.keyPackages.push_back(q.text(1));
    });

    query("SELECT id, name, owner_id, encrypted, is_dm, mls_init, epoch, next_seq FROM servers ORDER BY pos",
          [&](Statement& q) {
              ServerRec r;
              r.id = q.text(0);
              r.name = q.text(1);
              r.ownerId = q.text(2);
              r.encrypted = q.integer(3) != 0;
              r.isDm = q.integer(4) != 0;
              r.mlsInit = q.integer(5) != 0;
              r.epoch = q.integer(6);
              r.nextSeq = q.integer(7);
              s.servers.push_back(std::move(r));
          });
    // The pointers stay valid because s.servers does not grow after this point.
    std::unordered_map<std::string, ServerRec*> servers;
    for (auto& r : s.servers) servers[r.id] = &r;
    // Rows of servers that are not there are left alone.
    auto ofServer = [&](const std::string& sql, const std::function<void(ServerRec&, Statement&)>& each) {
        query(sql, [&](Statement& q) {
            auto it = servers.find(q.text(0));
            if (it != servers.end()) each(*it->second, q);
        });
    };
    ofServer("SELECT server_id, user_id, role, status, joined_at FROM memberships ORDER BY pos",
             [](ServerRec& r, Statement& q) {
                 r.members.push_back(MemberRec{q.text(1), q.text(2), q.text(3), q.text(4)});
             });
    ofServer("SELECT server_id, id, name, position FROM categories ORDER BY pos", [](ServerRec& r, Statement& q) {
        r.categories.push_back(CategoryRec{q.text(1), q.text(2), q.integer(3)});
    });
    ofServer("SELECT server_id, id, category_id, name, kind, position, retention_seconds, protected FROM channels "
             "ORDER BY pos",
             [](ServerRec& r, Statement& q) {
                 r.channels.push_back(ChannelRec{q.text(1), q.text(2), q.text(3), q.text(4), q.integer(5),
                                                 q.optInteger(6), q.integer(7) != 0});
             });
    ofServer("SELECT server_id, epoch, data FROM group_infos", [](ServerRec& r, Statement& q) {
        r.groupInfo = GroupInfoRec{q.integer(1), q.text(2)};
    });
    ofServer("SELECT server_id, device_id FROM group_devices",
             [](ServerRec& r, Statement& q) { r.groupDevices.insert(q.text(1)); });
    ofServer("SELECT server_id, device_id FROM stale_devices",
             [](ServerRec& r, Statement& q) { r.staleDevices.insert(q.text(1)); });
    ofServer("SELECT server_id, device_id, user_id, epoch, data FROM presence", [](ServerRec& r, Statement& q) {
        r.presence[q.text(1)] = PresenceRec{q.text(1), q.text(2), q.integer(3), q.text(4)};
    });
    // Music state is stored as JSON text; a row that does not parse makes load() throw.
    ofServer("SELECT server_id, channel_id, state FROM music",
             [](ServerRec& r, Statement& q) { r.music[q.text(1)] = musicFromJson(nlohmann::json::parse(q.text(2))); });

    query("SELECT id, device_id, server_id, data, after_seq FROM welcomes ORDER BY pos", [&](Statement& q) {
        s.welcomes.push_back(WelcomeRec{q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4)});
    });
    query("SELECT id, server_id, digest, created_by, created_at, expires_at, max_uses, uses, bootstrap FROM invites "
          "ORDER BY pos",
          [&](Statement& q) {
              s.invites.push_back(InviteRec{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.optInteger(5),
                                            q.optInteger(6), q.integer(7), q.integer(8) != 0});
          });
    query("SELECT id, reporter_id, server_id, channel_id, server_name, channel_name, author_id, author_username, seq, "
          "content, reason, created_at, resolved_at FROM reports ORDER BY pos",
          [&](Statement& q) {
              s.reports.push_back(ReportRec{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6),
                                            q.text(7), q.integer(8), q.text(9), q.text(10), q.text(11), q.text(12)});
          });
    query("SELECT id, user_id, title, details, status, admin_note, created_at FROM suggestions ORDER BY pos",
          [&](Statement& q) {
              s.suggestions.push_back(
                  SuggestionRec{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6)});
          });
    query("SELECT id, server_id, channel_id, uploader_id FROM attachments", [&](Statement& q) {
        s.attachments[q.text(0)] = AttachmentRec{q.text(0), q.text(1), q.text(2), q.text(3)};
    });
    query("SELECT user_id, warnings, pauses, paused_until, revoked FROM standings", [&](Statement& q) {
        s.standings[q.text(0)] = StandingRec{q.integer(1), q.integer(2), q.optInteger(3), q.integer(4) != 0};
    });
    query("SELECT version FROM changelog_claims", [&](Statement& q) { s.changelogClaims.insert(q.text(0)); });
    // saved_ must equal what is in the database, or the next commit() would write a wrong diff.
    saved_ = s;
    return s;
}

void Store::commit(const State& state)
{
    // Once a log write has failed, commit refuses to run until restore() clears the flag. This
    // keeps a transaction that lacks that log change from being committed.
    if (logFailed_) throw DatabaseError("a change to the log failed");
    // Joins any transaction opened by appendLog or deleteLog. If write() throws, the transaction
    // is left open for restore() to roll back.
    begin();
    Changed changed = write(state);
    stamp();
    db_->exec("COMMIT");
    // The base of the next change: only the parts that changed are copied.
    if (changed.meta) saved_.bootstrapServerId = state.bootstrapServerId;
    if (changed.users) saved_.users = state.users;
    if (changed.sessions) saved_.sessions = state.sessions;
    if (changed.devices) saved_.devices = state.devices;
    if (changed.servers) saved_.servers = state.servers;
    if (changed.welcomes) saved_.welcomes = state.welcomes;
    if (changed.invites) saved_.invites = state.invites;
    if (changed.reports) saved_.reports = state.reports;
    if (changed.suggestions) saved_.suggestions = state.suggestions;
    if (changed.attachments) saved_.attachments = state.attachments;
    if (changed.standings) saved_.standings = state.standings;
    if (changed.claims) saved_.changelogClaims = state.changelogClaims;
}

// Diffs each part of the state against saved_ and issues the row writes. It returns which parts
// changed so that commit() copies only those.
Store::Changed Store::write(const State& s)
{
    const State& old = saved_;
    Changed changed;
    auto id = [](const auto& r) -> std::string_view { return r.id; };
    // The before pointer is ignored: an upsert writes the whole row either way. The matching row()
    // overload is chosen by record type.
    auto putRow = [this](const char* table) {
        return [this, table](const auto*, const auto& r) { put(table, row(r)); };
    };
    // Deletes by id alone, so it suits only tables keyed by a single id column.
    auto dropRow = [this](const char* table) { return [this, table](const auto& r) { drop(table, {r.id}); }; };

    if (old.bootstrapServerId != s.bootstrapServerId) {
        put("meta", {"bootstrap_server_id", s.bootstrapServerId});
        changed.meta = true;
    }
    changed.users = diffList(old.users, s.users, id, putRow("users"), dropRow("users"));
    changed.sessions = diffMap(
        old.sessions, s.sessions,
        [&](const std::string& k, const auto*, const std::string& v) {
            put("sessions", {k, v});
        },
        [&](const std::string& k, const auto&) { drop("sessions", {k}); });
    changed.devices = diffMap(
        old.devices, s.devices, [&](const std::string&, const DeviceRec* b, const DeviceRec& a) { writeDevice(b, &a); },
        [&](const std::string&, const DeviceRec& b) { writeDevice(&b, nullptr); });
    // sameServer is passed so that changes inside a server, not only in its own row, reach
    // writeServer.
    changed.servers = diffList(
        old.servers, s.servers, id, [&](const ServerRec* b, const ServerRec& a) { writeServer(b, &a); },
        [&](const ServerRec& b) { writeServer(&b, nullptr); }, sameServer);
    changed.welcomes = diffList(old.welcomes, s.welcomes, id, putRow("welcomes"), dropRow("welcomes"));
    changed.invites = diffList(old.invites, s.invites, id, putRow("invites"), dropRow("invites"));
    changed.reports = diffList(old.reports, s.reports, id, putRow("reports"), dropRow("reports"));
    changed.suggestions = diffList(old.suggestions, s.suggestions, id, putRow("suggestions"), dropRow("suggestions"));
    // For a file-backed store, each removed attachment is also queued in removed_attachments
    // within the same transaction. Its file is deleted later, through removedAttachments().
    changed.attachments = diffMap(
        old.attachments, s.attachments,
        [&](const std::string&, const auto*, const AttachmentRec& a) { put("attachments", row(a)); },
        [&](const std::string& k, const auto&) {
            drop("attachments", {k});
            if (keepsRemovals_) db_->run("INSERT OR IGNORE INTO removed_attachments(id) VALUES(?)", {k});
        });
    changed.standings = diffMap(
        old.standings, s.standings,
        [&](const std::string& k, const auto*, const StandingRec& a) { put("standings", row(k, a)); },
        [&](const std::string& k, const auto&) { drop("standings", {k}); });
    changed.claims = diffSet(
        old.changelogClaims, s.changelogClaims, [&](const std::string& k) { put("changelog_claims", {k}); },
        [&](const std::string& k) { drop("changelog_claims", {k}); });
    return changed;
}

// A null after deletes the device and all its key packages. Otherwise it upserts the device row
// when it is new or changed, then syncs key packages by removing from the front and appending at
// the back.
void Store::writeDevice(const DeviceRec* before, const DeviceRec* after)
{
    if (!after) {
        drop("devices", {before->id});
        db_->run("DELETE FROM key_packages WHERE device_id=?", {before->id});
        return;
    }
    if (!before || before->userId != after->userId || before->name != after->name)
        put("devices", {after->id, after->userId, after->name});
    static const std::vector<std::string> none;
    const auto& old = before ? before->keyPackages : none;
    const auto& now = after->keyPackages;
    // When the package lists are equal, nothing more is written, even for a device whose row was
    // just upserted.
    if (old == now) return;
    // Claims take the oldest packages and uploads add new ones: find how
    // many left from the front; the rest are new.
    size_t taken = 0;
    // Finds the smallest count of front packages to drop so that the rest of old is a prefix of
    // now. With old [a,b,c] and now [b,c,d], taken 0 fails, taken 1 matches [b,c], so one row is
    // deleted and d is inserted. If nothing matches, all of old is removed.
    while (taken < old.size()
           && !(old.size() - taken <= now.size() && std::equal(old.begin() + taken, old.end(), now.begin())))
        ++taken;
    if (taken > 0)
        db_->run("DELETE FROM key_packages WHERE pos IN (SELECT pos FROM key_packages WHERE device_id=? ORDER BY pos "
                 "LIMIT ?)",
                 {after->id, static_cast<int64_t>(taken)});
    // Starts after the kept packages: 3 - 1 = 2 in the example, so only now[2] is inserted.
    for (size_t i = old.size() - taken; i < now.size(); ++i)
        db_->run("INSERT INTO key_packages(device_id, data) VALUES(?, ?)", {after->id, now[i]});
}

void Store::writeServer(const ServerRec* before, const ServerRec* after)
{
    // Deletes the server's rows from every child table, including its group log, and then the
    // servers row itself.
    if (!after) {
        for (const char* table : kServerTables)
            db_->run("DELETE FROM " + std::string(table) + " WHERE server_id=?", {before->id});
        drop("servers", {before->id});
        return;
    }
    // A new server is diffed against an empty record, so every child row is put.
    static const ServerRec none;
    const ServerRec& old = before ? *before : none;
    const std::string& sid = after->id;
    if (!before || !sameServerRow(old, *after)) put("servers", row(*after));
    // Members are matched by userId, which with server_id forms the memberships key.
    diffList(
        old.members, after->members, [](const MemberRec& m) -> std::string_view { return m.userId; },
        [&](const MemberRec*, const MemberRec& m) { put("memberships", row(sid, m)); },
        [&](const MemberRec& m) {
            drop("memberships", {sid, m.userId});
        });
    diffList(
        old.categories, after->categories, [](const CategoryRec& c) -> std::string_view { return c.id; },
        [&](const CategoryRec*, const CategoryRec& c) { put("categories", row(sid, c)); },
        [&](const CategoryRec& c) {
            drop("categories", {sid, c.id});
        });
    diffList(
        old.channels, after->channels, [](const ChannelRec& c) -> std::string_view { return c.id; },
        [&](const ChannelRec*, const ChannelRec& c) { put("channels", row(sid, c)); },
        [&](const ChannelRec& c) {
            drop("channels", {sid, c.id});
        });
    // groupInfo is optional: a present value is upserted, and an absent one deletes the row.
    if (old.groupInfo != after->groupInfo) {
        if (after->groupInfo)
            put("group_infos", {sid, after->groupInfo->epoch, after->groupInfo->data});
        else
            drop("group_infos", {sid});
    }
    // The group's devices and its stale ones: a row per device.
    auto devices = [&](const char* table, const std::set<std::string>& before, const std::set<std::string>& now) {
        diffSet(
            before, now,
            [&](const std::string& d) {
                put(table, {sid, d});
            },
            [&](const std::string& d) {
                drop(table, {sid, d});
            });
    };
    devices("group_devices", old.groupDevices, after->groupDevices);
    devices("stale_devices", old.staleDevices, after->staleDevices);
    diffMap(
        old.presence, after->presence,
        [&](const std::string&, const PresenceRec*, const PresenceRec& p) { put("presence", row(sid, p)); },
        [&](const std::string& d, const PresenceRec&) {
            drop("presence", {sid, d});
        });
    diffMap(
        old.music, after->music,
        [&](const std::string& ch, const MusicRec*, const MusicRec& m) {
            // Stored as JSON text, the form that load() parses back.
            put("music", {sid, ch, musicToJson(m).dump()});
        },
        [&](const std::string& ch, const MusicRec&) {
            drop("music", {sid, ch});
        });
}

// Undoes a failed change: rolls back any open transaction and resets state to saved_. Tickets and
// each server's voice and musicChannelOf are kept from the live state, since they are not stored.
void Store::restore(State& state)
{
    logFailed_ = false;
    if (db_->inTransaction()) {
        try {
            db_->exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // Already rolled back by the failure itself.
        }
    }
    // Voice rooms are not saved: they stay as they are.
    std::unordered_map<std::string, ServerRec> rooms;
    // Moving out of state.servers is harmless because state is overwritten at the end.
    for (auto& s : state.servers) rooms[s.id] = std::move(s);
    State saved = saved_;
    saved.tickets = std::move(state.tickets);
    for (auto& s : saved.servers) {
        auto it = rooms.find(s.id);
        // A server that is in saved_ but not in the live state gets empty voice and music
        // channels.
        s.voice = it == rooms.end() ? decltype(s.voice){} : std::move(it->second.voice);
        s.musicChannelOf = it == rooms.end() ? decltype(s.musicChannelOf){} : std::move(it->second.musicChannelOf);
    }
    state = std::move(saved);
}

// Writes within an open or newly begun transaction but does not commit; the row becomes durable
// with the next commit(). An empty channelId is stored as NULL.
void Store::appendLog(const std::string& serverId, const LogEntry& e)
{
    try {
        begin();
        db_->run("INSERT INTO group_log(server_id, seq, kind, epoch, channel_id, sender_device_id, data, created_at) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                 {serverId, e.seq, e.kind, e.epoch, e.channelId.empty() ? SqlValue(nullptr) : SqlValue(e.channelId),
                  e.senderDeviceId, e.data, e.createdAt});
    } catch (const DatabaseError&) {
        // A failure also marks the store, so commit() refuses to commit until restore() runs.
        logFailed_ = true;
        throw;
    }
}

void Store::deleteLog(const std::string& serverId, int64_t seq)
{
    try {
        begin();
        db_->run("DELETE FROM group_log WHERE server_id=? AND seq=?", {serverId, seq});
    } catch (const DatabaseError&) {
        logFailed_ = true;
        throw;
    }
}

namespace {

// The column order here matches the field order that logEntryOf reads.
const char* const kLogColumns = "seq, kind, epoch, channel_id, sender_device_id, data, created_at";

LogEntry logEntryOf(const Statement& q)
{
    return LogEntry{q.integer(0), q.text(1), q.integer(2), q.text(3), q.text(4), q.text(5), q.text(6)};
}

}  // namespace

// Returns up to limit entries with seq greater than after, in ascending order. For example, after
// 10 and limit 3 gives seqs 11, 12 and 13 when present.
std::vector<LogEntry> Store::logPage(const std::string& serverId, int64_t after, int64_t limit)
{
    Statement& q = db_->statement(std::string("SELECT ") + kLogColumns
                                  + " FROM group_log WHERE server_id=? AND seq>? ORDER BY seq LIMIT ?");
    q.bind({serverId, after, limit});
    std::vector<LogEntry> out;
    while (q.next()) out.push_back(logEntryOf(q));
    return out;
}

// The (server_id, seq) primary key allows at most one row; nullopt means no entry has that seq.
std::optional<LogEntry> Store::logEntry(const std::string& serverId, int64_t seq)
{
    Statement& q = db_->statement(std::string("SELECT ") + kLogColumns + " FROM group_log WHERE server_id=? AND seq=?");
    q.bind({serverId, seq});
    std::optional<LogEntry> out;
    while (q.next()) out = logEntryOf(q);
    return out;
}

}  // namespace velmarth::devserver

/*
 * Wraps one SQLite connection: Database opens it, runs plain SQL through exec and caches one
 * prepared Statement per distinct SQL text. Callers bind a cached statement, step it with next or
 * run, and read columns. Since statements are reused, bind resets first and next resets at the end
 * of the rows. Failures become DatabaseError with SQLite's message.
 */
#include "database.h"

#include <sqlite3.h>

#include <cstdio>

namespace velmarth::devserver {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) { throw DatabaseError(what + ": " + sqlite3_errmsg(db)); }

}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db)
{
    // Prepared as persistent because the statement stays in the cache for the connection's whole
    // life.
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr)
        != SQLITE_OK)
        fail(db_, "can't prepare \"" + sql + "\"");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(const SqlRow& values)
{
    sqlite3_reset(stmt_);
    // Clearing first makes any parameter that values does not reach null instead of keeping the
    // last call's value.
    sqlite3_clear_bindings(stmt_);
    int index = 1;
    for (const SqlValue& v : values) {
        int rc = SQLITE_OK;
        switch (v.kind) {
        case SqlValue::Kind::Null:
            rc = sqlite3_bind_null(stmt_, index);
            break;
        case SqlValue::Kind::Integer:
            rc = sqlite3_bind_int64(stmt_, index, v.integer);
            break;
        case SqlValue::Kind::Text:
            // SQLITE_TRANSIENT makes SQLite copy the text, so the SqlValue need not outlive the
            // step.
            rc = sqlite3_bind_text64(stmt_, index, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        if (rc != SQLITE_OK) fail(db_, "can't bind a value");
        ++index;
    }
    return *this;
}

bool Statement::next()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Reset on done and on error alike, so a statement read to its end can be stepped again.
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) fail(db_, "database error");
    return false;
}

void Statement::run()
{
    while (next()) {
    }
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const
{
    const auto* bytes = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    // A NULL column reads as an empty text; isNull tells the two apart.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

std::optional<int64_t> Statement::optInteger(int column) const
{
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

Database::Database(const std::string& path, Open mode)
{
    // NOFOLLOW refuses a path that is a symbolic link; Existing leaves out CREATE so a missing
    // file fails.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (mode == Open::OrCreate ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle may be set even on failure and is closed here; a null one means SQLite could
        // not allocate it.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw DatabaseError("can't open " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database()
{
    // Every statement is finalized first: a close with one left open fails
    // and would leave the WAL unmerged.
    statements_.clear();
    if (sqlite3_close(db_) != SQLITE_OK)
        std::fprintf(stderr, "velmarth_devserver: can't close the database: %s\n", sqlite3_errmsg(db_));
}

void Database::exec(const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

Statement& Database::statement(const std::string& sql)
{
    auto it = statements_.find(sql);
    // Keyed by the exact SQL text, so the same query written differently is prepared and kept
    // again.
    if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
    return *it->second;
}

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::setCheckpointOnClose(bool on)
{
    // The SQLite flag is the negation of on: passing 0 turns the checkpoint on close back on.
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr) != SQLITE_OK)
        fail(db_, "can't set the checkpoint on close");
}

}  // namespace velmarth::devserver

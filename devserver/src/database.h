#pragma once
// A small owner of an SQLite connection and its prepared statements.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmarth::devserver {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value bound to a statement: null, a whole number or a text.
struct SqlValue {
    enum class Kind { Null, Integer, Text };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    std::string text;

    SqlValue(std::nullptr_t) {}
    SqlValue(int64_t v) : kind(Kind::Integer), integer(v) {}
    SqlValue(int v) : kind(Kind::Integer), integer(v) {}
    SqlValue(bool v) : kind(Kind::Integer), integer(v ? 1 : 0) {}
    SqlValue(std::string v) : kind(Kind::Text), text(std::move(v)) {}
    SqlValue(const char* v) : kind(Kind::Text), text(v) {}
    SqlValue(const std::optional<int64_t>& v) : kind(v ? Kind::Integer : Kind::Null), integer(v.value_or(0)) {}
};
using SqlRow = std::vector<SqlValue>;

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Resets the statement and binds `values` from the first parameter on.
    Statement& bind(const SqlRow& values);
    // Steps once: true while there is a row. Throws DatabaseError.
    bool next();
    // Steps to the end. Throws DatabaseError.
    void run();

    bool isNull(int column) const;
    int64_t integer(int column) const;
    std::string text(int column) const;
    std::optional<int64_t> optInteger(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    enum class Open { OrCreate, Existing };
    // Opens (or creates) the database file; ":memory:" is a database in memory.
    explicit Database(const std::string& path, Open mode = Open::OrCreate);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs statements without values. Throws DatabaseError.
    void exec(const std::string& sql);
    // The statement for `sql`, prepared once and kept.
    Statement& statement(const std::string& sql);
    void run(const std::string& sql, const SqlRow& values) { statement(sql).bind(values).run(); }
    // Whether a transaction is open.
    bool inTransaction() const;
    // Whether closing the last connection checkpoints the WAL into the file
    // and removes it (the default). Off, a close writes nothing.
    void setCheckpointOnClose(bool on);

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>> statements_;
};

}  // namespace velmarth::devserver

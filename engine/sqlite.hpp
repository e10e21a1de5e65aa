#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// Small owners of SQLite's C handles. Every failure is an `Error::Memory` carrying SQLite's
// message; values always travel as bound parameters.
namespace vesk::sqlite {

class Statement;

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens `path` with the given SQLITE_OPEN_* flags, extended result codes on and the busy
    // timeout set. A path holding a NUL byte is refused.
    static Result<Connection> open(const std::string& path, int flags, int busy_timeout_ms);

    // Runs one or more statements without parameters.
    Result<void> exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    Error error() const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    enum class Type { Integer, Float, Text, Blob, Null };

    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind_bool(int index, bool value) {
        return bind(index, std::int64_t{value ? 1 : 0});
    }
    Result<void> bind_null(int index);

    // Advances: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done, for statements that return no rows.
    Result<void> run();

    // Columns are numbered from 0 and read from the current row.
    Type column_type(int index) const;
    const char* column_name(int index) const;
    // The column as text or as an integer; any other storage class fails, so a hostile value
    // is reported instead of being coerced.
    Result<std::string> column_text(int index) const;
    Result<std::int64_t> column_int(int index) const;
    // NULL gives none; any other non-text value fails.
    Result<std::optional<std::string>> column_optional_text(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Error type_error(int index) const;
    Error error() const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
  public:
    static Result<Transaction> begin(Connection& conn);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Result<void> commit();

  private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
};

}  // namespace vesk::sqlite

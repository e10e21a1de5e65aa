/*
 * Wraps SQLite's C API in move-only owners. `Connection` owns a database handle, and `Statement`
 * owns a prepared statement plus the connection handle it takes error messages from. `Transaction`
 * holds a pointer to a connection with a transaction open. Each owner frees its handle when
 * destroyed and nulls the source when moved, so a moved-from object frees nothing. A `Statement`
 * or `Transaction` keeps only a raw pointer, so its `Connection` must outlive it. Failures become
 * `Error::Memory` with the connection's last message when there is a handle, and the result code's
 * generic text otherwise.
 */
#include "engine/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace vesk::sqlite {

namespace {

// The connection's message names the exact problem. Without a handle, only the generic text for
// `rc` is available.
Error error_of(sqlite3* db, int rc) {
    if (db != nullptr) return Error::Memory(sqlite3_errmsg(db));
    return Error::Memory(sqlite3_errstr(rc));
}

// Used only in type-error messages; Float is shown as "Real", and the final return covers values
// outside the enum.
const char* type_name(Statement::Type type) {
    switch (type) {
        case Statement::Type::Integer:
            return "Integer";
        case Statement::Type::Float:
            return "Real";
        case Statement::Type::Text:
            return "Text";
        case Statement::Type::Blob:
            return "Blob";
        case Statement::Type::Null:
            return "Null";
    }
    return "Null";
}

}  // namespace

// `sqlite3_close_v2` defers the real close while statements of this handle are still unfinalized,
// instead of failing.
Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The self-move check keeps self-assignment from closing the handle it would then keep.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Result<Connection> Connection::open(const std::string& path, int flags, int busy_timeout_ms) {
    // `c_str()` would stop at an embedded NUL and open a different file, so such a path is
    // refused; "a\0b" reports position 1.
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return Error::Memory(fmt::format("nul byte found in provided data at position: {}", nul));
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite hands back a handle even when opening fails; owning it at once closes it.
    Connection conn(raw);
    // `error_of` reads `raw` while `conn` is still alive; `conn` closes the handle only when it is
    // destroyed on return.
    if (rc != SQLITE_OK) return error_of(raw, rc);
    // Extended codes give finer errors. The busy timeout makes a locked database wait up to
    // `busy_timeout_ms` before failing with SQLITE_BUSY.
    sqlite3_extended_result_codes(raw, 1);
    rc = sqlite3_busy_timeout(raw, busy_timeout_ms);
    if (rc != SQLITE_OK) return error_of(raw, rc);
    return conn;
}

Result<void> Connection::exec(const char* sql) {
    char* message = nullptr;
    // SQLite allocates `message`. It is copied into `err` before `sqlite3_free`, which also
    // accepts null.
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error err = Error::Memory(message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return err;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the length allows SQL without a terminating NUL. Only the first statement is
    // compiled, since the tail pointer is not asked for.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // After a failed prepare `stmt` is null, and finalizing null does nothing.
        sqlite3_finalize(stmt);
        return error_of(db_, rc);
    }
    return Statement(stmt, db_);
}

std::int64_t Connection::changes() const {
    // Counts rows of the most recently completed statement on this connection, not all changes.
    return sqlite3_changes64(db_);
}

Error Connection::error() const {
    // SQLITE_ERROR is only used for the generic text when there is no handle.
    return error_of(db_, SQLITE_ERROR);
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Error Statement::error() const {
    return error_of(db_, SQLITE_ERROR);
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
    int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

Result<void> Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return error_of(db_, rc);
    return {};
}

// Any other code, such as busy or a constraint failure, becomes an error; the statement is not
// reset here.
Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_of(db_, rc);
}

// Any rows the statement returns are stepped past and discarded.
Result<void> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) return {};
    }
}

// The storage class is that of the current row, so it is only meaningful after `step` returned
// true.
Statement::Type Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return Type::Integer;
        case SQLITE_FLOAT:
            return Type::Float;
        case SQLITE_TEXT:
            return Type::Text;
        case SQLITE_BLOB:
            return Type::Blob;
        default:
            return Type::Null;
    }
}

const char* Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? name : "";
}

Error Statement::type_error(int index) const {
    return Error::Memory(fmt::format("Invalid column type {} at index: {}, name: {}",
                                     type_name(column_type(index)), index, column_name(index)));
}

Result<std::string> Statement::column_text(int index) const {
    if (column_type(index) != Type::Text) return type_error(index);
    // The text is fetched before the byte count, as SQLite requires for a correct length. A null
    // pointer, for an empty value, gives an empty string.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    if (bytes == nullptr) return std::string();
    return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int(int index) const {
    if (column_type(index) != Type::Integer) return type_error(index);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    // NULL is checked first, so it yields none instead of a type error from `column_text`.
    if (column_type(index) == Type::Null) return std::optional<std::string>();
    auto text = column_text(index);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(text).value());
}

Result<Transaction> Transaction::begin(Connection& conn) {
    // DEFERRED takes no database lock until the first read or write inside the transaction.
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::move(r).error();
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // An uncommitted transaction is undone; a failing rollback leaves nothing to report to.
    if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Result<void> Transaction::commit() {
    // `conn_` is cleared first, so the destructor does nothing once commit has been tried, whether
    // it succeeded or not.
    Connection* conn = std::exchange(conn_, nullptr);
    auto r = conn->exec("COMMIT");
    // A failed COMMIT can leave the transaction open; undo it rather than leak it.
    if (!r) (void)conn->exec("ROLLBACK");
    return r;
}

}  // namespace vesk::sqlite

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// SQLite files for the app's own records: private (0600 in a 0700
// directory), write-ahead logged with full syncs, versioned by
// `user_version` migrations, and reached from SQL only through bound
// parameters.
//
// Threads: a Database may be called from any thread, one call at a time (it
// holds its own lock for each call); a Statement belongs to its Database and
// takes the same lock. Owners: whoever opened the Database holds it in a
// unique_ptr; statements keep the connection alive until they are gone, so
// the file closes when the Database and its last Statement have died.

namespace platform::store {

enum class ErrorKind {
  kCannotOpen,       // no such directory, no permission, a link at the path, I/O
  kNotADatabase,     // the file is not an SQLite database (or is empty)
  kCorrupt,          // an SQLite file whose pages do not hold together
  kNewerVersion,     // written by a newer version: more steps than we know
  kMigrationFailed,  // a migration step failed; the file keeps its version
  kBusy,             // another connection held the lock past the bounded wait
  kFull,             // the disk or the file is full
  kConstraint,       // a constraint refused the change
  kMisuse,           // bad SQL, two statements in one text, a bad index or type
};
const char* ErrorKindName(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::kMisuse;
  std::string message;  // names the path
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}
  Result(Error error) : m_value(std::move(error)) {}
  bool ok() const { return m_value.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(m_value); }
  const T& value() const { return std::get<0>(m_value); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(m_value); }

 private:
  std::variant<T, Error> m_value;
};

// Success, or an error.
class Status {
 public:
  Status() = default;
  Status(Error error) : m_error(std::move(error)) {}
  static Status Ok() { return Status(); }
  bool ok() const { return !m_error; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *m_error; }

 private:
  std::optional<Error> m_error;
};

enum class ColumnType { kNull, kInteger, kDouble, kText, kBytes };

class Database;
struct Connection;

// One prepared SQL statement. Parameters are bound by index, from 1 as in
// the SQL text's "?" order; columns are read from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Status BindNull(int index);
  Status BindInt(int index, int64_t value);
  Status BindDouble(int index, double value);
  // Text is bound with its length, so a NUL byte inside it is kept.
  Status BindText(int index, std::string_view value);
  Status BindBytes(int index, const void* data, size_t size);

  // Runs the statement to its next row: true when a row is ready to read,
  // false when it has finished.
  Result<bool> Step();
  // Runs the statement to its end (for statements that return no rows).
  Status Run();
  // Makes the statement ready to run again, keeping its bindings;
  // ClearBindings sets every parameter back to null.
  void Reset();
  void ClearBindings();

  int ColumnCount() const;
  ColumnType TypeOf(int column) const;
  bool IsNull(int column) const;
  // Typed reads: a read of another type, or of a column that does not exist,
  // is an error (a null reads as an error too, except through IsNull).
  Result<int64_t> Int(int column) const;
  Result<double> Double(int column) const;
  Result<std::string> Text(int column) const;
  Result<std::vector<uint8_t>> Bytes(int column) const;

 private:
  friend class Database;
  Statement(std::shared_ptr<Connection> connection, void* statement);
  Status BindResult(int index, int code);
  Result<ColumnType> CheckColumn(int column, ColumnType wanted) const;

  std::shared_ptr<Connection> m_connection;
  void* m_statement = nullptr;  // sqlite3_stmt
};

struct DatabaseOptions {
  // How long a call waits for another connection's lock before it answers
  // kBusy.
  int busyTimeoutMillis = 5000;
  // Runs SQLite's quick_check on open; a file that fails it is kCorrupt.
  bool quickCheck = false;
};

class Database {
 public:
  // A migration step brings the file from one version to the next; it runs
  // inside the transaction that also records the new version.
  using MigrationStep = std::function<Status(Database&)>;

  using Options = DatabaseOptions;


  // Opens the database at path, creating it (and its directories, 0700) when
  // it does not exist, then applies the steps past its version, each in one
  // transaction with its new version. A file whose version is higher than
  // steps.size() is refused untouched (kNewerVersion); a file that is not a
  // database, or fails the quick check when asked, is reported and left as
  // it is. A symbolic link at the path is refused.
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                std::vector<MigrationStep> steps = {},
                                                Options options = {});
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                std::vector<MigrationStep> steps,
                                                int busyTimeoutMillis) {
    Options options;
    options.busyTimeoutMillis = busyTimeoutMillis;
    return Open(path, std::move(steps), options);
  }

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement; a text holding two is refused (kMisuse).
  Result<Statement> Prepare(std::string_view sql);
  // Prepares and runs one statement that takes no parameters.
  Status Execute(std::string_view sql);

  // Rows changed by the last statement, and the last row id inserted.
  int64_t Changes();
  int64_t LastInsertRowId();
  // The migration steps the file has had.
  int UserVersion();
  const std::string& Path() const { return m_path; }

  // Remove and SetAside act on the file and its "-wal", "-shm" and
  // "-journal" companions; no connection to it may be open. Remove leaves no
  // file of those names; missing files are no error.
  static Status Remove(const std::string& path);
  // Renames the file with its companions to an unused name beside it
  // ("<path>.bad", then "<path>.bad.2", ...), so that the copy still opens
  // with every committed row; answers that name.
  static Result<std::string> SetAside(const std::string& path);

 private:
  friend class Transaction;
  Database(std::string path, std::shared_ptr<Connection> connection);
  Status Migrate(const std::vector<MigrationStep>& steps);
  Result<int> ReadUserVersion();

  std::string m_path;
  std::shared_ptr<Connection> m_connection;
};

// A transaction that rolls back when it goes out of scope without Commit.
// Begins with BEGIN IMMEDIATE, so that a writer waits for the lock here
// rather than failing in the middle.
class Transaction {
 public:
  explicit Transaction(Database& database);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether BEGIN succeeded; a transaction that did not begin commits nothing.
  const Status& Began() const { return m_began; }
  Status Commit();
  Status Rollback();

 private:
  Database& m_database;
  Status m_began;
  bool m_open = false;
};

}  // namespace platform::store

/*
 * Wraps an SQLite file in write-ahead logging mode behind typed results instead of error codes.
 * Database::Open creates the file if needed, checks it, opens it and runs the migration steps that
 * its user version lacks. Prepare hands out Statements, which share the Connection with the
 * Database and keep it open as long as they live. Calls on the connection take its mutex, which is
 * not recursive, so a method that holds it must not call another that locks. Transaction runs
 * BEGIN, COMMIT and ROLLBACK through Database::Execute, and Remove and SetAside work on the files
 * without a connection.
 */
#include "platform/store/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/foundation/AtomicFile.h"

namespace platform::store {

// The connection a Database and its statements share; closed when the last
// of them lets go.
struct Connection {
  // SQLite's own locking is turned off when the connection is opened, so this mutex guards db. It
  // also keeps an error's text from being replaced by another thread's call before it is read.
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::string path;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

// The files SQLite may keep beside a database. They belong to it by name, so they are removed or
// renamed together with it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// The low byte is the primary code: 266, a read error, gives 10, which is SQLITE_IOERR. Codes not
// listed, among them the general SQLITE_ERROR of a faulty SQL text, count as misuse.
ErrorKind KindOfCode(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kBusy;
    case SQLITE_FULL:
      return ErrorKind::kFull;
    case SQLITE_CONSTRAINT:
      return ErrorKind::kConstraint;
    case SQLITE_CORRUPT:
      return ErrorKind::kCorrupt;
    case SQLITE_NOTADB:
      return ErrorKind::kNotADatabase;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_AUTH:
    case SQLITE_NOLFS:
      return ErrorKind::kCannotOpen;
    default:
      return ErrorKind::kMisuse;
  }
}

Error MakeError(ErrorKind kind, const std::string& path, const std::string& what) {
  return Error{kind, path + ": " + what};
}

// The error of the last call on db; the caller holds the connection's lock.
Error ErrorOf(int code, sqlite3* db, const std::string& path, const char* what) {
  // The connection's message describes its latest call, so this must run before any other call on
  // db. With a null db the general text for the code is used.
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return MakeError(KindOfCode(code), path, std::string(what) + ": " + detail);
}

// Looks at the name itself, so a symbolic link counts as existing even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// "data/a.db" gives "data", "/a.db" gives "/" and "a.db" gives ".".
std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename or removal survives a power loss only once its directory is synced. This is a best
// effort: failures are not reported.
void SyncDirectory(const std::string& path) {
  int fd = open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Tests and renames in one step, so a file that appears meanwhile is not overwritten. Callers read
// errno afterwards, where EEXIST means that the name is taken.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Checks the header's page count against the file's length: a file cut
// short after its last checkpoint is corrupt before any query reaches the
// missing pages.
std::optional<Error> CheckLength(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the test for a regular file then
  // refuses.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return MakeError(ErrorKind::kCannotOpen, path, strerror(errno));
  struct stat st;
  unsigned char header[100];
  bool statOk = fstat(fd, &st) == 0;
  ssize_t got = statOk ? pread(fd, header, sizeof header, 0) : -1;
  close(fd);
  if (!statOk || !S_ISREG(st.st_mode)) return MakeError(ErrorKind::kCannotOpen, path, "not a regular file");
  if (st.st_size == 0) return MakeError(ErrorKind::kNotADatabase, path, "empty file");
  // The literal has 15 characters; the sixteenth byte compared is its terminating zero, which is
  // part of the file format.
  if (got < static_cast<ssize_t>(sizeof header) || memcmp(header, "SQLite format 3", 16) != 0)
    return MakeError(ErrorKind::kNotADatabase, path, "file is not a database");
  // Numbers in the header are big-endian. The bytes are widened before the shift, so a high first
  // byte does not run into the sign of an int.
  auto be32 = [&](int at) {
    return (uint32_t(header[at]) << 24) | (uint32_t(header[at + 1]) << 16) | (uint32_t(header[at + 2]) << 8) |
           uint32_t(header[at + 3]);
  };
  // The page size is two bytes: 0x10 0x00 is 4096. 65536 does not fit, and the format writes it as
  // 1.
  uint64_t pageSize = (uint32_t(header[16]) << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  // With pages of 4096 bytes and a count of 10, a file of 36864 bytes is reported as corrupt,
  // since 40960 are expected. A longer file passes, and a count of 0 is not checked. The product
  // is taken in 64 bits, so it cannot overflow.
  uint32_t pages = be32(28);
  // The count is valid only while the change counter matches the
  // version-valid-for field.
  if (pages != 0 && be32(24) == be32(92) && pageSize * pages > static_cast<uint64_t>(st.st_size))
    return MakeError(ErrorKind::kCorrupt, path,
                     "file holds " + std::to_string(st.st_size) + " bytes, its header counts " +
                         std::to_string(pageSize * pages));
  return std::nullopt;
}

// Makes an empty WAL database at path through a temporary file renamed into
// place, so that the path never names a file without a header.
std::optional<Error> Create(const std::string& path) {
  std::string directory = Directory(path);
  if (!MakeDirectories(directory))
    return MakeError(ErrorKind::kCannotOpen, path, "cannot make its directory");
  // A log or shared-memory file without its database cannot be read, and
  // SQLite would apply a stale log to the new file.
  for (const char* suffix : kCompanions) unlink((path + suffix).c_str());
  std::random_device random;
  // The temporary file lies beside the final one, since a rename works only within one file
  // system.
  std::string temp = path + ".new-" + std::to_string(random());
  // O_EXCL makes an existing name an error, so this does not write into a file that somebody else
  // made.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError(ErrorKind::kCannotOpen, path, std::string("cannot create: ") + strerror(errno));
  // The umask may have taken bits away at creation; this sets the mode to exactly 0600.
  fchmod(fd, 0600);
  // Closed before SQLite opens the file, because closing any descriptor of a file drops the POSIX
  // locks the process holds on it.
  close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Gives the empty file its header. The mode is stored in the file, so later connections find it
  // in WAL mode.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  std::optional<Error> error;
  if (rc != SQLITE_OK) error = ErrorOf(rc, db, path, "cannot create");
  // Closed before the sync and the rename, so that SQLite has finished with the file under its
  // temporary name.
  sqlite3_close_v2(db);
  if (!error) {
    fd = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The contents reach the disk before the rename, so that a crash does not leave the final
      // name on a file without them.
      fsync(fd);
      close(fd);
    }
    // Another opener may have made it meanwhile; theirs is kept.
    if (!RenameNoReplace(temp, path) && errno != EEXIST)
      error = MakeError(ErrorKind::kCannotOpen, path, std::string("cannot create: ") + strerror(errno));
    SyncDirectory(path);
  }
  // After a successful rename this name no longer exists and unlink does nothing. When another
  // opener was first, or on an error, it removes the leftover.
  unlink(temp.c_str());
  for (const char* suffix : kCompanions) unlink((temp + suffix).c_str());
  return error;
}

}  // namespace

// The names go into messages, as in Migrate. The return after the switch serves a value outside
// the enumeration.
const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCannotOpen: return "cannot open";
    case ErrorKind::kNotADatabase: return "not a database";
    case ErrorKind::kCorrupt: return "corrupt";
    case ErrorKind::kNewerVersion: return "newer version";
    case ErrorKind::kMigrationFailed: return "migration failed";
    case ErrorKind::kBusy: return "busy";
    case ErrorKind::kFull: return "full";
    case ErrorKind::kConstraint: return "constraint";
    case ErrorKind::kMisuse: return "misuse";
  }
  return "unknown";
}

// Statement

Statement::Statement(std::shared_ptr<Connection> connection, void* statement)
    : m_connection(std::move(connection)), m_statement(statement) {}

// The source is left without statement or connection. It may then be destroyed or assigned to, but
// its other methods would lock a connection that is no longer there.
Statement::Statement(Statement&& other) noexcept
    : m_connection(std::move(other.m_connection)), m_statement(std::exchange(other.m_statement, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (m_statement) {
      // The lock ends with this block, before m_connection is replaced. Replacing it may destroy
      // the connection, and its mutex must not be held then.
      std::lock_guard<std::mutex> lock(m_connection->mutex);
      sqlite3_finalize(static_cast<sqlite3_stmt*>(m_statement));
    }
    m_connection = std::move(other.m_connection);
    m_statement = std::exchange(other.m_statement, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (!m_statement) return;
  // The lock is released at the end of the body, before the member m_connection lets go of a
  // connection that may end with it.
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  sqlite3_finalize(static_cast<sqlite3_stmt*>(m_statement));
  m_statement = nullptr;
}

// The statement is held as an untyped pointer; this gives it back its SQLite type in the methods
// below.
#define STMT static_cast<sqlite3_stmt*>(m_statement)

// The caller holds the lock. SQLite counts parameters from 1, and an index outside the range is
// described by the code's general text instead of the connection's message.
Status Statement::BindResult(int index, int code) {
  if (code == SQLITE_OK) return Status::Ok();
  std::string what = "bind parameter " + std::to_string(index);
  return ErrorOf(code, code == SQLITE_RANGE ? nullptr : m_connection->db, m_connection->path, what.c_str());
}

// As with the other Bind methods, a statement that was stepped must be Reset first, or SQLite
// refuses the binding as misuse.
Status Statement::BindNull(int index) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return BindResult(index, sqlite3_bind_null(STMT, index));
}

Status Statement::BindInt(int index, int64_t value) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return BindResult(index, sqlite3_bind_int64(STMT, index, value));
}

// SQLite stores a NaN as NULL, so such a value does not come back as a double.
Status Statement::BindDouble(int index, double value) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return BindResult(index, sqlite3_bind_double(STMT, index, value));
}

Status Statement::BindText(int index, std::string_view value) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  // SQLITE_TRANSIENT makes SQLite copy the text, so value may go away after the call. The length
  // is passed, so no terminating zero is needed.
  return BindResult(index, sqlite3_bind_text64(STMT, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8));
}

Status Statement::BindBytes(int index, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  // A null pointer would bind NULL; empty bytes stay an empty blob.
  static const char kEmpty = 0;
  // The bytes are copied here too. With size 0 the data pointer is not used and may be null.
  return BindResult(index, sqlite3_bind_blob64(STMT, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT));
}

// True means that a row is ready for the column methods, false that the statement has finished.
Result<bool> Statement::Step() {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  int rc = sqlite3_step(STMT);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, which is itself a call on the connection and could change
  // the message. The reset leaves the statement ready to be bound and run again.
  Error error = ErrorOf(rc, m_connection->db, m_connection->path, "step");
  sqlite3_reset(STMT);
  return error;
}

// Steps to the end and drops any rows. On success the statement is not reset, so running it again
// with other values takes Reset, the bindings and then Run. The lock is taken per step, so other
// threads may use the connection between two rows.
Status Statement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!row.value()) return Status::Ok();
  }
}

// The bound values stay; ClearBindings sets them back to NULL.
void Statement::Reset() {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  sqlite3_reset(STMT);
}

void Statement::ClearBindings() {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  sqlite3_clear_bindings(STMT);
}

// Counts the columns the statement yields, also before the first Step, while the column readers
// accept an index only while a row is present.
int Statement::ColumnCount() const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return sqlite3_column_count(STMT);
}

namespace {
ColumnType TypeOfCode(int code) {
  switch (code) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kDouble;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBytes;
    default: return ColumnType::kNull;
  }
}
const char* TypeName(ColumnType type) {
  switch (type) {
    case ColumnType::kNull: return "null";
    case ColumnType::kInteger: return "integer";
    case ColumnType::kDouble: return "double";
    case ColumnType::kText: return "text";
    case ColumnType::kBytes: return "bytes";
  }
  return "?";
}
}  // namespace

ColumnType Statement::TypeOf(int column) const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  // The data count is 0 without a current row, so kNull can also mean that there is no row or no
  // such column. The typed readers tell these apart with an error.
  if (column < 0 || column >= sqlite3_data_count(STMT)) return ColumnType::kNull;
  return TypeOfCode(sqlite3_column_type(STMT, column));
}

bool Statement::IsNull(int column) const { return TypeOf(column) == ColumnType::kNull; }

// The caller holds the lock.
Result<ColumnType> Statement::CheckColumn(int column, ColumnType wanted) const {
  if (column < 0 || column >= sqlite3_data_count(STMT))
    return MakeError(ErrorKind::kMisuse, m_connection->path, "no column " + std::to_string(column) + " in this row");
  ColumnType type = TypeOfCode(sqlite3_column_type(STMT, column));
  // An integer may be read as a double, so 3 gives 3.0, but a double is not accepted as an
  // integer. A NULL fits none of the typed readers, so nullable columns need IsNull first.
  bool fits = type == wanted || (wanted == ColumnType::kDouble && type == ColumnType::kInteger);
  if (!fits)
    return MakeError(ErrorKind::kMisuse, m_connection->path,
                     std::string("column ") + std::to_string(column) + " holds " + TypeName(type) + ", read as " +
                         TypeName(wanted));
  return type;
}

Result<int64_t> Statement::Int(int column) const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  auto type = CheckColumn(column, ColumnType::kInteger);
  if (!type.ok()) return type.error();
  return static_cast<int64_t>(sqlite3_column_int64(STMT, column));
}

// SQLite converts an integer column here, which CheckColumn has allowed.
Result<double> Statement::Double(int column) const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  auto type = CheckColumn(column, ColumnType::kDouble);
  if (!type.ok()) return type.error();
  return sqlite3_column_double(STMT, column);
}

Result<std::string> Statement::Text(int column) const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  auto type = CheckColumn(column, ColumnType::kText);
  if (!type.ok()) return type.error();
  // The text is fetched before its size, so that the size belongs to the UTF-8 form. Taking the
  // size instead of looking for a zero keeps zeros inside the text.
  const unsigned char* text = sqlite3_column_text(STMT, column);
  int size = sqlite3_column_bytes(STMT, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

Result<std::vector<uint8_t>> Statement::Bytes(int column) const {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  auto type = CheckColumn(column, ColumnType::kBytes);
  if (!type.ok()) return type.error();
  // For an empty blob SQLite gives a null pointer with size 0, and the result is an empty vector.
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(STMT, column));
  int size = sqlite3_column_bytes(STMT, column);
  return std::vector<uint8_t>(data, data + size);
}

#undef STMT

// Database

Database::Database(std::string path, std::shared_ptr<Connection> connection)
    : m_path(std::move(path)), m_connection(std::move(connection)) {}

// Statements that are still held elsewhere keep the connection open after this.
Database::~Database() = default;

// The order matters: the file is made or checked, the version is read, the modes are set, the
// optional quick check runs, and only then may migrations change the contents. An error on the way
// returns at once and lets go of the connection.
Result<std::unique_ptr<Database>> Database::Open(const std::string& path, std::vector<MigrationStep> steps,
                                                 Options options) {
  struct stat st;
  // Looks at the link rather than its target, so a symbolic link is refused before anything is
  // opened or created.
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return MakeError(ErrorKind::kCannotOpen, path, "is a symbolic link");
  } else if (errno == ENOENT) {
    if (auto error = Create(path)) return *error;
  } else {
    return MakeError(ErrorKind::kCannotOpen, path, strerror(errno));
  }
  if (auto error = CheckLength(path)) return *error;

  // Made before opening, because SQLite can hand back a handle even when the open fails; the
  // Connection then closes it.
  auto connection = std::make_shared<Connection>();
  connection->path = path;
  // Without the create flag, a file that has vanished since the check is an error rather than a
  // new empty database.
  int rc = sqlite3_open_v2(path.c_str(), &connection->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(rc, connection->db, path, "cannot open");
  sqlite3_extended_result_codes(connection->db, 0);
  // Set before the first query, so that this one already waits for another process's lock.
  sqlite3_busy_timeout(connection->db, options.busyTimeoutMillis);
  std::unique_ptr<Database> database(new Database(path, std::move(connection)));

  // The version is read before anything is written, so that a file of a
  // newer version, or no database at all, is left as it was.
  Result<int> version = database->ReadUserVersion();
  if (!version.ok()) return version.error();
  // The version counts the steps applied, so a file at version 3 is refused by a program with 2
  // steps.
  if (version.value() > static_cast<int>(steps.size()))
    return MakeError(ErrorKind::kNewerVersion, path,
                     "version " + std::to_string(version.value()) + " is newer than the " +
                         std::to_string(steps.size()) + " steps known");
  {
    Result<Statement> mode = database->Prepare("PRAGMA journal_mode=WAL");
    if (!mode.ok()) return mode.error();
    Result<bool> row = mode->Step();
    if (!row.ok()) return row.error();
    Result<std::string> name = row.value() ? mode->Text(0) : Result<std::string>(std::string());
    if (!name.ok() || name.value() != "wal")
      return MakeError(ErrorKind::kCannotOpen, path, "write-ahead logging is not available");
  }
  // This setting belongs to the connection, not the file, so it is made at each open. With it the
  // log is synced at each commit, so a committed transaction outlasts a power loss.
  if (Status status = database->Execute("PRAGMA synchronous=FULL"); !status.ok()) return status.error();
  if (options.quickCheck) {
    Result<Statement> check = database->Prepare("PRAGMA quick_check");
    if (!check.ok()) return check.error();
    Result<bool> row = check->Step();
    if (!row.ok()) return row.error();
    // The first row is "ok" or names the first problem found, which goes into the message.
    Result<std::string> answer = row.value() ? check->Text(0) : Result<std::string>(std::string());
    if (!answer.ok() || answer.value() != "ok")
      return MakeError(ErrorKind::kCorrupt, path,
                       "quick check: " + (answer.ok() ? answer.value() : answer.error().message));
  }
  if (Status status = database->Migrate(steps); !status.ok()) return status.error();
  return database;
}

// A database that has not been migrated has version 0.
Result<int> Database::ReadUserVersion() {
  Result<Statement> statement = Prepare("PRAGMA user_version");
  if (!statement.ok()) return statement.error();
  Result<bool> row = statement->Step();
  if (!row.ok()) return row.error();
  if (!row.value()) return MakeError(ErrorKind::kCorrupt, m_path, "no user version");
  Result<int64_t> version = statement->Int(0);
  if (!version.ok()) return version.error();
  return static_cast<int>(version.value());
}

// Gives -1 when the version cannot be read.
int Database::UserVersion() {
  Result<int> version = ReadUserVersion();
  return version.ok() ? version.value() : -1;
}

// Version n means that the first n steps are done. With 3 steps and version 1, steps[1] and
// steps[2] run, and the version becomes 2 and then 3. Each step has its own transaction, so a
// failure undoes that step and keeps those before it. A step must not begin a Transaction of its
// own, as SQLite does not nest BEGIN.
Status Database::Migrate(const std::vector<MigrationStep>& steps) {
  Result<int> version = ReadUserVersion();
  if (!version.ok()) return version.error();
  for (size_t step = static_cast<size_t>(version.value()); step < steps.size(); ++step) {
    Transaction transaction(*this);
    // Passed on unchanged, so a locked database is reported as busy and not as a failed migration.
    if (!transaction.Began().ok()) return transaction.Began().error();
    Status status = steps[step] ? steps[step](*this) : Status::Ok();
    if (status.ok()) status = Execute("PRAGMA user_version=" + std::to_string(step + 1));
    if (status.ok()) status = transaction.Commit();
    if (!status.ok())
      return MakeError(ErrorKind::kMigrationFailed, m_path,
                       "step " + std::to_string(step + 1) + " failed (" + ErrorKindName(status.error().kind) +
                           "): " + status.error().message);
  }
  return Status::Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  sqlite3* db = m_connection->db;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) return ErrorOf(rc, db, m_path, "prepare");
  // An empty text, or one with comments alone, prepares without error but gives no statement.
  if (!statement) return MakeError(ErrorKind::kMisuse, m_path, "prepare: no statement in the text");
  // Whatever follows the first statement must be only space or comments.
  size_t rest = tail ? static_cast<size_t>(sql.data() + sql.size() - tail) : 0;
  if (rest > 0) {
    sqlite3_stmt* second = nullptr;
    // Compiling the rest tells the two cases apart: "SELECT 1; -- note" leaves no second statement
    // and passes, while "SELECT 1; SELECT 2" is refused. A rest with faulty syntax is refused too.
    int secondRc = sqlite3_prepare_v2(db, tail, static_cast<int>(rest), &second, nullptr);
    if (secondRc != SQLITE_OK || second) {
      sqlite3_finalize(second);
      sqlite3_finalize(statement);
      return MakeError(ErrorKind::kMisuse, m_path, "prepare: the text holds more than one statement");
    }
  }
  return Statement(m_connection, statement);
}

// Takes a single statement, as Prepare does, and drops any rows it yields.
Status Database::Execute(std::string_view sql) {
  Result<Statement> statement = Prepare(sql);
  if (!statement.ok()) return statement.error();
  return statement->Run();
}

// Belongs to the connection, not to a statement. Another thread's write through the same Database,
// made between the caller's statement and this call, changes the answer; the same goes for
// LastInsertRowId.
int64_t Database::Changes() {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return sqlite3_changes64(m_connection->db);
}

int64_t Database::LastInsertRowId() {
  std::lock_guard<std::mutex> lock(m_connection->mutex);
  return sqlite3_last_insert_rowid(m_connection->db);
}

// Files that are already missing count as removed, so it can be repeated after a failure.
// Connections must be closed first, since an open one would go on using the unlinked file.
Status Database::Remove(const std::string& path) {
  for (std::string name : {path, path + kCompanions[0], path + kCompanions[1], path + kCompanions[2]}) {
    if (unlink(name.c_str()) != 0 && errno != ENOENT)
      return MakeError(ErrorKind::kCannotOpen, name, std::string("cannot remove: ") + strerror(errno));
  }
  SyncDirectory(path);
  return Status::Ok();
}

// Tries "a.db.bad", then "a.db.bad.2" and so on up to "a.db.bad.1000", and answers the name it
// used.
Result<std::string> Database::SetAside(const std::string& path) {
  if (!Exists(path)) return MakeError(ErrorKind::kCannotOpen, path, "no such file to set aside");
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::string aside = path + ".bad" + (attempt == 1 ? std::string() : "." + std::to_string(attempt));
    bool taken = Exists(aside);
    // A name is also taken when a companion of an earlier file still bears it, so that an old log
    // does not end up beside this database.
    for (const char* suffix : kCompanions) taken = taken || Exists(aside + suffix);
    if (taken) continue;
    if (!RenameNoReplace(path, aside)) {
      // Another process took the name since the check, so the next one is tried.
      if (errno == EEXIST) continue;
      return MakeError(ErrorKind::kCannotOpen, path, std::string("cannot set aside: ") + strerror(errno));
    }
    for (const char* suffix : kCompanions) {
      if (!Exists(path + suffix)) continue;
      // The companions keep their suffix after the new name, as in "a.db.bad-wal", where SQLite
      // looks for them. A failure here leaves the database itself already renamed.
      if (!RenameNoReplace(path + suffix, aside + suffix))
        return MakeError(ErrorKind::kCannotOpen, path + suffix,
                         std::string("cannot set aside: ") + strerror(errno));
    }
    SyncDirectory(path);
    return aside;
  }
  return MakeError(ErrorKind::kCannotOpen, path, "no free name to set it aside");
}

// Transaction

Transaction::Transaction(Database& database) : m_database(database) {
  // IMMEDIATE takes the write lock now, so a busy database shows here and not at a later write. A
  // constructor cannot return the failure, so callers must check Began. The transaction covers the
  // whole connection, including statements that other threads run on the same Database meanwhile.
  m_began = m_database.Execute("BEGIN IMMEDIATE");
  m_open = m_began.ok();
}

Transaction::~Transaction() {
  // Leaving the scope without a successful Commit undoes the changes. The result of the rollback
  // is dropped here.
  if (m_open) Rollback();
}

Status Transaction::Commit() {
  if (!m_open)
    return m_began.ok() ? Status(MakeError(ErrorKind::kMisuse, m_database.Path(), "transaction already ended"))
                        : m_began;
  Status status = m_database.Execute("COMMIT");
  // After a failed COMMIT the transaction still counts as open, so the caller may try again, or
  // the destructor rolls it back.
  if (status.ok()) m_open = false;
  return status;
}

Status Transaction::Rollback() {
  if (!m_open) return Status::Ok();
  // Cleared before the attempt, so ROLLBACK is sent at most once. SQLite may have rolled back by
  // itself after a serious error, and ROLLBACK then reports that no transaction is active.
  m_open = false;
  return m_database.Execute("ROLLBACK");
}

}  // namespace platform::store

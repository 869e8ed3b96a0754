// A thin RAII layer over the SQLite C API: connections and prepared statements
// whose failures come back as Error values with SQLite's own message, and the
// one call that sets SQLite up for the whole process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/string_hash.h"

namespace sql {

class Statement;

// Sets SQLite up for this process, for many short statements on several
// threads at once. What it changes about the process, for every connection
// of every library in it:
//   - SQLite's mutexes become glibc's adaptive mutexes, which spin a little
//     before they sleep (SQLITE_CONFIG_MUTEX);
//   - SQLite keeps no statistics of its memory (SQLITE_CONFIG_MEMSTATUS off),
//     which would put every allocation under one process-wide mutex;
//   - a connection's page cache takes its pages one by one as they are read,
//     not room for 20 at its first (SQLITE_CONFIG_PAGECACHE);
//   - every connection's lookaside is 64 slots of 128 bytes, not about 120 KB
//     (SQLITE_CONFIG_LOOKASIDE);
//   - SQLite is initialized.
// Call it once at the start of a program, before any thread is started and
// before any connection opens; a later call changes nothing. Without it (or
// after SQLite was in use already) SQLite keeps its own settings, and each
// connection still gets the small lookaside when it opens. Returns whether
// the settings took.
bool configureProcess();

// A text bound without a copy: SQLite reads it where it is, so it must stay
// unchanged until the statement it is bound to goes (a cached statement drops
// its parameters then too).
struct Borrowed {
  std::string_view text;
};

// One SQLite connection. Making it does not touch the file: the file is opened
// (read-write, created when missing) by the first statement, so a file that
// cannot be opened shows as the failure of that statement. Every connection
// waits up to 5000 ms for a lock held elsewhere and runs with synchronous
// NORMAL. Its lookaside (SQLite's per-connection store for small allocations)
// is sized for the few short statements this system runs, not SQLite's default
// of about 120 KB, which a process holding one connection per room would pay
// for every room.
//
// A Connection is used by one thread at a time.
class Connection {
 public:
  explicit Connection(std::string path);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement that returns no rows and takes no parameters.
  Status exec(std::string_view sqlText);

  // Compiles one statement. Fails with SQLite's message ("no such table: x").
  Result<Statement> prepare(std::string_view sqlText);

  // The statement of this text, compiled at its first use on this connection
  // and kept for later ones. It comes back reset, its parameters cleared, when
  // the returned Statement goes, which must be before the connection goes.
  // While one is out, the same text asked again gets a statement of its own.
  Result<Statement> cached(std::string_view sqlText);

  // Runs one statement (a cached one) with its parameters bound in order, to
  // its end.
  template <class... Args>
  Status run(std::string_view sqlText, const Args&... args);

  // Gives back the memory of the pages the connection has cached; they are
  // read from the file again when next needed. Its compiled statements and
  // schema stay.
  void releaseMemory();

  // Turns off the wait for locks held elsewhere, for an attempt that must not
  // block: until waitForLocks(), a statement that meets such a lock fails at
  // once ("database is locked") and sets `metLock`. Opens the file when it is
  // not open yet, and fails as the first statement would.
  Status stopWaitingForLocks(bool& metLock);
  // Waits again up to 5000 ms for a lock held elsewhere.
  void waitForLocks();

  // The bytes of the connection's main database as a file holding it would
  // have them (of a database in memory too).
  Result<std::string> image();

  // Copies the connection's main database into a new file at `path` with
  // SQLite's online backup API, in one step: the copy is the database as one
  // read transaction sees it, whatever other connections commit meanwhile, and
  // it is synced before this returns. Fails with SQLite's message when the
  // file cannot be made (one that is there already is refused: "File exists")
  // or the copy fails; a failed copy's file is removed.
  Status backupTo(const std::string& path);
  // The descriptors a backup holds while it runs: the copy and its journal.
  static constexpr size_t kFilesPerBackup = 2;

  // The number of rows the last INSERT, UPDATE or DELETE changed.
  int64_t changes() const;

  // Whether a transaction begun by BEGIN is open: false again after its
  // COMMIT or ROLLBACK, or once SQLite has rolled it back itself after an
  // error (a full disk, an I/O error).
  bool inTransaction() const;

  const std::string& path() const { return path_; }

 private:
  // Opens the file when it is not open yet. With `metLock`, without the wait
  // for locks held elsewhere, as stopWaitingForLocks.
  Status ensureOpen(bool* metLock = nullptr);

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool out = false;  // handed out in a Statement right now
  };

  std::string path_;
  sqlite3* db_ = nullptr;
  // By SQL text. The nodes of an unordered_map stay where they are, so a
  // Statement can point at its entry's `out`.
  std::unordered_map<std::string, CachedStatement, StringHash, std::equal_to<>> cache_;
};

// One prepared statement. Values are bound as parameters only, never spliced
// into the SQL text.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binds the parameters in order, starting at the first "?": texts as TEXT
  // (copied, except a Borrowed one), integers as 64-bit INTEGER.
  template <class... Args>
  Status bindAll(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bindOne(++index, args) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is ready, false when the
  // statement has finished. Fails on a lock held past the busy time-out, a
  // damaged file or a constraint.
  Result<bool> step();

  // Runs a statement that returns no rows to its end.
  Status run();

  // Reads a column of the current row as text: TEXT and BLOB as they are, an
  // INTEGER as its decimal text. NULL and REAL fail.
  Result<std::string> text(int column) const;
  // The same text without a copy, inside SQLite's row: valid until the next
  // step, reset or end of the statement.
  Result<std::string_view> textView(int column) const;

  // Reads a column of the current row as a signed 64-bit integer: an INTEGER,
  // or TEXT that is a decimal integer. NULL, REAL and other text fail.
  Result<int64_t> integer(int column) const;

  // The same reads as textView() and integer(), with the same results and
  // errors, taken from the column's value: without the lock and error
  // bookkeeping that SQLite's column calls do at each call, which tell in a
  // loop over many rows. Safe as every connection here is, used by one
  // thread at a time.
  Result<std::string_view> quickTextView(int column) const;
  Result<int64_t> quickInteger(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, bool* cachedOut = nullptr)
      : stmt_(stmt), db_(db), cachedOut_(cachedOut) {}
  void release();

  Status bindOne(int index, std::string_view value);
  Status bindOne(int index, const std::string& value) {
    return bindOne(index, std::string_view(value));
  }
  Status bindOne(int index, const char* value) { return bindOne(index, std::string_view(value)); }
  Status bindOne(int index, Borrowed value);
  Status bindOne(int index, int64_t value);
  Status bindOne(int index, int value) { return bindOne(index, static_cast<int64_t>(value)); }
  Error scanError(int column, std::string_view what) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  bool* cachedOut_ = nullptr;  // set for a cached statement: reset, not finalized, at the end
};

template <class... Args>
Status Connection::run(std::string_view sqlText, const Args&... args) {
  ASSIGN_OR_RETURN(Statement stmt, cached(sqlText));
  RETURN_IF_ERROR(stmt.bindAll(args...));
  return stmt.run();
}

}  // namespace sql

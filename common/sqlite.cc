// The SQLite layer: connections opened on first use, statements, typed columns.
#include "common/sqlite.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <charconv>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace sql {

Connection::Connection(std::string path) : path_(std::move(path)) {}

Connection::~Connection() {
  for (auto& [text, entry] : cache_) sqlite3_finalize(entry.stmt);
  // sqlite3_close_v2 defers the close until the last statement is finalized,
  // so a statement outliving its connection by mistake does not crash.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// SQLite's mutexes as glibc's adaptive mutexes, which spin a little before they
// sleep. The mutex of a database file's locks is held across the system calls
// that take and release them, and every connection of the process to that
// file takes it at the start and end of each statement: with reads of one file
// on several threads, a plain mutex sends a waiting thread to sleep in the
// kernel and back for a hold that lasts a few microseconds, which costs more
// than the read. Recursive mutexes stay plain recursive ones. The static
// mutexes need no set-up, so they are ready before SQLite initializes.
struct SqliteMutex {
  pthread_mutex_t mutex;
};

SqliteMutex staticMutexes[SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1] = {
#define ADAPTIVE \
  { PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP }
    ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE,
    ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE, ADAPTIVE,
#undef ADAPTIVE
};

sqlite3_mutex* allocMutex(int kind) {
  if (kind == SQLITE_MUTEX_FAST || kind == SQLITE_MUTEX_RECURSIVE) {
    auto* m = new (std::nothrow) SqliteMutex;
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, kind == SQLITE_MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE
                                                                    : PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return reinterpret_cast<sqlite3_mutex*>(m);
  }
  const int index = kind - SQLITE_MUTEX_STATIC_MAIN;
  if (index < 0 || index >= static_cast<int>(std::size(staticMutexes))) return nullptr;
  return reinterpret_cast<sqlite3_mutex*>(&staticMutexes[index]);
}

pthread_mutex_t* native(sqlite3_mutex* m) { return &reinterpret_cast<SqliteMutex*>(m)->mutex; }

// SQLite frees only the mutexes it allocated (never a static one).
void freeMutex(sqlite3_mutex* m) {
  pthread_mutex_destroy(native(m));
  delete reinterpret_cast<SqliteMutex*>(m);
}

sqlite3_mutex_methods adaptiveMutexes = {
    [] { return SQLITE_OK; },  // xMutexInit: nothing to set up
    [] { return SQLITE_OK; },  // xMutexEnd
    allocMutex,
    freeMutex,
    [](sqlite3_mutex* m) { pthread_mutex_lock(native(m)); },
    [](sqlite3_mutex* m) {
      return pthread_mutex_trylock(native(m)) == 0 ? SQLITE_OK : SQLITE_BUSY;
    },
    [](sqlite3_mutex* m) { pthread_mutex_unlock(native(m)); },
    nullptr,  // xMutexHeld and xMutexNotheld serve only SQLite's debugging builds
    nullptr,
};

// 64 slots of 128 bytes: enough for the parse trees and cursors of the short
// statements run here; larger allocations go to malloc.
constexpr int kLookasideSlotSize = 128;
constexpr int kLookasideSlots = 64;

// How long a statement waits for a lock held by another connection.
constexpr int kBusyTimeoutMs = 5000;

// Whether configureProcess() made the small lookaside every connection's
// default; when not, each connection sets its own as it opens.
std::atomic<bool> lookasideByDefault{false};

}  // namespace

// Makes the lookaside size the default of every connection. SQLite fills a
// connection's lookaside with its free list when it opens, touching every
// page of it, so a default-sized one that is replaced afterwards would still
// leave its 120 KB resident in the heap. This has to come before SQLite is
// first used; when something in the process used it earlier, the per-
// connection setting below still applies.
//
// It also stops the page cache's first bulk allocation: by default a
// connection's cache takes room for 20 pages (about 90 KB) at its first page,
// however few pages the file has; without it, pages are allocated one by one
// as they are read, so a small vote database costs only the pages it uses.
//
// SQLite's own statistics of its memory are turned off: they put every
// allocation of every connection under one process-wide mutex, which the
// threads that read at once would take in turns. Nothing here asks for them.
// SQLite's mutexes are made adaptive (above).
bool configureProcess() {
  static const bool configured = [] {
    // SQLite refuses every setting once it is in use: then none takes.
    const bool took = sqlite3_config(SQLITE_CONFIG_MUTEX, &adaptiveMutexes) == SQLITE_OK;
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    const bool lookaside =
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideSlotSize, kLookasideSlots) == SQLITE_OK;
    lookasideByDefault.store(lookaside, std::memory_order_relaxed);
    // Initialized here, under this static's guard, so no other thread can
    // meet SQLite half configured.
    sqlite3_initialize();
    return took && lookaside;
  }();
  return configured;
}

namespace {

// A busy handler that never waits: the statement fails with SQLITE_BUSY, and
// the flag it is given is set.
int noWait(void* metLock, int) {
  *static_cast<bool*>(metLock) = true;
  return 0;
}

}  // namespace

Status Connection::ensureOpen(bool* metLock) {
  if (db_ != nullptr) return {};
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  if (!lookasideByDefault.load(std::memory_order_relaxed)) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize, kLookasideSlots);
  }
  sqlite3_extended_result_codes(db, 0);
  // Setting synchronous reads the schema, so it meets another process's lock.
  if (metLock != nullptr) {
    sqlite3_busy_handler(db, noWait, metLock);
  } else {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }
  char* err = nullptr;
  if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  db_ = db;
  return {};
}

Status Connection::exec(std::string_view sqlText) {
  ASSIGN_OR_RETURN(Statement stmt, prepare(sqlText));
  return stmt.run();
}

Result<Statement> Connection::prepare(std::string_view sqlText) {
  RETURN_IF_ERROR(ensureOpen());
  sqlite3_stmt* stmt = nullptr;
  int rc =
      sqlite3_prepare_v2(db_, sqlText.data(), static_cast<int>(sqlText.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db_));
  }
  return Statement(stmt, db_);
}

Result<Statement> Connection::cached(std::string_view sqlText) {
  auto found = cache_.find(sqlText);
  if (found == cache_.end()) {
    RETURN_IF_ERROR(ensureOpen());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sqlText.data(), static_cast<int>(sqlText.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(sqlite3_errmsg(db_));
    }
    found = cache_.emplace(std::string(sqlText), CachedStatement{stmt, false}).first;
  }
  if (found->second.out) return prepare(sqlText);
  found->second.out = true;
  return Statement(found->second.stmt, db_, &found->second.out);
}

void Connection::releaseMemory() {
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

Status Connection::stopWaitingForLocks(bool& metLock) {
  if (db_ == nullptr) return ensureOpen(&metLock);
  sqlite3_busy_handler(db_, noWait, &metLock);
  return {};
}

void Connection::waitForLocks() {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Result<std::string> Connection::image() {
  RETURN_IF_ERROR(ensureOpen());
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db_, "main", &size, 0);
  if (bytes == nullptr) return fail("out of memory");
  std::string image(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return image;
}

Status Connection::backupTo(const std::string& path) {
  RETURN_IF_ERROR(ensureOpen());
  // Made here with O_EXCL, so a backup never writes over a file it did not make.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  sqlite3* copy = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string message;
  if (rc != SQLITE_OK) {
    message = copy != nullptr ? sqlite3_errmsg(copy) : sqlite3_errstr(rc);
  } else if (sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
             backup == nullptr) {
    message = sqlite3_errmsg(copy);
  } else {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_DONE) message = sqlite3_errstr(rc);
    // finish reports the copy's own failures (a full disk) on its connection.
    if (sqlite3_backup_finish(backup) != SQLITE_OK && message.empty())
      message = sqlite3_errmsg(copy);
  }
  if (sqlite3_close_v2(copy) != SQLITE_OK && message.empty()) message = "failed to close the copy";
  if (message.empty()) return {};
  ::unlink(path.c_str());
  return fail(std::move(message));
}

int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool Connection::inTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      cachedOut_(std::exchange(other.cachedOut_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    cachedOut_ = std::exchange(other.cachedOut_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (cachedOut_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (stmt_ != nullptr) {
    // Resetting ends the statement's read or write, so the connection holds no
    // lock on the file between uses.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cachedOut_ = false;
  }
  stmt_ = nullptr;
  cachedOut_ = nullptr;
}

Status Statement::bindOne(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bindOne(int index, Borrowed value) {
  if (sqlite3_bind_text64(stmt_, index, value.text.data(), value.text.size(), SQLITE_STATIC,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db_));
  }
  return {};
}

Status Statement::bindOne(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return {};
  }
}

Error Statement::scanError(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error(fmt::format("scan error on column index {}, name \"{}\": {}", column,
                           name != nullptr ? name : "", what));
}

Result<std::string> Statement::text(int column) const {
  ASSIGN_OR_RETURN(std::string_view view, textView(column));
  return std::string(view);
}

Result<std::string_view> Statement::textView(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
    case SQLITE_INTEGER: {
      // For an INTEGER, SQLite renders the decimal text itself.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      int n = sqlite3_column_bytes(stmt_, column);
      return std::string_view(p != nullptr ? p : "", static_cast<size_t>(n));
    }
    case SQLITE_NULL:
      return std::unexpected(scanError(column, "converting NULL to text is unsupported"));
    default:
      return std::unexpected(scanError(column, "converting a real number to text is unsupported"));
  }
}

Result<int64_t> Statement::integer(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, column);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      int n = sqlite3_column_bytes(stmt_, column);
      std::string_view s(p != nullptr ? p : "", static_cast<size_t>(n));
      std::string_view digits = s;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (!s.empty() && s.front() == '+' && !digits.empty() && digits.front() == '-')) {
        return std::unexpected(
            scanError(column, fmt::format("converting text \"{}\" to integer: invalid syntax", s)));
      }
      return value;
    }
    case SQLITE_NULL:
      return std::unexpected(scanError(column, "converting NULL to integer is unsupported"));
    default:
      return std::unexpected(
          scanError(column, "converting a real number or blob to integer is unsupported"));
  }
}

Result<std::string_view> Statement::quickTextView(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
    case SQLITE_INTEGER: {
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      int n = sqlite3_value_bytes(value);
      return std::string_view(p != nullptr ? p : "", static_cast<size_t>(n));
    }
    default:
      return textView(column);  // the error, as textView gives it
  }
}

Result<int64_t> Statement::quickInteger(int column) const {
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  if (sqlite3_value_type(value) == SQLITE_INTEGER) return sqlite3_value_int64(value);
  return integer(column);  // text to convert, or the error
}

}  // namespace sql

// Benchmark: a large room's users document against the sqlite3 tool printing
// the same SELECT as JSON from the same file, the two taking turns.
//
// Usage: bench_users_read [--members N] [--iterations N] [--rounds N] [--dir DIR]
//                         [--sqlite3 PATH] [--cpus LIST] [--tool-output pipe|null]
//                         [--roomfeed PATH | --allocator glibc|roomfeed]
//
// With --roomfeed, ours is the roomfeed program from its start to the last
// byte of its first served users document holding the members: the program
// is started on a data directory of one room, asked for /room1/users over
// loopback until the answer is no longer the empty document, then killed. The
// tool's time runs from its start to its exit, its output read through a pipe
// as ours is read from the socket (--tool-output null sends it to /dev/null
// instead). Both programs are pinned to --cpus (default: those of this
// process); run this process on other CPUs, in a network namespace of its own
// (roomfeed listens on its fixed port 9080).
//
// Without --roomfeed, ours is one read (loadUsers) and one encoding in this
// process, against the tool to /dev/null. "--allocator roomfeed" applies the
// allocator setting the roomfeed program starts with (large buffers in
// mappings of their own, returned at free, so each read and each document pays
// for fresh pages); "glibc" keeps glibc's defaults, which reuse freed large
// buffers.
//
// Each round alternates one run of ours and one of the tool, --iterations
// times, and gives the ratio of the two medians; the ratios of all rounds are
// printed as one line, "ratios R1 R2 ...", for bench/table.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/fixture.h"
#include "bench/timing.h"
#include "common/memory.h"
#include "common/sqlite.h"
#include "feed/documents.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/bot_db.h"
#include "roomfeed/room.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUsersQuery =
    "SELECT user_id, display_name, last_seen, num_posts, COALESCE(last_active, 0) as last_active "
    "FROM users ORDER BY num_posts DESC";
constexpr const char* kRoomID = "!bench1:matrix.org";
constexpr uint16_t kFeedPort = 9080;

struct Args {
  int members = 100000;
  int iterations = 15;
  int rounds = 1;
  fs::path dir;
  std::string sqlite3 = "sqlite3";
  std::string roomfeed;  // set: measure the program from start to document
  std::string cpus;      // the programs' CPUs; empty: this process's
  bool toolToNull = false;
  bool roomfeedAllocator = false;
};

bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--members" && parseInt(value, args.members)) continue;
    if (flag == "--iterations" && parseInt(value, args.iterations)) continue;
    if (flag == "--rounds" && parseInt(value, args.rounds)) continue;
    if (flag == "--dir") {
      args.dir = value;
      continue;
    }
    if (flag == "--sqlite3") {
      args.sqlite3 = value;
      continue;
    }
    if (flag == "--roomfeed") {
      args.roomfeed = fs::absolute(value).string();  // started in its working directory
      continue;
    }
    if (flag == "--cpus") {
      args.cpus = value;
      continue;
    }
    if (flag == "--tool-output" && (value == "pipe" || value == "null")) {
      args.toolToNull = value == "null";
      continue;
    }
    if (flag == "--allocator" && (value == "glibc" || value == "roomfeed")) {
      args.roomfeedAllocator = value == "roomfeed";
      continue;
    }
    return false;
  }
  return argc % 2 == 1;
}

bool parseCpu(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out < CPU_SETSIZE;
}

// A CPU list as taskset takes it ("10-11", "3,5,7-9").
std::optional<cpu_set_t> parseCpus(std::string_view list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!list.empty()) {
    std::string_view part = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), part.size() + 1));
    size_t dash = part.find('-');
    int lo = 0, hi = 0;
    if (!parseCpu(part.substr(0, dash), lo)) return std::nullopt;
    hi = lo;
    if (dash != std::string_view::npos && !parseCpu(part.substr(dash + 1), hi)) return std::nullopt;
    if (hi < lo) return std::nullopt;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

// How a started program runs: its CPUs, working directory and standard output
// and error (-1: this process's).
struct Launch {
  const cpu_set_t* cpus = nullptr;
  const char* dir = nullptr;
  int out = -1;
  int err = -1;
};

// Starts `argv` as a child process; -1 when fork fails. A child that cannot
// be set up or started exits with status 127.
pid_t start(const std::vector<std::string>& argv, const Launch& how) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if ((how.cpus != nullptr && sched_setaffinity(0, sizeof(cpu_set_t), how.cpus) != 0) ||
      (how.dir != nullptr && chdir(how.dir) != 0) ||
      (how.out >= 0 && dup2(how.out, STDOUT_FILENO) < 0) ||
      (how.err >= 0 && dup2(how.err, STDERR_FILENO) < 0)) {
    _exit(127);
  }
  execvp(cargv[0], cargv.data());
  _exit(127);
}

// What a finished program used: CPU seconds (user and system, all threads)
// and page faults that needed no disk.
struct Usage {
  double cpu = 0;
  long faults = 0;
};

// Waits for `pid` to end; true when it exited with status 0.
bool reap(pid_t pid, Usage& usage) {
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  usage.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  usage.faults = ru.ru_minflt;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The sqlite3 tool's run: start to exit, its output read to the end through
// a pipe (kept in `keep` when given) or sent to /dev/null. 0 when it failed.
double runTool(const Args& args, const fs::path& db, const Launch& pinned, std::string* keep,
               Usage& usage) {
  std::vector<std::string> argv = {args.sqlite3, "-json", db.string(), kUsersQuery};
  Launch how = pinned;
  const auto t0 = std::chrono::steady_clock::now();
  int fds[2] = {-1, -1};
  if (args.toolToNull && keep == nullptr) {
    fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  how.out = fds[1];
  pid_t pid = start(argv, how);
  close(fds[1]);
  bool ok = pid > 0;
  if (fds[0] >= 0) {
    static std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = read(fds[0], chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (keep != nullptr) keep->append(chunk.data(), static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  ok = ok && reap(pid, usage);
  return ok ? bench::Seconds(std::chrono::steady_clock::now() - t0).count() : 0;
}

// One kept-alive HTTP/1.1 connection to the feed port on loopback.
class FeedClient {
 public:
  ~FeedClient() { disconnect(); }

  // One attempt; false while nothing listens.
  bool connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kFeedPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    disconnect();
    return false;
  }
  std::chrono::steady_clock::time_point headAt() const { return headAt_; }
  std::string_view body() const { return {buffer_.get(), size_}; }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // GETs `path` and reads the answer's body, which body() then gives; false
  // when the exchange fails or the answer is not a 200 with a Content-Length.
  // headAt() is then when the answer's head was in.
  bool get(std::string_view path) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(in_)) return false;
    }
    std::string head = in_.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    size_t at = head.find("\r\ncontent-length:");
    if (head.rfind("http/1.1 200 ", 0) != 0 || at == std::string::npos) return false;
    const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // Whatever came with the head, then the rest straight into place, in a
    // buffer kept from answer to answer and never cleared: clearing 16 MB
    // would hold back the first read.
    headAt_ = std::chrono::steady_clock::now();
    if (length > capacity_) {
      buffer_ = std::make_unique_for_overwrite<char[]>(length);
      capacity_ = length;
    }
    size_ = std::min(length, in_.size() - (headEnd + 4));
    std::memcpy(buffer_.get(), in_.data() + headEnd + 4, size_);
    in_.erase(0, headEnd + 4 + size_);
    while (size_ < length) {
      ssize_t n = read(fd_, buffer_.get() + size_, length - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_ += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  // Appends what the next read gives; false at the end or on an error.
  bool receive(std::string& into) {
    char chunk[1 << 14];
    ssize_t n;
    do {
      n = read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    into.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;  // what was read past the last answer
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0, size_ = 0;  // of buffer_, and of the last body in it
  std::chrono::steady_clock::time_point headAt_;
};

// One roomfeed run from its start to its first users document with members.
struct FeedRun {
  double listening = 0;  // seconds from start to the first accepted connection
  double head = 0;       // to the head of the answer with the document
  double document = 0;   // seconds from start to the document's last byte; 0: failed
  Usage usage;           // up to its end, right after the document
};

// Starts roomfeed on the data directory, polls /room1/users through `client`
// (at once, then every millisecond while it answers the empty document), kills
// it. `body` is then the document.
FeedRun runFeed(const Args& args, const fs::path& dataDir, const Launch& pinned, FeedClient& client,
                std::string& body) {
  static const std::string kEmpty = "{\"users\":{},\"most_recent_post\":";
  FeedRun run;
  const fs::path workDir = dataDir / "roomfeed";
  Launch how = pinned;
  how.dir = workDir.c_str();
  how.err =
      open((workDir / "roomfeed.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return bench::Seconds(std::chrono::steady_clock::now() - t0).count(); };
  pid_t pid = start({args.roomfeed}, how);
  close(how.err);
  if (pid <= 0) return run;
  bool alive = true, connected = false;
  while (alive && since() < 60) {
    if (!connected) {
      if (!client.connect()) {
        alive = waitpid(pid, nullptr, WNOHANG) == 0;
        std::this_thread::sleep_for(100us);
        continue;
      }
      connected = true;
      if (run.listening == 0) run.listening = since();
    }
    // A kept-alive connection that the server closed is opened again.
    if (!client.get("/room1/users")) {
      client.disconnect();
      connected = false;
      continue;
    }
    if (!client.body().starts_with(kEmpty)) {
      run.document = since();
      run.head = bench::Seconds(client.headAt() - t0).count();
      body = client.body();  // after the clock: for the caller's checks
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  client.disconnect();
  kill(pid, SIGKILL);
  reap(pid, run.usage);
  return run;
}

// Rounds of `iterations` alternating runs of ours and of the tool. A run
// returns its seconds, 0 when it failed.
struct Rounds {
  std::vector<double> ours, tool, ratios;  // medians and ratio per round
  std::vector<double> allOurs, allTool;
  bool failed = false;
};

Rounds alternate(const Args& args, const std::function<double()>& ours,
                 const std::function<double()>& tool) {
  Rounds r;
  for (int round = 0; round < args.rounds && !r.failed; ++round) {
    std::vector<double> o, t;
    for (int i = 0; i < args.iterations; ++i) {
      o.push_back(ours());
      t.push_back(tool());
      r.failed |= o.back() == 0 || t.back() == 0;
    }
    r.ours.push_back(bench::median(o));
    r.tool.push_back(bench::median(t));
    r.ratios.push_back(r.ours.back() / r.tool.back());
    r.allOurs.insert(r.allOurs.end(), o.begin(), o.end());
    r.allTool.insert(r.allTool.end(), t.begin(), t.end());
    fmt::print("  round {}: ours median {:.2f} ms, tool median {:.2f} ms, ratio {:.3f}\n",
               round + 1, r.ours.back() * 1e3, r.tool.back() * 1e3, r.ratios.back());
    std::fflush(stdout);
  }
  return r;
}

std::string msRange(const std::vector<double>& v) {
  return fmt::format("{:.2f}-{:.2f}", bench::quantile(v, 0) * 1e3, bench::quantile(v, 1) * 1e3);
}

void printSummary(const Rounds& r, std::string_view oursWhat, std::string_view toolWhat) {
  fmt::print("  ours  ({}): round medians {} ms, all runs {} ms\n", oursWhat, msRange(r.ours),
             msRange(r.allOurs));
  fmt::print("  tool  ({}): round medians {} ms, all runs {} ms\n", toolWhat, msRange(r.tool),
             msRange(r.allTool));
  fmt::print("  ratio ours/tool per round {:.3f}-{:.3f}\n", bench::quantile(r.ratios, 0),
             bench::quantile(r.ratios, 1));
  fmt::print("ratios");
  for (double x : r.ratios) fmt::print(" {:.3f}", x);
  fmt::print("\n");
}

int measureProgram(const Args& args, const Launch& pinned) {
  if (auto made = bench::makeDataDir(args.dir, 1, args.members, 50); !made) {
    std::fprintf(stderr, "cannot make the data directory: %s\n", made.error().message().c_str());
    return 1;
  }
  const fs::path db = args.dir / roomconfig::safeDBName(kRoomID, "users");
  // One untimed run each warms the page cache and shows that both give the
  // whole result.
  // One client for all runs, whose buffer holds a document after the first.
  FeedClient client;
  std::string body, toolOut;
  const FeedRun first = runFeed(args, args.dir, pinned, client, body);
  const size_t served = countOf(body, "\"user_name\":");
  if (first.document == 0 || served != static_cast<size_t>(args.members)) {
    std::fprintf(stderr,
                 "roomfeed did not serve the %d members: %zu members in %zu bytes after %.1f s "
                 "(log in %s)\n",
                 args.members, served, body.size(), first.document,
                 (args.dir / "roomfeed" / "roomfeed.log").c_str());
    return 1;
  }
  const size_t documentBytes = body.size();
  Usage toolUsage;
  if (runTool(args, db, pinned, &toolOut, toolUsage) == 0 ||
      countOf(toolOut, "\"user_id\":") != static_cast<size_t>(args.members)) {
    std::fprintf(stderr, "the sqlite3 tool failed or printed too little\n");
    return 1;
  }
  fmt::print(
      "users document from roomfeed's start: {} members, document {} bytes (tool output {} "
      "bytes), {} rounds of {} runs each, tool output {}\n",
      args.members, documentBytes, toolOut.size(), args.rounds, args.iterations,
      args.toolToNull ? "to /dev/null" : "read through a pipe");
  std::vector<double> listening, head, oursCpu, toolCpu, oursFaults, toolFaults;
  bool wrongDocument = false;
  Rounds r = alternate(
      args,
      [&] {
        FeedRun run = runFeed(args, args.dir, pinned, client, body);
        listening.push_back(run.listening);
        head.push_back(run.head);
        oursCpu.push_back(run.usage.cpu);
        oursFaults.push_back(static_cast<double>(run.usage.faults));
        wrongDocument |= body.size() != documentBytes;
        return run.document;
      },
      [&] {
        double taken = runTool(args, db, pinned, nullptr, toolUsage);
        toolCpu.push_back(toolUsage.cpu);
        toolFaults.push_back(static_cast<double>(toolUsage.faults));
        return taken;
      });
  if (r.failed || wrongDocument) {
    std::fprintf(stderr, "a run of roomfeed or of the tool failed\n");
    return 1;
  }
  printSummary(r, "roomfeed, start to users document", "sqlite3 -json, start to exit");
  fmt::print(
      "  roomfeed, medians from its start: listening {:.2f} ms, head of the document's answer "
      "{:.2f} ms\n",
      bench::median(listening) * 1e3, bench::median(head) * 1e3);
  fmt::print(
      "  CPU time per run (all threads, until killed): ours median {:.1f} ms, tool {:.1f} ms\n",
      bench::median(oursCpu) * 1e3, bench::median(toolCpu) * 1e3);
  fmt::print("  page faults per run: ours median {:.0f}, tool {:.0f}\n", bench::median(oursFaults),
             bench::median(toolFaults));
  return 0;
}

int measureInProcess(const Args& args, const Launch& pinned) {
  if (args.roomfeedAllocator) memory::keepLargeBuffersMapped();
  const fs::path db = args.dir / "users_bench.db";
  if (auto made = bench::makeUsersDb(db, args.members); !made) {
    std::fprintf(stderr, "cannot make the users database: %s\n", made.error().message().c_str());
    return 1;
  }
  roomconfig::Config config;
  config.RoomID = kRoomID;
  roomfeed::Room room(config, "bench");
  size_t documentBytes = 0;
  std::vector<double> releaseTimes;
  // One read and one encoding, timed; the map the read replaces and the
  // document are released after the clock stops (a read is open, query and
  // build; releasing the old map is timed on its own and reported beside it).
  auto ours = [&] {
    std::shared_ptr<const roomfeed::UserTable> previous = room.loadUsers().Users;
    std::string document;
    double taken = bench::timed([&] {
      roomfeed::loadUsers(db.string(), room);
      auto users = room.loadUsers();
      document = roomfeed::encodeUsers(*users.Users, users.MostRecentPost);
    });
    documentBytes = document.size();
    releaseTimes.push_back(bench::timed([&] {
      previous.reset();
      std::string().swap(document);
    }));
    return taken;
  };
  // One untimed round each warms the page cache, and shows the tool's output
  // is the whole result rather than an error message.
  ours();
  releaseTimes.clear();
  std::string toolOut;
  Usage toolUsage;
  if (runTool(args, db, pinned, &toolOut, toolUsage) == 0 || toolOut.size() < documentBytes / 2) {
    std::fprintf(stderr, "the sqlite3 tool failed or printed too little\n");
    return 1;
  }
  fmt::print(
      "users read: {} members, users document {} bytes (tool output {} bytes), {} rounds of {} "
      "runs each, {} allocator setting\n",
      args.members, documentBytes, toolOut.size(), args.rounds, args.iterations,
      args.roomfeedAllocator ? "roomfeed's" : "glibc's");
  Rounds r = alternate(args, ours, [&] { return runTool(args, db, pinned, nullptr, toolUsage); });
  if (r.failed) {
    std::fprintf(stderr, "the sqlite3 tool failed during the timed runs\n");
    return 1;
  }
  printSummary(r, "loadUsers + encodeUsers", "sqlite3 -json, start to exit");
  fmt::print("  releasing the replaced map and the document: median {:.2f} ms\n",
             bench::median(releaseTimes) * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::optional<cpu_set_t> cpus;
  if (!parseArgs(argc, argv, args) ||
      (!args.cpus.empty() && !(cpus = parseCpus(args.cpus)).has_value())) {
    std::fprintf(stderr,
                 "usage: %s [--members N] [--iterations N] [--rounds N] [--dir DIR] "
                 "[--sqlite3 PATH] [--cpus LIST] [--tool-output pipe|null] "
                 "[--roomfeed PATH | --allocator glibc|roomfeed]\n",
                 argv[0]);
    return 2;
  }
  // Without --roomfeed the tool writes to /dev/null, as the in-process read
  // sends its document nowhere.
  if (args.roomfeed.empty()) args.toolToNull = true;
  signal(SIGPIPE, SIG_IGN);
  sql::configureProcess();  // as roomfeed's start does, for the read in this process
  Launch pinned;
  if (cpus) pinned.cpus = &*cpus;
  const bool ownDir = args.dir.empty();
  if (ownDir) args.dir = fs::temp_directory_path() / fmt::format("bench_users_read_{}", getpid());
  fs::create_directories(args.dir);
  int rc = args.roomfeed.empty() ? measureInProcess(args, pinned) : measureProgram(args, pinned);
  std::error_code ec;
  if (ownDir) fs::remove_all(args.dir, ec);
  return rc;
}

// The process metrics from /proc/self.
#include "metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {
namespace {

// Registers callbacks that read the kernel's figures for the running process each time samples are
// collected, so no reading is kept between scrapes. Only the clock tick rate and the page size are
// read at registration and captured by value. The helpers return an empty optional when a figure
// cannot be had, and the callback then adds no sample. An unreadable file comes out of readFile as
// an empty string, which the parsers treat as a missing figure.
std::string readFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, the first being the
// state (field 3 of proc(5)); empty when it cannot be read.
std::vector<std::string> statFields() {
  const std::string stat = readFile("/proc/self/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last one
  // ends it: "7 (a) b) S 1" gives the fields S and 1.
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Field `n` of proc(5)'s numbering as a number.
std::optional<double> statField(const std::vector<std::string>& fields, size_t n) {
  // The test for n < 3 comes first because n - 3 is unsigned and would wrap. Field 14, for
  // example, is at index 11.
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  const std::string& f = fields[n - 3];
  long long v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Text without a leading number, or a number too large for long long, counts as missing.
  if (ec != std::errc()) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<double> bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number. With 0, 1 and 2 open
    // the loop counts 4, as opendir holds one too, and the result is 3.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void addProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Makes a callback for a metric that is one stat field times a factor. It captures n and scale
  // by value because it runs long after this function has returned. Field 24 counts pages: 500
  // pages of 4096 bytes give 2048000.
  auto fromStat = [](size_t n, double scale) {
    return [n, scale](Samples& out) {
      if (auto v = statField(statFields(), n)) out.add({}, *v * scale);
    };
  };
  registry.add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               Type::Counter, [ticks](Samples& out) {
                 // Both times come from one read of the file. If either is missing no sample is
                 // added, since half the sum would look like a counter going backwards.
                 auto fields = statFields();
                 auto user = statField(fields, 14);
                 auto system = statField(fields, 15);
                 if (user && system) out.add({}, (*user + *system) / ticks);
               });
  registry.add("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
               fromStat(24, pageSize));
  registry.add("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
               fromStat(23, 1));
  registry.add("process_open_fds", "Number of open file descriptors.", Type::Gauge,
               [](Samples& out) {
                 if (auto n = openFds()) out.add({}, *n);
               });
  registry.add("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
               [](Samples& out) {
                 rlimit limit{};
                 // rlim_cur is the soft limit, the one the kernel enforces.
                 if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
                   out.add({}, static_cast<double>(limit.rlim_cur));
               });
  registry.add("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", Type::Gauge,
               [ticks](Samples& out) {
                 auto start = statField(statFields(), 22);
                 auto boot = bootTime();
                 // Field 22 counts ticks since boot: with boot at 1700000000, 5000 ticks at 100 a
                 // second give 1700000050.
                 if (start && boot) out.add({}, *boot + *start / ticks);
               });
  registry.add("process_threads", "Number of OS threads in the process.", Type::Gauge,
               fromStat(20, 1));
}

}  // namespace metrics

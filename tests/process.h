// End-to-end test support: the real programs started as processes in a
// temporary data directory, with their standard error kept in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

// The build directory, from the environment CTest sets for every test.
inline fs::path buildDir() {
  const char* dir = std::getenv("TITLEVOTE_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}

// The environment entry that tells a program started in `workDir` that its
// standard error is the journal, as systemd sets it: JOURNAL_STREAM=<device>:
// <inode> of the file it writes (workDir/stderr.log, made here so that the
// program's start opens the same file).
inline std::string journalStreamFor(const fs::path& workDir) {
  fs::create_directories(workDir);
  const fs::path log = workDir / "stderr.log";
  std::ofstream(log).close();
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return "JOURNAL_STREAM=";
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A journal line, "<priority>YYYY/MM/DD HH:MM:SS message", as its priority
// and message ("<6>" and the message's text, the time left out), or the
// whole line when it is not one.
inline std::string journalEntry(const std::string& line) {
  if (line.size() < 3 + 20 || line[0] != '<' || line[2] != '>' || line[3 + 4] != '/' ||
      line[3 + 19] != ' ')
    return line;
  return line.substr(0, 3) + line.substr(3 + 20);
}

// A running program. The destructor kills it.
class Process {
 public:
  // Starts `binary` with the working directory `workDir`; standard error goes
  // to `workDir`/stderr.log and standard output to `workDir`/stdout.log.
  // `args` follow the program's name; `env` ("NAME=value") is added to this
  // process's environment. `passed` are given to the program as descriptors
  // 3, 4, ... (as systemd passes a socket unit's sockets); each must be above
  // 2 + passed.size(). posix_spawn does the change of directory and the
  // redirections itself, so nothing runs in the child of this (threaded)
  // process between fork and exec.
  Process(const fs::path& binary, const fs::path& workDir, std::vector<std::string> args = {},
          const std::vector<std::string>& env = {}, const std::vector<int>& passed = {})
      : log_(fs::absolute(workDir) / "stderr.log"), out_(fs::absolute(workDir) / "stdout.log") {
    fs::create_directories(workDir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, fs::absolute(workDir).c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t i = 0; i < passed.size(); ++i)
      posix_spawn_file_actions_adddup2(&actions, passed[i], static_cast<int>(3 + i));
    std::string path = binary.string();
    std::vector<char*> argv{path.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(env);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
    }
  }

  // Waits up to `limit` for the process to end; its exit status, or none.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Whether the process is still running (false once it has ended).
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    return true;
  }

  // What the program wrote to standard output so far.
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The process id; -1 when the program did not start.
  pid_t pid() const { return pid_; }

  // The log lines written so far as the program wrote them.
  std::vector<std::string> rawLogLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log lines written so far, without their date and time prefix.
  std::vector<std::string> logLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  // Waits until a log line equals `line`; true when it appeared in time.
  bool waitForLog(const std::string& line,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : logLines()) {
        if (l == line) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  fs::path log_;
  fs::path out_;
};

}  // namespace e2e

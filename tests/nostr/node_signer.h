// The independent Nostr signer of the end-to-end tests: nostr-tools under
// Node.js (signer.mjs), run as a child process that answers one JSON line per
// request line.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"

namespace e2e {

struct NodeKey {
  std::string Secret;  // hex
  std::string Hex;     // the public key, lower-case hex
  std::string Npub;
};

class NodeSigner {
 public:
  // The folder of signer.mjs and its node_modules.
  static std::filesystem::path folder() { return std::filesystem::path(__FILE__).parent_path(); }

  // Why the signer cannot run here (no node_modules: "npm ci" was not run in
  // tests/nostr), or empty when it can.
  static std::string unavailable() {
    if (!std::filesystem::exists(folder() / "node_modules" / "nostr-tools")) {
      return "nostr-tools is not installed: run npm ci in " + folder().string();
    }
    return {};
  }

  NodeSigner() {
    ::signal(SIGPIPE, SIG_IGN);  // a signer that died fails the request, not the test process
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(folder().c_str()) != 0) ::_exit(127);
      char node[] = "node";
      char script[] = "signer.mjs";
      char* argv[] = {node, script, nullptr};
      ::execvp(node, argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~NodeSigner() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodeSigner(const NodeSigner&) = delete;
  NodeSigner& operator=(const NodeSigner&) = delete;

  // A new key; Hex empty when the signer failed.
  NodeKey key() {
    NodeKey key;
    auto answer = ask("{\"op\":\"key\"}");
    if (!answer) return key;
    auto value = json::parse(*answer, json::Trailing::Reject);
    if (value) {
      (void)json::decodeObject(*value,
                               {json::textField("sk", key.Secret), json::textField("pk", key.Hex),
                                json::textField("npub", key.Npub)});
    }
    return key;
  }

  // The signed event (kind 1, no tags) of `content` as the signer writes it;
  // empty when the signer failed.
  std::string sign(const NodeKey& key, std::string_view content,
                   std::optional<int64_t> createdAt = std::nullopt) {
    std::string request = "{\"op\":\"sign\",\"sk\":";
    json::appendString(request, key.Secret);
    request += ",\"content\":";
    json::appendString(request, content);
    if (createdAt) request += ",\"created_at\":" + std::to_string(*createdAt);
    request += "}";
    return ask(request).value_or("");
  }

 private:
  // Sends one request line and reads one answer line (10 s at most).
  std::optional<std::string> ask(const std::string& request) {
    if (toChild_ < 0) return std::nullopt;
    std::string line = request + "\n";
    for (size_t sent = 0; sent < line.size();) {
      ssize_t n = ::write(toChild_, line.data() + sent, line.size() - sent);
      if (n <= 0) return std::nullopt;
      sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

}  // namespace e2e

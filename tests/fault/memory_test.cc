// What ballotbox keeps in memory for sign-ins that carry large access tokens
// to a homeserver that never answers: each body is held while it is read and
// handled, only the few exchanges the client runs or keeps waiting hold
// their token longer, and a sign-in answered at once leaves nothing behind.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ballotbox/matrix/homeserver.h"
#include "common/cpus.h"
#include "tests/fault/fault.h"
#include "tests/fault/silent_server.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::kBallotPort;
using fault::statusBytes;

constexpr double kMiB = 1024.0 * 1024.0;

// Whether the server has answered on fd and closed it; what it sent is kept.
bool answered(int fd, std::string& got) {
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

bool isFailedExchange(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 502 ") &&
         answer.ends_with("\r\n\r\nFailed to reach homeserver\n");
}

class Memory : public testing::Test {
 protected:
  void SetUp() override {
    // Blocks of 128 KiB and more come straight from mmap and go straight back,
    // so the resident size follows what the big blocks hold. glibc would
    // otherwise raise its mmap threshold after the first megabyte freed and
    // keep the later ones in its heap, freed or not. (The sanitizers' own
    // allocator ignores this; its quarantine is turned off instead.)
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072", 1);
    ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
  }
  void TearDown() override {
    ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv("ASAN_OPTIONS");
  }

  testutil::TempDir data_{"fault_memory"};
};

// Sign-ins at once, each with an access token of a megabyte, at a homeserver
// that accepts and never answers. The whole of every body arrives before any
// is answered (each request is sent but for its last byte, then those last
// bytes go), so the peak is what the bodies in flight need at least.
TEST_F(Memory, LargeTokensAtAStallingHomeserverHoldOnlyWhatIsInFlight) {
  // 60 in the test suite, whose sanitizer build decodes a megabyte slowly; 300
  // from scale 5 on, and no more: 300 bodies of a megabyte make 300 MB at the
  // peak already.
  const int signIns = std::min(60 * fault::scale(), 300);
  constexpr size_t kTokenBytes = 1000 * 1000;
  fault::raiseOpenFiles(signIns + 512);
  fault::SilentServer silent;
  fault::writeRoom(data_, 10);
  auto feed = e2e::startRoomfeed(data_);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data_);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(10), 0ms); }));
  const pid_t pid = ballot->pid();
  const double baseline = statusBytes(pid, "VmRSS");

  const std::string body = "{\"access_token\":\"" + std::string(kTokenBytes, 't') +
                           "\",\"homeserver\":\"" + silent.baseUrl("localhost") + "\"}";
  const std::string request =
      "POST /movies/matrixAuth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> fds;
  for (int i = 0; i < signIns; ++i) {
    int fd = fault::connectRaw(kBallotPort);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    ASSERT_TRUE(fault::sendAll(fd, std::string_view(request).substr(0, request.size() - 1)));
    fds.push_back(fd);
  }
  const auto sent = Clock::now();
  for (int fd : fds)
    ASSERT_TRUE(fault::sendAll(fd, std::string_view(request).substr(request.size() - 1)));

  // All but the few that run or wait for the homeserver's host are answered at
  // once.
  const size_t held = matrix::kRunningPerHost + matrix::kWaitingPerHost;
  std::vector<std::string> answers(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t open = fds.size();
  auto collect = [&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i] && answered(fds[i], answers[i])) {
        done[i] = true;
        --open;
      }
    }
  };
  EXPECT_TRUE(testutil::eventually(
      [&] {
        collect();
        return open <= held;
      },
      30s))
      << open << " of " << signIns << " still unanswered";
  const double refusedAnsweredAfter = std::chrono::duration<double>(Clock::now() - sent).count();
  // What the refused ones leave behind while their clients keep the
  // connections open (the server lingers on them for a few seconds) ...
  std::this_thread::sleep_for(300ms);
  const double lingering = statusBytes(pid, "VmRSS");
  // ... and once those clients have gone, as a browser does after the answer,
  // while the held ones still wait on the homeserver.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (done[i]) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  std::this_thread::sleep_for(300ms);
  const double whileHeld = statusBytes(pid, "VmRSS");
  // The held ones end at the homeserver time limit.
  EXPECT_TRUE(testutil::eventually(
      [&] {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!done[i] && answered(fds[i], answers[i])) {
            done[i] = true;
            --open;
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
        return open == 0;
      },
      20s))
      << open << " still unanswered after the time limit";
  std::this_thread::sleep_for(300ms);
  const double after = statusBytes(pid, "VmRSS");
  const double peak = statusBytes(pid, "VmHWM");
  fault::closeAll(fds);

  int failed = 0;
  for (const auto& answer : answers) failed += isFailedExchange(answer) ? 1 : 0;
  EXPECT_EQ(failed, signIns);
  EXPECT_TRUE(ballot->running());

  const double bodies = static_cast<double>(signIns) * static_cast<double>(body.size());
  const double refused = static_cast<double>(signIns) - static_cast<double>(held);
  // At the peak the bodies in flight, and on each I/O thread (one per CPU)
  // the few copies of one token it makes while it decodes a sign-in; while
  // the held ones wait, their bodies and tokens, each a few megabytes, and
  // nothing of the refused ones; nothing of any once all are over.
  const double token = static_cast<double>(body.size());
  EXPECT_LT(peak - baseline, 1.5 * bodies + 4 * token * cpus::usable() + 16 * kMiB);
  EXPECT_LT(whileHeld - baseline, held * 4 * kMiB + 16 * kMiB);
  EXPECT_LT(after - baseline, 32 * kMiB);
  fault::report("memory.signins", signIns);
  fault::report("memory.body_mib", body.size() / kMiB);
  fault::report("memory.baseline_mib", baseline / kMiB);
  fault::report("memory.peak_mib", peak / kMiB);
  fault::report("memory.peak_over_bodies", (peak - baseline) / bodies);
  fault::report("memory.refused_answered_seconds", refusedAnsweredAfter);
  fault::report("memory.lingering_mib", lingering / kMiB);
  fault::report("memory.lingering_kib_per_refused", (lingering - whileHeld) / refused / 1024);
  fault::report("memory.while_held_mib", whileHeld / kMiB);
  fault::report("memory.while_held_mib_per_held", (whileHeld - baseline) / held / kMiB);
  fault::report("memory.after_mib", after / kMiB);
  fault::report("memory.after_kib_per_signin", (after - baseline) / signIns / 1024);
}

}  // namespace

// Signals that a program takes itself instead of being ended by them: held
// in every thread from the start of main, and taken on a thread of their own,
// where each one's action runs.
//
// What this changes about the process: the signals given to hold() are
// blocked in the thread that calls it and in every thread started after, so
// they wait (pending) until a Watcher takes them; the programs it would start
// would inherit that mask (they start none).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace signals {

// Blocks `numbers` in the calling thread, and so in the threads it starts
// later. Call in main, before any thread starts.
void hold(std::span<const int> numbers);

// A thread of its own ("signals") that takes the held signals of its actions
// as they arrive, one that came before it started at once, and runs each one's
// action there, one at a time.
class Watcher {
 public:
  struct Action {
    int number;
    std::function<void(int number)> run;
  };
  explicit Watcher(std::vector<Action> actions);
  // Ends the thread, after the action under way.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  std::vector<Action> actions_;
  std::jthread thread_;  // last: it uses actions_
};

// The signal's name, as "SIGTERM"; "signal 40" for one without.
std::string name(int number);

}  // namespace signals

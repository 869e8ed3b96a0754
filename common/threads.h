// The sizes of the programs' thread pools, from the CPUs the process may use,
// and the names their threads run under (shown by top -H, ps -L, perf and
// /proc/<pid>/task/*/comm).
//
// A program runs at most 2 threads per usable CPU plus 8: one I/O thread per
// CPU, and pools whose threads mostly wait (on a disk, a socket or another
// process's lock) at half the CPUs within fixed bounds. Under systemd's
// watchdog, its thread (common/service_notify.h) comes on top.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

namespace threads {

// Half of `cpus`, within [least, most].
unsigned half(unsigned cpus, unsigned least, unsigned most);

// Names the calling thread. Linux keeps the first 15 bytes.
void nameThis(std::string_view name);

// A pool of `count` threads, each named `name` before it runs any job; made
// once all of them are running.
class NamedPool : public boost::asio::thread_pool {
 public:
  NamedPool(unsigned count, std::string name);
  unsigned size() const { return count_; }

 private:
  unsigned count_;
};

}  // namespace threads

// Pool sizes and thread names.
#include "common/threads.h"

#include <pthread.h>

#include <algorithm>
#include <latch>
#include <memory>

#include <boost/asio/post.hpp>

namespace threads {

unsigned half(unsigned cpus, unsigned least, unsigned most) {
  return std::clamp(cpus / 2, least, most);
}

void nameThis(std::string_view name) {
  char kept[16] = {};
  name.copy(kept, std::min<size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), kept);
}

NamedPool::NamedPool(unsigned count, std::string name)
    : boost::asio::thread_pool(count), count_(count) {
  // One naming job per thread, each held until all are taken, so that every
  // thread takes exactly one. The constructor waits for them too: a pool
  // stopped before every thread had taken its job would leave the others
  // waiting for good.
  auto taken = std::make_shared<std::latch>(count + 1);
  for (unsigned i = 0; i < count; ++i) {
    boost::asio::post(*this, [taken, name] {
      nameThis(name);
      taken->arrive_and_wait();
    });
  }
  taken->arrive_and_wait();
}

}  // namespace threads

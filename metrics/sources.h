// The sources that a family summed over many (rooms) adds up at each scrape,
// in a list that sources join and leave while scrapes run.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace metrics {

template <class T>
class Sources {
 public:
  void add(T source) {
    std::lock_guard lock(mtx_);
    list_.push_back(std::move(source));
  }
  // Once it returns, no forEach() sees the sources that `gone` picks.
  template <class P>
  void removeIf(P gone) {
    std::lock_guard lock(mtx_);
    std::erase_if(list_, gone);
  }
  // Calls f with each source in the order added, holding the list.
  template <class F>
  void forEach(F f) const {
    std::lock_guard lock(mtx_);
    for (const T& source : list_) f(source);
  }

 private:
  mutable std::mutex mtx_;
  std::vector<T> list_;  // guarded by mtx_
};

}  // namespace metrics

// Answers as bytes on the wire: the status line and header fields of a
// Response composed by our own code into one buffer, written together with the
// body in one gathered write; and the buffers a connection borrows from its
// thread while a request is in progress.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/message.h"

namespace web::wire {

// Appends to `out` the status line, the header fields and the empty line that
// end the header of `res`, as sent to a request of HTTP `version` (10 or 11;
// the answer carries the same) that is kept alive or not. Returns whether the
// body follows.
//
// The fields are the handler's, in its order, then those the server adds:
// Connection where the version and keep-alive call for it (HTTP/1.1 closing:
// "close"; HTTP/1.0 kept alive: "keep-alive"), Content-Length of the body (the
// string body, the shared bytes, the file part and the streamed part), and
// Date (this thread's
// text of the current second) unless the handler set one.
// A handler's own Content-Length gives way to the body's. 1xx, 204 and 304
// answers carry neither body nor length, nor a Transfer-Encoding. A HEAD answer
// (`head`) carries the length of the body it would have had, but no body.
//
// An answer whose handler set Connection or Transfer-Encoding has those fields
// merged by Beast's rules (the token lists edited in place): `res` is changed
// then, the rare case.
bool composeHeader(Response& res, unsigned version, bool head, bool keepAlive, std::string& out);

// The bytes of the body that follow the header, as buffers of a gathered
// write: the string body and the shared bytes (the file part and the streamed
// part, if any, are sent after them). Valid while `res` is.
std::array<boost::asio::const_buffer, 2> bodyBuffers(const Response& res);

// "Date: <the current second as an HTTP date>\r\n", made once per second per
// thread; valid on this thread until the next call.
std::string_view dateLine();

// What the free lists of Lent<T> keep, and how an item is made ready for its
// next borrower; specialised for each lent type.
template <class T>
struct Keeping;

// A T lent from the calling thread's free list, so the steady path allocates
// nothing: take() gives one (a new one when the list is empty), giveBack() or
// the destructor returns it to the list of the thread that returns it, which
// keeps at most kKept (items that Keeping<T>::keep refuses, grown too large, are freed).
// Only the thread of a connection's I/O context touches its lent items, so the
// lists need no lock.
template <class T>
class Lent {
 public:
  // Every connection of an epoll batch holds its buffers until its answer's
  // write completes, so with many connections a thread has hundreds lent at
  // once; a list shorter than that frees and allocates buffers per request.
  static constexpr size_t kKept = 1024;

  Lent() = default;
  Lent(Lent&&) = default;
  Lent& operator=(Lent&& other) noexcept {
    giveBack();
    item_ = std::move(other.item_);
    return *this;
  }
  ~Lent() { giveBack(); }

  static Lent take() {
    Lent lent;
    auto& list = freeList();
    if (!list.items.empty()) {
      lent.item_ = std::move(list.items.back());
      list.items.pop_back();
    } else {
      lent.item_ = std::make_unique<T>();
    }
    return lent;
  }

  void giveBack() {
    if (!item_) return;
    if (!listGone() && Keeping<T>::keep(*item_)) {
      auto& list = freeList();
      if (list.items.size() < kKept) {
        Keeping<T>::clear(*item_);
        list.items.push_back(std::move(item_));
        return;
      }
    }
    item_.reset();
  }

  explicit operator bool() const { return item_ != nullptr; }
  T& operator*() const { return *item_; }
  T* operator->() const { return item_.get(); }

 private:
  // The free list; once the thread's list is destroyed (the thread is ending),
  // items are freed instead.
  struct List {
    std::vector<std::unique_ptr<T>> items;
    ~List() { listGone() = true; }
  };
  static List& freeList() {
    thread_local List list;
    return list;
  }
  static bool& listGone() {
    thread_local bool gone = false;
    return gone;
  }

  std::unique_ptr<T> item_;
};

// Header buffers are kept while not grown past 16 KiB (a huge header is freed
// instead).
template <>
struct Keeping<std::string> {
  static bool keep(const std::string& s) { return s.capacity() <= 16 * 1024; }
  static void clear(std::string& s) { s.clear(); }
};

}  // namespace web::wire

// The answer of a deferred request.
#include "http/handler.h"

namespace web {

// Gives a deferred request its answer once: a Reply that is destroyed or assigned over while it
// still holds send_ answers 500 first.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (send_) (*this)(plainError(500, "500 Internal Server Error"));
    send_ = std::move(other.send_);
  }
  return *this;
}

Reply::~Reply() {
  if (send_) (*this)(plainError(500, "500 Internal Server Error"));
}

void Reply::operator()(Response res) {
  if (!send_) return;
  // A moved-from function's state is unspecified, so send_ is emptied explicitly before the call.
  Send send = std::move(send_);
  send_ = nullptr;
  send(std::move(res));
}

bool isEmpty(const RouteHandler& h) {
  return std::visit([](const auto& kind) { return !kind.run; }, h);
}

}  // namespace web

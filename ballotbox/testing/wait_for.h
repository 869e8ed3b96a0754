// The queued operations of the vote store (and the like: an operation that
// ends by calling the function it is given last) waited for, for tests and
// benchmark set-up on a thread that may block.
#pragma once

#include <functional>
#include <future>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ballotbox/vote_store.h"
#include "common/sqlite.h"

namespace ballotbox {
namespace detail {

// The type that an operation's last parameter, its `done`, is called with.
template <class Op>
struct DoneOf;
template <class R>
struct DoneOf<std::move_only_function<void(R)>> {
  using type = std::remove_cvref_t<R>;
};
template <class... P>
struct DoneOf<void (*)(P...)> : DoneOf<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>> {};

}  // namespace detail

// Calls `op(args..., done)` and returns what `done` gets, once it gets it:
// waitFor(saveVote, store, vote), waitFor(findSession, store, token, now).
template <class... P, class... A>
auto waitFor(void (*op)(P...), A&&... args) {
  using R = typename detail::DoneOf<void (*)(P...)>::type;
  std::promise<R> promise;
  std::future<R> result = promise.get_future();
  op(std::forward<A>(args)..., [&promise](R r) { promise.set_value(std::move(r)); });
  return result.get();
}

// Runs `f(sql::Connection&)` as a queued write of the store (writeQueued:
// after the writes queued before it, on the writer connection) and returns
// what it returns: any statement, for a test's set-up or look.
template <class F>
requires std::is_invocable_v<F&, sql::Connection&>
auto waitFor(VoteStore& store, F f) {
  using R = std::invoke_result_t<F&, sql::Connection&>;
  std::promise<R> promise;
  std::future<R> result = promise.get_future();
  if constexpr (std::is_void_v<R>) {
    store.writeQueued(std::move(f), [&promise] { promise.set_value(); });
  } else {
    store.writeQueued(std::move(f), [&promise](R r) { promise.set_value(std::move(r)); });
  }
  return result.get();
}

}  // namespace ballotbox

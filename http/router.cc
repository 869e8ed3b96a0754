// The path router's table and its decision for a request path.
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace web {

namespace {

// Both views are printed with an explicit length because a string_view need not end in a NUL.
[[noreturn]] void badRoute(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http router: pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// path.Clean for a rooted path: drops empty and "." elements and resolves
// ".." against the element before it (never above the root).
std::string cleanRooted(std::string_view path) {
  // `out` starts with "/" and ends in "/" only while it is the bare root. For "/a/./b/../c/" it
  // grows "/", "/a", "/a/b", back to "/a", then "/a/c"; the final slash is lost here and cleanPath
  // puts it back.
  std::string out = "/";
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the test above stays in range, since a lone final "." was taken by
      // the branch before it.
      r += 2;
      if (out.size() > 1) {
        // "/a/b" shrinks to "/a/" and then "/a", while "/a" stops at "/", which is kept.
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared outside the `if` because `path` may view it until the end of the function.
  std::string rooted;
  if (path[0] != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = cleanRooted(path);
  // The root already ends in "/", so "/a/../" stays "/" instead of becoming "//".
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Router::handle(std::string pattern, RouteHandler h, Method only) {
  if (isEmpty(h)) badRoute(pattern, "no handler");
  add(Route{std::move(pattern), std::move(h), only});
}

void Router::handle(std::string pattern, Handler h, Dispatch d, Method only) {
  switch (d) {
    case Dispatch::Inline:
      return handle(std::move(pattern), Inline(std::move(h)), only);
    case Dispatch::Blocking:
      return handle(std::move(pattern), Blocking(std::move(h)), only);
    case Dispatch::Deferred:
      break;
  }
  badRoute(pattern, "a deferred route needs handleDeferred");
}

void Router::handleDeferred(std::string pattern, DeferredHandler h, Method only) {
  handle(std::move(pattern), Deferred(std::move(h)), only);
}

void Router::add(Route r) {
  // A copy, because `r` is moved away below while the text is still needed as the map's key.
  std::string pattern = r.pattern;
  if (pattern.empty() || pattern[0] != '/') badRoute(pattern, "a pattern must start with \"/\"");
  if (routes_.contains(pattern)) badRoute(pattern, "registered twice");
  auto route = std::make_unique<Route>(std::move(r));
  if (pattern.back() == '/') {
    // The pointer stays valid when the map rehashes or the Router is moved, as the Route itself
    // lives on the heap.
    const Route* added = route.get();
    // Inserting before the first shorter pattern keeps the list longest first, which lets choose()
    // stop at its first match.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const Route* other) {
      return other->pattern.size() < added->pattern.size();
    });
    subtrees_.insert(at, added);
  }
  routes_.emplace(std::move(pattern), std::move(route));
}

bool Router::uses(Dispatch d) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [d](const auto& entry) { return entry.second->dispatch() == d; });
}

const Route* Router::exact(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : it->second.get();
}

RouteChoice Router::choose(std::string_view path, std::string_view rawQuery) const {
  bool isClean = !path.empty() && path[0] == '/';
  std::string cleaned;
  if (isClean) {
    // Cheap test first: a path without "//", "/." segments is already clean.
    for (size_t i = 0; i < path.size() && isClean; ++i) {
      if (path[i] != '/') continue;
      // Only whole segments count: "/a/..b" is clean, "/a/.." is not.
      std::string_view next = path.substr(i + 1);
      isClean = !(next.starts_with("/") || next == "." || next.starts_with("./") || next == ".." ||
                  next.starts_with("../"));
    }
  }
  if (!isClean) {
    cleaned = cleanPath(path);
    path = cleaned;
  }
  const Route* route = exact(path);
  if (!route) {
    // Checked before the clean-path redirect, so "//docs" with only "/docs/" registered needs one
    // redirect, not two. It also comes before the subtrees, so "/" does not answer "/docs" itself.
    std::string withSlash(path);
    withSlash += '/';
    if (exact(withSlash)) return {nullptr, locationOf(withSlash, rawQuery)};
  }
  if (!isClean) return {nullptr, locationOf(path, rawQuery)};
  if (route) return {route, {}};
  for (const Route* subtree : subtrees_) {
    if (path.starts_with(subtree->pattern)) return {subtree, {}};
  }
  return {};
}

Router::Decision Router::decide(const Request& req) const {
  auto target = parseTarget(req.target());
  if (!target) return {nullptr, plainError(400, "400 Bad Request")};
  return decide(*target, req.method());
}

Router::Decision Router::decide(const Target& target, boost::beast::http::verb method) const {
  RouteChoice choice = choose(target.path, target.rawQuery);
  if (!choice.location.empty()) return {nullptr, redirect(301, std::move(choice.location))};
  if (!choice.route) return {nullptr, plainError(404, "404 page not found")};
  // The method plays no part in choosing: a POST to a GET-only "/a/b" gets 405 even when "/a/"
  // takes every method.
  if (choice.route->method && *choice.route->method != method) {
    return {nullptr, plainError(405, "Method not allowed")};
  }
  return {choice.route, {}};
}

void RouteTable::replace(Router router) {
  auto routes = std::make_shared<const Router>(std::move(router));
  std::lock_guard lock(mtx_);
  // The swap leaves the old table in `routes`, which is destroyed after `lock`, so a table freed
  // here is torn down with the mutex released.
  current_.swap(routes);
  // Pairs with the acquire load in current().
  version_.fetch_add(1, std::memory_order_release);
  // The old table goes with the last connection that holds it.
}

void RouteTable::refresh(Held& held) const {
  std::lock_guard lock(mtx_);
  // Table and version are copied under one lock so that they match; the mutex gives the ordering,
  // hence the relaxed load.
  held.routes = current_;
  held.version = version_.load(std::memory_order_relaxed);
}

}  // namespace web

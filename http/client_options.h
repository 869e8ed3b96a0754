// What an outgoing client is told at start, and the header fields and
// connection attempts it speaks of: its time limit, redirects, trust, caps on
// bodies and on the exchanges running and waiting (per host, per peer, in
// all, in lanes), the peers' back-off, its threads. Apart from http/client.h
// so that the client's own parts (its policy, its transfers, its admission)
// need nothing above them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace web {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// One connection the client is about to use: opened (checked before the
// connect call) or taken from the connection cache (checked again before the
// request is written on it).
struct ConnectAttempt {
  // The host of the URL first asked, as written there (IPv6 without its
  // brackets), whatever hop of a redirect chain the connection serves.
  std::string_view requestHost;
  boost::asio::ip::address address;
  unsigned short port = 0;
};

struct ClientOptions {
  // One limit for the whole exchange: name resolution, connecting, every
  // redirect and reading the answer's body.
  std::chrono::milliseconds timeout{60000};
  // Followed are 301, 302, 303, 307 and 308 answers with a Location, to http
  // and https addresses only, at most maxRedirects of them. The headers
  // Authorization, WWW-Authenticate, Cookie and Cookie2 go to a redirect target
  // only while every hop so far stayed on the host first asked or a subdomain
  // of it; once dropped they stay dropped.
  bool followRedirects = true;
  int maxRedirects = 10;
  // A PEM file of the certificates trusted instead of the system's.
  std::optional<std::string> caBundle;
  // Bytes of the answer's body kept; the rest is not read.
  std::size_t bodyCap = std::numeric_limits<std::size_t>::max();
  // When set, asked about every connection (redirects included); false makes
  // the exchange fail without anything sent on that connection.
  std::function<bool(const ConnectAttempt&)> allowConnect;
  // Exchanges running at once, per host first asked (letter case aside) and in
  // all. One that finds no free slot waits for one, its time limit running,
  // while fewer than maxWaitingPerHost of its host and fewer than maxWaiting
  // in all wait; otherwise it fails at once ("too many exchanges under way").
  std::size_t maxRunningPerHost = std::numeric_limits<std::size_t>::max();
  std::size_t maxRunning = std::numeric_limits<std::size_t>::max();
  std::size_t maxWaitingPerHost = std::numeric_limits<std::size_t>::max();
  std::size_t maxWaiting = std::numeric_limits<std::size_t>::max();
  // Exchanges running at once per peer: the key of peerKey() for the address
  // that the exchange's first connection reaches (opened or reused), which is
  // known only once its name has resolved. An exchange that finds its peer's
  // places taken gives back its other slots and waits for one of its peer's,
  // counted among the waiting in all, while fewer than maxWaitingPerPeer wait
  // for that peer; otherwise it fails at once, as above. Its later hops
  // (redirects) count under the same peer.
  std::size_t maxRunningPerPeer = std::numeric_limits<std::size_t>::max();
  std::size_t maxWaitingPerPeer = std::numeric_limits<std::size_t>::max();
  // When timeoutsBeforeBackOff exchanges of one peer in a row end at the time
  // limit, running there or waiting for one of its places (none answered
  // between them), every exchange that reaches that peer during the next
  // peerBackOff fails at once without a connection, those waiting for it
  // included; the first one after it tries again. Zero: never.
  int timeoutsBeforeBackOff = 0;
  std::chrono::milliseconds peerBackOff{0};
  // Places kept apart: an exchange started on a lane (startGet's `lane`) runs
  // and waits only in that lane's places, and is bound by no other bound
  // above (host, peer, in all) nor refused by a back-off; no other exchange
  // takes a lane's places. Names are compared exactly; an exchange started
  // on a name no lane has takes the common places.
  struct Lane {
    std::string name;
    std::size_t maxRunning = 0;
    std::size_t maxWaiting = 0;
  };
  std::vector<Lane> lanes;
  // Threads that run the callbacks of startGet. The callback of get() only
  // hands its result to the waiting caller, so one thread serves any number.
  // 0: the callbacks run on the thread that drives the exchanges (or, for an
  // exchange refused at once, on the caller's), so they must be quick; for a
  // client used through get() alone.
  unsigned callbackThreads = 1;
  // The name of the thread that drives the exchanges; the callback threads
  // are named the same with " cb" after it. Linux keeps 15 bytes.
  std::string threadName = "http client";
  // When set, called at the end of every exchange that was admitted (ran or
  // waited), with the time since it was started and whether an answer came,
  // on the thread that drives the exchanges: it must be quick (a counter).
  std::function<void(std::chrono::nanoseconds took, bool answered)> onExchangeEnd;
  // Fixed "host:port:address" entries that take the place of name resolution
  // (libcurl's CURLOPT_RESOLVE form), for tests and pinned hosts.
  std::vector<std::string> resolve;
};

// The peer an address counts under for the bounds: an IPv4 address (or an
// IPv4-mapped IPv6 one) as itself, "a.b.c.d"; an IPv6 address by its /64
// prefix, "2001:db8:1:2::/64", since one host is commonly given a whole /64.
std::string peerKey(const boost::asio::ip::address& address);

}  // namespace web

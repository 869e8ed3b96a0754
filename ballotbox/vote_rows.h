// The statements of the vote operations on a connection that a job of the
// store's queue holds, for the store's own operations that end in them
// (vote_store.cc, identity_rows.cc) and for no other file: handlers and tests
// use the queued operations of vote_store.h and identity_rows.h.
#pragma once

#include <optional>
#include <string_view>

#include "ballotbox/vote_store.h"
#include "common/error.h"
#include "common/sqlite.h"

namespace ballotbox {

struct VoteRows {
  // saveVote's statement on the writer's connection, counted in the tally.
  static Status save(VoteStore& db, sql::Connection& conn, const Vote& vote);
  // withdrawVote's on the writer's connection, uncounted: whether there was one.
  static Result<bool> withdraw(VoteStore& db, sql::Connection& conn, std::string_view voter);
  // findVote's, on a read connection or the writer's.
  static Result<std::optional<Vote>> find(sql::Connection& conn, std::string_view voter);
};

}  // namespace ballotbox

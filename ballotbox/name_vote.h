// The display-name vote: a vote accepted because some member of the room has
// exactly the display name the voter typed.
#pragma once

#include "ballotbox/room.h"
#include "http/message.h"

namespace ballotbox {

// The handler of /<slug>/getVotes. POST a Vote object; answers 200 "Vote
// recorded successfully" or a plain-text error: 400 "Failed to read request"
// (logged) for a body the server could not read, 400 "Invalid vote format"
// (logged) for a body that is no Vote object, null included.
web::Response getVotes(const Room& room, const web::Request& req);

}  // namespace ballotbox

// The display-name vote: a vote accepted because some member of the room has
// exactly the display name the voter typed.
#pragma once

#include "ballotbox/room.h"
#include "http/message.h"

namespace ballotbox {

// The handler of /<slug>/getVotes. POST a Vote object; answers 200 "Vote
// recorded successfully" or a plain-text error.
web::Response getVotes(const Room& room, const web::Request& req);

}  // namespace ballotbox

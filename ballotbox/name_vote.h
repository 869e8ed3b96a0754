// The display-name vote: a vote accepted because some member of the room has
// exactly the display name the voter typed.
#pragma once

#include "ballotbox/room.h"
#include "http/handler.h"
#include "http/message.h"

namespace ballotbox {

// The handler of /<slug>/getVotes. POST a Vote object; answers 200 "Vote
// recorded successfully" or a plain-text error: 400 "Failed to read request"
// (logged) for a body the server could not read, 400 "Invalid vote format"
// (logged) for a body that is no Vote object, null included. The vote is
// stored as cast with the display name. In a room of proof kept it does not
// replace a vote cast another way: 403 "This member's vote was cast with a
// signed proof: sign in to change it" for a Nostr or Matrix vote, and "This
// member's vote may have been cast with a signed proof: sign in to change it"
// for one of an older version, which did not record how; the look and the
// replace are one job of the room's queue. A Deferred
// route: the checks run on the calling I/O thread, the save in the room's
// write queue, and `reply` answers from the queue's thread, so a vote holds no
// thread while it waits behind the room's writes.
void getVotes(const Room& room, const web::Request& req, web::Reply reply);

}  // namespace ballotbox

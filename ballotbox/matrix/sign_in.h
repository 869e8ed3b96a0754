// Matrix sign-in: a member's access token, confirmed by the whoami call of the
// homeserver the request names, opens a 24-hour session in the room.
#pragma once

#include <string>
#include <string_view>

#include "ballotbox/room.h"
#include "http/client.h"
#include "http/message.h"
#include "http/router.h"

namespace matrix {

inline constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";

// The whoami address of a homeserver base address: every trailing "/"
// removed, then kWhoamiPath (so a base under a path prefix keeps it).
std::string whoamiURL(std::string_view homeserver);

// The handler of /<slug>/matrixAuth, a Deferred route: it answers through
// `reply`, and no thread waits for the homeserver. POST {"access_token":...,"homeserver":...}.
// Asks the homeserver's whoami through `httpClient` (the one client of the
// server, with the homeserver rules), believes the answer only from a
// homeserver authoritative for the user id, finds that user id among the
// room's members and stores a session under the member's display name.
// Answers 200 {"display_name":...,"session_token":...} or a plain-text error:
// 405; 400 for a body the server could not read, a body that is no request
// object (null included), missing fields or the address check; 500 "Failed to
// build whoami request" (also for a base address with a query or fragment,
// which would replace the whoami path); 502 "Failed to reach homeserver"
// (also for every connection the homeserver rules refuse); 401 "Invalid access
// token" for any whoami status but 200; 500 for an unreadable or empty answer;
// 403 for a homeserver not authoritative for the user id, and for a user id no
// member has; in a room whose signed votes are guarded (proof signed or kept),
// 403 "Another member of this room has the display name <name>: change yours
// in the room to vote" when another member shares the member's display name;
// 500 "Failed to create session". The session row keeps the user id. The access token goes only
// into the whoami request: it is never stored, logged or answered. Runs on the server's thread up
// to the start of the whoami exchange, then on the client's callback threads, which also do the
// database work.
void matrixAuth(const ballotbox::Room& room, const web::Client& httpClient, const web::Request& req,
                web::Reply reply);

}  // namespace matrix

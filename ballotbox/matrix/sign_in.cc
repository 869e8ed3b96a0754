// Matrix sign-in.
#include "ballotbox/matrix/sign_in.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/url/parse.hpp>

#include "ballotbox/matrix/authority.h"
#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/session.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace matrix {
namespace {

constexpr std::string_view kBearer = "Bearer ";

struct MatrixAuthRequest {
  std::string AccessToken;
  std::string Homeserver;
};

// A body of null is no request object.
Status decodeRequest(const web::Request& req, MatrixAuthRequest& out) {
  return json::decodeBody(req.body(), json::NullBody::Invalid,
                          {json::textField("access_token", out.AccessToken),
                           json::textField("homeserver", out.Homeserver)});
}

// The user id of a whoami answer's body: its first JSON value, whatever
// follows it ignored.
Status decodeWhoami(std::string_view body, std::string& userID) {
  auto answer = json::parse(body, json::Trailing::Ignore);
  if (!answer) return std::unexpected(answer.error());
  return json::decodeObject(*answer, {json::textField("user_id", userID)});
}

}  // namespace

std::string whoamiURL(std::string_view homeserver) {
  return std::string(withoutTrailingSlashes(homeserver)) + std::string(kWhoamiPath);
}

namespace {

// What a sign-in carries from its whoami exchange to its answer.
struct PendingSignIn {
  const ballotbox::Room* room = nullptr;
  const web::Client* httpClient = nullptr;
  std::string homeserver;
  web::Reply reply;
};

web::Response sessionAnswer(const std::string& displayName, const std::string& token) {
  return web::jsonResponse(
      json::textObject({{"display_name", displayName}, {"session_token", token}}));
}

// The member look-up and the session row, once the homeserver is believed;
// answers through `reply`, from the room's write queue once the session is
// stored, so a room whose database is held up keeps no thread of the
// homeserver client waiting.
void openSession(const ballotbox::Room& room, const std::string& homeserver,
                 const std::string& userID, bool authoritative, web::Reply reply) {
  if (!authoritative) {
    logging::logf("Matrix auth rejected: homeserver {} is not authoritative for user_id '{}'",
                  homeserver, userID);
    return reply(web::plainError(403, "Homeserver is not authoritative for this user"));
  }
  auto displayName = room.Members.displayNameOf(userID);
  if (!displayName) {
    logging::logf("Matrix auth rejected: user_id '{}' not found in room", userID);
    return reply(web::plainError(403, "User not found in this room"));
  }
  // Where signed votes are guarded, a member whose display name another
  // member shares gets no session: it could act only as that name.
  if (roomconfig::guardsSignedVotes(room.Config.Proof)) {
    if (auto refused =
            ballotbox::sessionMemberRefusal(room.Members, userID, *displayName, "vote")) {
      logging::logf("Matrix auth rejected: user_id '{}': {}", userID, *refused);
      return reply(web::plainError(403, *refused));
    }
  }
  auto token = generateSessionToken();
  if (!token) {
    logging::logf("Error generating session token: {}", token.error().message());
    return reply(web::plainError(500, "Failed to create session"));
  }
  storeSession(*room.DB, *token, userID, *displayName, room.Now(),
               [reply = std::move(reply), token = *token, userID,
                name = *displayName](Status stored) mutable {
                 if (!stored) {
                   logging::logf("Error storing matrix session: {}", stored.error().message());
                   return reply(web::plainError(500, "Failed to create session"));
                 }
                 logging::logf("Matrix auth: {} ({}) authenticated", userID, name);
                 reply(sessionAnswer(name, token));
               });
}

// The user id of a whoami answer, or the answer to the sign-in when there
// is none.
std::variant<std::string, web::Response> whoamiUserID(const Result<web::ClientResponse>& answer) {
  if (!answer) return web::plainError(502, "Failed to reach homeserver");
  if (answer->status != 200) return web::plainError(401, "Invalid access token");
  std::string userID;
  // A body that broke off (the time limit, a lost connection) is not an
  // answer, whatever part of it arrived.
  if (answer->bodyError || !decodeWhoami(answer->body, userID)) {
    return web::plainError(500, "Failed to parse whoami response");
  }
  if (userID.empty()) return web::plainError(500, "Whoami returned empty user_id");
  return userID;
}

void onWhoami(PendingSignIn signIn, Result<web::ClientResponse> answer) {
  auto userID = whoamiUserID(answer);
  if (auto* refusal = std::get_if<web::Response>(&userID)) return signIn.reply(std::move(*refusal));
  const std::string id = std::get<std::string>(std::move(userID));
  const std::string asked = signIn.homeserver;
  const std::string configured = signIn.room->Config.Homeserver;
  checkAuthority(*signIn.httpClient, asked, configured, id,
                 [signIn = std::move(signIn), id](bool authoritative) mutable {
                   openSession(*signIn.room, signIn.homeserver, id, authoritative,
                               std::move(signIn.reply));
                 });
}

}  // namespace

void matrixAuth(const ballotbox::Room& room, const web::Client& httpClient, const web::Request& req,
                web::Reply reply) {
  MatrixAuthRequest request;
  if (!decodeRequest(req, request)) return reply(web::plainError(400, "Invalid request format"));
  if (request.AccessToken.empty() || request.Homeserver.empty()) {
    return reply(web::plainError(400, "access_token and homeserver are required"));
  }
  if (auto valid = validateHomeserverURL(request.Homeserver); !valid) {
    return reply(web::plainError(400, "Invalid homeserver URL: " + valid.error().message()));
  }
  // A query or fragment in the base address would swallow the whoami path
  // and let the request choose any address on a homeserver's host, which the
  // authority check trusts: such an address forms no whoami request.
  std::string url = whoamiURL(request.Homeserver);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_query() || parsed->has_fragment()) {
    return reply(web::plainError(500, "Failed to build whoami request"));
  }
  // The token may be a megabyte: the header is its one copy beside the
  // request's body, made at its exact size.
  std::string bearer;
  bearer.reserve(kBearer.size() + request.AccessToken.size());
  bearer.append(kBearer).append(request.AccessToken);
  std::string().swap(request.AccessToken);
  web::Headers headers;
  headers.push_back({"Authorization", std::move(bearer)});
  // A sign-in at the room's own homeserver runs in that homeserver's lane,
  // where no exchange with another homeserver takes its place.
  std::string lane = homeserverLane(request.Homeserver);
  if (lane != homeserverLane(room.Config.Homeserver)) lane.clear();
  PendingSignIn signIn{&room, &httpClient, std::move(request.Homeserver), std::move(reply)};
  httpClient.startGet(
      std::move(url), std::move(headers),
      [signIn = std::move(signIn)](Result<web::ClientResponse> answer) mutable {
        onWhoami(std::move(signIn), std::move(answer));
      },
      lane);
}

}  // namespace matrix

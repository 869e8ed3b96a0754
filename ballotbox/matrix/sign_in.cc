// Matrix sign-in.
#include "ballotbox/matrix/sign_in.h"

#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "ballotbox/matrix/authority.h"
#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/session.h"
#include "ballotbox/refusal.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace matrix {
namespace {

using ballotbox::answerFor;
using ballotbox::Reason;
using ballotbox::refuse;
using ballotbox::Refused;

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
  ASSIGN_OR_RETURN(auto answer, json::parse(body, json::Trailing::Ignore));
  return json::decodeObject(answer, {json::textField("user_id", userID)});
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
  if (!authoritative)
    return reply(answerFor(room.Slug, {Reason::NotAuthoritative, homeserver, userID}));
  auto displayName = room.Members.displayNameOf(userID);
  if (!displayName) return reply(answerFor(room.Slug, {Reason::UserNotInRoom, {}, userID}));
  // Where signed votes are guarded, a member whose display name another
  // member shares gets no session: it could act only as that name.
  if (roomconfig::guardsSignedVotes(room.Config.Proof)) {
    if (auto refused =
            ballotbox::sessionMemberRefusal(room.Members, userID, *displayName, "vote")) {
      return reply(answerFor(room.Slug, {Reason::SignInRefused, std::move(*refused), userID}));
    }
  }
  auto token = generateSessionToken();
  if (!token) return reply(answerFor(room.Slug, {Reason::TokenFailed, token.error().message()}));
  storeSession(*room.DB, *token, userID, *displayName, room.Now(),
               [&room, reply = std::move(reply), token = *token, userID,
                name = *displayName](Status stored) mutable {
                 if (!stored)
                   return reply(answerFor(room.Slug,
                                          {Reason::SessionStoreFailed, stored.error().message()}));
                 logging::room(room.Slug).info("Matrix auth: {} ({}) authenticated", userID, name);
                 reply(sessionAnswer(name, token));
               });
}

// The user id of a whoami answer, or the answer to the sign-in when there
// is none.
Refused<std::string> whoamiUserID(const Result<web::ClientResponse>& answer) {
  if (!answer) return refuse(Reason::HomeserverUnreachable);
  if (answer->status != 200) return refuse(Reason::InvalidAccessToken);
  std::string userID;
  // A body that broke off (the time limit, a lost connection) is not an
  // answer, whatever part of it arrived.
  if (answer->bodyError || !decodeWhoami(answer->body, userID))
    return refuse(Reason::WhoamiUnparsable);
  if (userID.empty()) return refuse(Reason::WhoamiEmpty);
  return userID;
}

void onWhoami(PendingSignIn signIn, Result<web::ClientResponse> answer) {
  auto userID = whoamiUserID(answer);
  if (!userID) return signIn.reply(answerFor(signIn.room->Slug, userID.error()));
  const std::string id = std::move(*userID);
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
  if (!decodeRequest(req, request)) return reply(answerFor(room.Slug, {Reason::InvalidRequest}));
  if (request.AccessToken.empty() || request.Homeserver.empty())
    return reply(answerFor(room.Slug, {Reason::SignInFieldsRequired}));
  if (auto valid = validateHomeserverURL(request.Homeserver); !valid)
    return reply(answerFor(room.Slug, {Reason::InvalidHomeserver, valid.error().message()}));
  // A query or fragment in the base address would swallow the whoami path
  // and let the request choose any address on a homeserver's host, which the
  // authority check trusts: such an address forms no whoami request.
  std::string url = whoamiURL(request.Homeserver);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_query() || parsed->has_fragment())
    return reply(answerFor(room.Slug, {Reason::WhoamiUnbuildable}));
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

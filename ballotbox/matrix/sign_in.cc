// Matrix sign-in.
#include "ballotbox/matrix/sign_in.h"

#include <boost/url/parse.hpp>

#include "ballotbox/matrix/authority.h"
#include "ballotbox/matrix/homeserver.h"
#include "ballotbox/matrix/session.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace matrix {
namespace {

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

web::Response matrixAuth(const ballotbox::Room& room, const web::Client& httpClient,
                         const web::Request& req) {
  if (req.bodyError) return web::plainError(400, "Failed to read request");
  MatrixAuthRequest request;
  if (!decodeRequest(req, request)) return web::plainError(400, "Invalid request format");
  if (request.AccessToken.empty() || request.Homeserver.empty()) {
    return web::plainError(400, "access_token and homeserver are required");
  }
  if (auto valid = validateHomeserverURL(request.Homeserver); !valid) {
    return web::plainError(400, "Invalid homeserver URL: " + valid.error().message());
  }
  // A query or fragment in the base address would swallow the whoami path
  // and let the request choose any address on a homeserver's host, which the
  // authority check below trusts: such an address forms no whoami request.
  const std::string url = whoamiURL(request.Homeserver);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->has_query() || parsed->has_fragment()) {
    return web::plainError(500, "Failed to build whoami request");
  }

  auto answer = httpClient.get(url, {{"Authorization", "Bearer " + request.AccessToken}});
  if (!answer) return web::plainError(502, "Failed to reach homeserver");
  if (answer->status != 200) return web::plainError(401, "Invalid access token");
  std::string userID;
  // A body that broke off (the time limit, a lost connection) is not an
  // answer, whatever part of it arrived.
  if (answer->bodyError || !decodeWhoami(answer->body, userID)) {
    return web::plainError(500, "Failed to parse whoami response");
  }
  if (userID.empty()) return web::plainError(500, "Whoami returned empty user_id");

  if (!isAuthoritative(httpClient, request.Homeserver, room.Config.Homeserver, userID)) {
    logging::logf("Matrix auth rejected: homeserver {} is not authoritative for user_id '{}'",
                  request.Homeserver, userID);
    return web::plainError(403, "Homeserver is not authoritative for this user");
  }

  auto displayName = room.UserMap.displayNameOf(userID);
  if (!displayName) {
    logging::logf("Matrix auth rejected: user_id '{}' not found in room", userID);
    return web::plainError(403, "User not found in this room");
  }
  auto token = generateSessionToken();
  if (!token) {
    logging::logf("Error generating session token: {}", token.error().message());
    return web::plainError(500, "Failed to create session");
  }
  if (auto stored = storeSession(*room.DB, *token, userID, *displayName, room.Now()); !stored) {
    logging::logf("Error storing matrix session: {}", stored.error().message());
    return web::plainError(500, "Failed to create session");
  }
  logging::logf("Matrix auth: {} ({}) authenticated", userID, *displayName);
  json::Writer out;
  out.beginObject();
  out.key("display_name");
  out.string(*displayName);
  out.key("session_token");
  out.string(*token);
  out.endObject();
  return web::jsonResponse(out.take() + "\n");
}

}  // namespace matrix

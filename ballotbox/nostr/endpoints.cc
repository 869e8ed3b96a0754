// The key-form endpoints.
#include "ballotbox/nostr/endpoints.h"

#include <string>

#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/refusal.h"
#include "common/json_read.h"
#include "common/json_write.h"

namespace nostr {
namespace {

using ballotbox::answerFor;
using ballotbox::Reason;

// Reads the one text member `name` of a request body; false when the body is
// not a valid request object. A body of null has no members.
bool readTextMember(const web::Request& req, std::string_view name, std::string& out) {
  return json::decodeBody(req.body(), json::NullBody::NoMembers, {json::textField(name, out)})
      .has_value();
}

// 200 with a JSON object of one text member.
web::Response oneMember(std::string_view name, std::string_view value) {
  return web::jsonResponse(json::textObject({{name, value}}));
}

}  // namespace

web::Response decodeNpubEndpoint(const web::Request& req) {
  std::string npub;
  if (!readTextMember(req, "npub", npub)) return answerFor({}, {Reason::KeyRequestInvalid});
  auto hex = decodeNpub(npub);
  if (!hex) return answerFor({}, {Reason::KeyUndecodable, hex.error().message()});
  return oneMember("hex", *hex);
}

web::Response encodeNpubEndpoint(const web::Request& req) {
  std::string hex;
  if (!readTextMember(req, "hex", hex)) return answerFor({}, {Reason::KeyRequestInvalid});
  auto npub = encodeNpub(hex);
  if (!npub) return answerFor({}, {Reason::KeyUnencodable, npub.error().message()});
  return oneMember("npub", *npub);
}

}  // namespace nostr

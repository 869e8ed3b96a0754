// Whether a homeserver may speak for a Matrix user id: a whoami answer is
// believed only from a homeserver that is authoritative for the id it names,
// since the sign-in request, not the server, chooses which homeserver is asked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace matrix {

inline constexpr std::string_view kDiscoveryPath = "/.well-known/matrix/client";

// The text without any trailing "/".
std::string_view withoutTrailingSlashes(std::string_view text);

// The server name of a user id: the text after its first ":" ("" when the id
// has none). "@ana:example.org:8448" gives "example.org:8448".
std::string_view serverNameOf(std::string_view userID);

// Whether a server name has the Matrix form: a DNS name (letters, digits, "-"
// and "."), a dotted IPv4 address or a bracketed IPv6 address, then optionally
// ":" and one to five digits. Only such a name is put into a discovery URL, so
// no "/", "?", "#" or "@" in a user id can point that request elsewhere.
bool isServerName(std::string_view serverName);

// Gives `done` whether `askedBase`, the homeserver address a sign-in named (already passed
// by validateHomeserverURL), is authoritative for `userID`:
//   (a) it equals the room's configured homeserver, both without trailing "/";
//   (b) the user id's server name equals its host with the port as written
//       there (byte for byte);
//   (c) the server name's client discovery document, GET
//       https://<server name>/.well-known/matrix/client through `client`, after
//       the address check, answers 200 with m.homeserver.base_url equal to it,
//       both without trailing "/".
// Anything else, a failed or refused discovery exchange included, is false.
// `done` gets its answer on the calling thread when no discovery exchange is
// needed, else on one of the client's callback threads.
void checkAuthority(const web::Client& client, std::string_view askedBase,
                    std::string_view configuredHomeserver, std::string_view userID,
                    std::move_only_function<void(bool)> done);

}  // namespace matrix

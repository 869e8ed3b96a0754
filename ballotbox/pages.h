// The page files served from the htm directory, the index page and the room
// configuration endpoint.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ballotbox/room.h"
#include "http/message.h"

namespace ballotbox {

// A handler that serves `file` (read at every request) with the static-file
// responder; `contentType` replaces the type chosen from the extension. Its
// redirect carries the proxy's X-Forwarded-Prefix as indexHandler's does.
web::Handler servePage(std::filesystem::path file,
                       std::optional<std::string_view> contentType = std::nullopt);

// The directory of the page files: `local` (htm/ of the working directory)
// when it is a directory, as an operator's own copy always wins; otherwise
// `installed` (share/titlevote/pages of the install) when that is one; else
// `local`, whose files then answer 404 as missing pages do.
std::filesystem::path pageDirectory(const std::filesystem::path& local,
                                    const std::filesystem::path& installed);

// The installed page directory of the running binary: its own directory
// joined with `fromBinDir` ("../share/titlevote/pages"); empty when the
// binary's path cannot be read.
std::filesystem::path installedPageDirectory(std::string_view fromBinDir);

// The handler of "/": with exactly one room a 302 to "/<slug>/", otherwise the
// page that lists the rooms. Behind a proxy that names its path prefix
// (X-Forwarded-Prefix: /vote) the redirect and the links carry it
// ("/vote/<slug>/"); a value that is not a plain absolute path is ignored.
web::Handler indexHandler(const std::vector<const Room*>& rooms);

// The handler of /<slug>/roomConfig, registered for GET alone (HEAD is refused
// too): {"homeserver":"..."}.
web::Response roomConfigHandler(const Room& room, const web::Request& req);

}  // namespace ballotbox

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
// responder; `contentType` replaces the type chosen from the extension.
web::Handler servePage(std::filesystem::path file,
                       std::optional<std::string_view> contentType = std::nullopt);

// The handler of "/": with exactly one room a 302 to "/<slug>/", otherwise the
// page that lists the rooms.
web::Handler indexHandler(const std::vector<const Room*>& rooms);

// The handler of /<slug>/roomConfig, registered for GET alone (HEAD is refused
// too): {"homeserver":"..."}.
web::Response roomConfigHandler(const Room& room, const web::Request& req);

}  // namespace ballotbox

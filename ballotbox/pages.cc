// Page files, the index page and /roomConfig.
#include "ballotbox/pages.h"

#include <fmt/format.h>

#include "common/json_write.h"
#include "http/static_files.h"

namespace ballotbox {

web::Handler servePage(std::filesystem::path file, std::optional<std::string_view> contentType) {
  return [file = std::move(file), contentType](const web::Request& req) {
    return web::serveFile(req, file, contentType);
  };
}

web::Handler indexHandler(const std::vector<const Room*>& rooms) {
  if (rooms.size() == 1) {
    std::string location = "/" + rooms[0]->Slug + "/";
    return [location](const web::Request&) { return web::redirect(302, location); };
  }
  std::string page =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Pick a Title!</title></head><body>\n"
      "<h1>Pick a Title!</h1>\n"
      "<ul>\n";
  // Slugs are plain path segments (letters, digits, "-", "_", ".", "~"), so they
  // need no escaping inside the attribute or the text.
  for (const Room* room : rooms)
    page += fmt::format("<li><a href='/{}/'>{}</a></li>\n", room->Slug, room->Slug);
  page += "</ul></body></html>\n";
  return [page = std::move(page)](const web::Request&) {
    return web::textResponse(200, "text/html; charset=utf-8", page);
  };
}

web::Response roomConfigHandler(const Room& room, const web::Request&) {
  std::string body = "{\"homeserver\":";
  json::appendString(body, room.Config.Homeserver);
  // Only a room that sets proof says it: the pages then know whether to
  // offer the display-name vote.
  if (room.Config.Proof) {
    body += ",\"proof\":";
    json::appendString(body, roomconfig::proofWord(*room.Config.Proof));
  }
  body += "}\n";
  return web::jsonResponse(std::move(body));
}

}  // namespace ballotbox

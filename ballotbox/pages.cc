// Page files, the index page and /roomConfig.
#include "ballotbox/pages.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/json_write.h"
#include "http/forwarded_prefix.h"
#include "http/static_files.h"

namespace ballotbox {

web::Handler servePage(std::filesystem::path file, std::optional<std::string_view> contentType) {
  return [file = std::move(file), contentType](const web::Request& req) {
    // The responder's redirect of ".../index.html" stays below the proxy's
    // prefix.
    web::Response answer = web::serveFile(req, file, contentType);
    web::carryForwardedPrefix(req, answer);
    return answer;
  };
}

std::filesystem::path pageDirectory(const std::filesystem::path& local,
                                    const std::filesystem::path& installed) {
  std::error_code ec;
  if (std::filesystem::is_directory(local, ec)) return local;
  if (!installed.empty() && std::filesystem::is_directory(installed, ec)) return installed;
  return local;
}

std::filesystem::path installedPageDirectory(std::string_view fromBinDir) {
  std::error_code ec;
  const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || binary.empty()) return {};
  return (binary.parent_path() / fromBinDir).lexically_normal();
}

namespace {

// The room list with each link below `prefix` ("" or "/vote").
std::string roomListPage(const std::vector<std::string>& slugs, std::string_view prefix) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Pick a Title!</title></head><body>\n"
      "<h1>Pick a Title!</h1>\n"
      "<ul>\n";
  // Slugs are plain path segments (letters, digits, "-", "_", ".", "~"), and
  // so is every segment of a prefix that is carried, so they need no escaping
  // inside the attribute or the text.
  for (const std::string& slug : slugs)
    page += fmt::format("<li><a href='{}/{}/'>{}</a></li>\n", prefix, slug, slug);
  page += "</ul></body></html>\n";
  return page;
}

}  // namespace

web::Handler indexHandler(const std::vector<const Room*>& rooms) {
  if (rooms.size() == 1) {
    std::string location = "/" + rooms[0]->Slug + "/";
    return [location](const web::Request& req) {
      web::Response answer = web::redirect(302, location);
      web::carryForwardedPrefix(req, answer);
      return answer;
    };
  }
  std::vector<std::string> slugs;
  for (const Room* room : rooms) slugs.push_back(room->Slug);
  std::string page = roomListPage(slugs, "");
  return [page = std::move(page), slugs = std::move(slugs)](const web::Request& req) {
    // Behind a proxy that names its prefix, the links carry it.
    if (auto prefix = web::forwardedPrefix(req))
      return web::textResponse(200, "text/html; charset=utf-8", roomListPage(slugs, *prefix));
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

// Fetching the feed documents with the shared HTTP client.
#include "ballotbox/feed_client.h"

#include <memory>

#include "http/client.h"

namespace ballotbox {

FetchFn feedFetcher(std::chrono::milliseconds timeout) {
  web::ClientOptions options;
  options.timeout = timeout;
  options.followRedirects = false;
  auto client = std::make_shared<const web::Client>(options);
  return [client](const std::string& url) -> Result<std::string> {
    auto reply = client->get(url);
    if (!reply) return std::unexpected(reply.error());
    // The status is not looked at. A body that broke off is handed on as it
    // arrived and then fails to decode.
    return std::move(reply->body);
  };
}

}  // namespace ballotbox

// Fetching the feed documents with the shared HTTP client.
#include "ballotbox/feed_client.h"

#include <memory>

#include <fmt/format.h>

#include "http/client.h"

namespace ballotbox {

FetchFn feedFetcher(std::chrono::milliseconds timeout, size_t maxBytes) {
  web::ClientOptions options;
  options.timeout = timeout;
  options.followRedirects = false;
  options.bodyCap = maxBytes;
  // Used through get() alone, whose callback only hands the result over.
  options.callbackThreads = 0;
  options.threadName = "feed client";
  auto client = std::make_shared<const web::Client>(options);
  return [client, maxBytes](const std::string& url) -> Result<std::string> {
    ASSIGN_OR_RETURN(auto reply, client->get(url));
    // The status is not looked at. A body that broke off fails the fetch with
    // its cause, a time-out among them, rather than reaching the decoder as
    // a document cut short.
    if (reply.bodyCapped)
      return fail(fmt::format("{}: document larger than {} bytes", url, maxBytes));
    if (reply.bodyError) return std::unexpected(*reply.bodyError);
    return std::move(reply.body);
  };
}

}  // namespace ballotbox

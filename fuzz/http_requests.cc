// The request reader: however a request's bytes arrive, whole or cut into
// pieces, the reader comes to the same step (refused with the same answer, or
// ready with the same request and body). The one difference allowed: once a
// header has been found incomplete, the parser looks at it again only when its
// end has arrived, so a header that is wrong early but never ends is refused
// when it arrives whole and still awaited when it arrives cut. The first byte
// of an input chooses the size of the pieces, the rest is the bytes.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>

#include "fuzz/check.h"
#include "http/request_reader.h"

namespace {

using web::internal::RequestReader;

struct Outcome {
  RequestReader::Step step = RequestReader::Step::NeedMore;
  unsigned refusal = 0;
  std::string target;
  std::optional<RequestReader::Body> body;
  web::Request request;
};

// Reads `bytes` arriving `piece` bytes at a time (all at once for 0).
Outcome readInPieces(std::string_view bytes, size_t piece) {
  Outcome out;
  RequestReader reader;
  boost::beast::flat_buffer buffer;
  auto append = [&](std::string_view part) {
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(part.size()),
                                           boost::asio::buffer(part.data(), part.size())));
  };
  size_t given = 0;
  while (given < bytes.size()) {
    size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - given);
    append(bytes.substr(given, n));
    given += n;
    out.step = reader.read(buffer);
    if (out.step != RequestReader::Step::NeedMore) break;
  }
  append(bytes.substr(given));
  if (out.step == RequestReader::Step::Refuse) out.refusal = reader.refusal().result_int();
  if (out.step == RequestReader::Step::Ready) {
    out.target = reader.target().path + "?" + reader.target().rawQuery;
    out.body = reader.takeWhole(buffer, 1024, out.request);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);
  const Outcome whole = readInPieces(bytes, 0);
  const Outcome cut = readInPieces(bytes, piece);
  if (cut.step == RequestReader::Step::NeedMore) {
    FUZZ_CHECK(whole.step != RequestReader::Step::Ready);
    return 0;
  }
  FUZZ_CHECK(whole.step == cut.step);
  FUZZ_CHECK(whole.refusal == cut.refusal);
  FUZZ_CHECK(whole.target == cut.target);
  FUZZ_CHECK(whole.body == cut.body);
  if (whole.body == RequestReader::Body::Taken) {
    FUZZ_CHECK(whole.request.method() == cut.request.method());
    FUZZ_CHECK(whole.request.target() == cut.request.target());
    FUZZ_CHECK(whole.request.version() == cut.request.version());
    FUZZ_CHECK(whole.request.keep_alive() == cut.request.keep_alive());
    FUZZ_CHECK(whole.request.body() == cut.request.body());
  }
  return 0;
}

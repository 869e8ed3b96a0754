// Tests of the key-form endpoints /decode_npub and /encode_npub.
#include "ballotbox/nostr/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballotbox/nostr/bech32.h"
#include "ballotbox/nostr/pubkey.h"
#include "http/testing.h"
#include "tests/system.h"

namespace nostr {
namespace {

namespace bhttp = boost::beast::http;

// The NIP-19 example key.
constexpr const char* kNpub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
// The same key as kNpub in hex. Both endpoints must answer with exactly this pair, and in lower
// case.
constexpr const char* kHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

// Calls the handler directly, without the router, so no method is refused here; OnlyPost covers
// that through a running system. The fixed target serves both handlers because they read only the
// body and its error flag. The 11 stands for HTTP/1.1.
web::Response call(web::Response (*handler)(const web::Request&), const std::string& body,
                   bhttp::verb method = bhttp::verb::post) {
  web::Request req{method, "/movies/decode_npub", 11};
  req.body() = body;
  return handler(req);
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One request body with the expected status and the exact answer text, its final newline included.
struct Case {
  std::string body;
  unsigned status;
  std::string answer;
};

// Runs each body through the handler and checks the headers too: JSON for a 200, plain text with
// nosniff for a refusal. The body is printed on a failure to tell the cases apart.
void check(web::Response (*handler)(const web::Request&), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto res = call(handler, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.answer) << c.body;
    EXPECT_EQ(res[bhttp::field::content_type],
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8")
        << c.body;
    if (c.status != 200) {
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.body;
    }
  }
}

TEST(DecodeNpubEndpoint, Answers) {
  const std::string hexAnswer = std::string("{\"hex\":\"") + kHex + "\"}\n";
  // The same key with the bech32m checksum.
  const std::string npubM = encodeBech32("npub", decodeBech32(kNpub)->Data, Bech32Variant::Bech32m);
  // Index 10 of the npub is the letter 's'. A digit at this place would have no upper case, and
  // the text would stay valid.
  std::string mixed = kNpub;
  mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));
  // The same 32 bytes with a correct checksum under another prefix, so the prefix is the only
  // thing left to refuse.
  const std::string nsec = encodeBech32("nsec", decodeBech32(kNpub)->Data, Bech32Variant::Bech32);
  // Text in one case throughout is accepted in upper or lower case, and either checksum kind is
  // accepted. Blanks around the npub are refused here, unlike in the challenge request. "abcdefgh"
  // has no '1' at all, hence the separator index -1. A missing member, a null member and a null
  // body all leave the text empty and give the length 0 error.
  check(decodeNpubEndpoint,
        {
            {std::string("{\"npub\":\"") + kNpub + "\"}", 200, hexAnswer},
            {std::string("{\"NPUB\":\"") + kNpub + "\",\"other\":[1]}", 200, hexAnswer},
            {"{\"npub\":\"" + upper(kNpub) + "\"}", 200, hexAnswer},
            {"{\"npub\":\"" + npubM + "\"}", 200, hexAnswer},
            {"{\"npub\":\"" + mixed + "\"}", 400,
             "failed to decode npub: string not all lowercase or all uppercase\n"},
            {std::string("{\"npub\":\" ") + kNpub + " \"}", 400,
             "failed to decode npub: invalid character in string: ' '\n"},
            {"{\"npub\":\"" + nsec + "\"}", 400, "expected npub prefix, got nsec\n"},
            {"{\"npub\":\"abcdefgh\"}", 400, "failed to decode npub: invalid separator index -1\n"},
            {"{}", 400, "failed to decode npub: invalid bech32 string length 0\n"},
            {"null", 400, "failed to decode npub: invalid bech32 string length 0\n"},
            {"{\"npub\":null}", 400, "failed to decode npub: invalid bech32 string length 0\n"},
            {"", 400, "Invalid request\n"},
            {"[]", 400, "Invalid request\n"},
            {"\"npub\"", 400, "Invalid request\n"},
            {"{\"npub\":5}", 400, "Invalid request\n"},
            {std::string("{\"npub\":\"") + kNpub + "\"} {}", 400, "Invalid request\n"},
        });
}

TEST(EncodeNpubEndpoint, Answers) {
  const std::string npubAnswer = std::string("{\"npub\":\"") + kNpub + "\"}\n";
  const std::string empty = encodeBech32("npub", {}, Bech32Variant::Bech32);
  ASSERT_EQ(empty.size(), 11u);  // "npub1" and six checksum characters
  // "abc" fails for its odd length, while "0x12" has an even length and fails at the 'x', U+0078.
  // The key's length is not checked, so an empty or missing hex gives the npub of no bytes.
  check(encodeNpubEndpoint,
        {
            {std::string("{\"hex\":\"") + kHex + "\"}", 200, npubAnswer},
            {"{\"Hex\":\"" + upper(kHex) + "\"}", 200, npubAnswer},
            {"{\"hex\":\"\"}", 200, "{\"npub\":\"" + empty + "\"}\n"},
            {"{}", 200, "{\"npub\":\"" + empty + "\"}\n"},
            {"{\"hex\":\"abc\"}", 400,
             "Failed to encode: failed to decode public key hex: odd length hex string\n"},
            {"{\"hex\":\"0x12\"}", 400,
             "Failed to encode: failed to decode public key hex: invalid byte: U+0078 'x'\n"},
            {"", 400, "Invalid request\n"},
            {"{\"hex\":1}", 400, "Invalid request\n"},
            {"[\"hex\"]", 400, "Invalid request\n"},
        });
}

TEST(KeyFormEndpoints, RoundTripGivesTheLowerCaseHex) {
  // Starts from upper-case hex, so the final comparison shows that the case is not kept.
  auto encoded = call(encodeNpubEndpoint, "{\"hex\":\"" + upper(kHex) + "\"}");
  ASSERT_EQ(encoded.result_int(), 200u);
  // The encoder's answer serves unchanged as the decoder's request: its one member is named npub,
  // which is the name the decoder reads.
  auto decoded = call(decodeNpubEndpoint, encoded.body());
  EXPECT_EQ(decoded.body(), std::string("{\"hex\":\"") + kHex + "\"}\n");
}

TEST(KeyFormEndpoints, OnlyPost) {
  // The route table takes POST alone on both paths, under the room and as
  // root aliases; the router refuses every other method.
  e2e::System system("key_form_methods");
  // With a single room the endpoints also answer without the slug, which the last two paths below
  // rely on.
  system.addRoom("movies.yaml", "!movies:x", "_movies_x", "vote_path: movies\n");
  system.startBallot();
  for (const char* path :
       {"/movies/decode_npub", "/movies/encode_npub", "/decode_npub", "/encode_npub"}) {
    for (auto method : {bhttp::verb::get, bhttp::verb::head, bhttp::verb::put}) {
      auto reply = web::testing::request(system.ballotPort(), method, path,
                                         std::string("{\"npub\":\"") + kNpub + "\"}");
      EXPECT_EQ(reply.status, 405u) << path;
      // An answer to HEAD carries no body, so only the status can be compared with the other
      // methods.
      EXPECT_EQ(reply.body, method == bhttp::verb::head ? "" : "Method not allowed\n") << path;
    }
    // Shows that POST reaches the handler. The answer differs by path, since "{}" is an error for
    // decoding and a 200 for encoding, so only 405 is ruled out.
    EXPECT_NE(web::testing::post(system.ballotPort(), path, "{}").status, 405u) << path;
  }
}

}  // namespace
}  // namespace nostr

// Tests of the signed-event check: the reader's rules, the serialization
// bytes, published signed events and the order of the failure messages.
#include "ballotbox/nostr/event.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "ballotbox/nostr/pubkey.h"
#include "common/testing/status_matchers.h"

namespace nostr {
namespace {

// Checks the reader, the serialization and the signature check against a file of published events,
// hand-written tables and events signed on the spot. Signer holds one key and signs digests;
// signedEvent completes an event through it, and eventJson turns the result into the text that
// verifySignedEvent takes, with quote and tagsJson writing its parts. The acceptance test varies
// that text in ways that must not matter, while the refusal test changes fields after signing and
// compares the exact message. readLines supplies the published events, one JSON text per line.
std::vector<std::string> readLines(const std::string& name) {
  std::ifstream in(std::string(NOSTR_TESTDATA_DIR) + "/" + name);
  // EXPECT, because ASSERT returns without a value and does not compile in a function that returns
  // one. A file that does not open gives an empty list.
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // An empty line must not reach readEvent, which fails on it with "unexpected end of JSON
    // input".
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Stands in for a member's Nostr signer: signs event ids with one key (the
// secret key of a published BIP-340 test vector).
class Signer {
 public:
  // The context comes first, since each later call in the constructor needs it. The object owns it
  // until the destructor.
  Signer() : ctx_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    auto secret = decodeHex("B7E6AE032CB18F2A9253A767C1C372564FCBB924AEBBA8628AF8B310E495FB76");
    EXPECT_EQ(secp256k1_keypair_create(ctx_, &keypair_, secret->data()), 1);
    secp256k1_xonly_pubkey pub;
    // The null argument drops the parity of the point: a Nostr key is the x coordinate alone, and
    // signing with the keypair takes care of the parity itself.
    EXPECT_EQ(secp256k1_keypair_xonly_pub(ctx_, &pub, nullptr, &keypair_), 1);
    std::array<uint8_t, 32> x{};
    EXPECT_EQ(secp256k1_xonly_pubkey_serialize(ctx_, x.data(), &pub), 1);
    pubkey_ = encodeHex(x);
  }
  ~Signer() { secp256k1_context_destroy(ctx_); }
  // A copy would hold the same context pointer, and both destructors would destroy it.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const std::string& pubkey() const { return pubkey_; }

  std::string sign(const std::array<uint8_t, 32>& id) const {
    std::array<uint8_t, 64> sig{};
    // Passing null for the auxiliary randomness makes the signature depend on key and digest
    // alone, so each run signs the same way. The 64 bytes become 128 hex digits, a length the
    // refusal cases count on when they cut or replace parts of Sig.
    EXPECT_EQ(secp256k1_schnorrsig_sign32(ctx_, sig.data(), id.data(), &keypair_, nullptr), 1);
    return encodeHex(sig);
  }

 private:
  secp256k1_context* ctx_;
  secp256k1_keypair keypair_;
  std::string pubkey_;
};

// A JSON string literal of the text.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the test for below
    // 0x20; the cast keeps UTF-8 bytes out of the escape branch.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes the tags as nested arrays with commas between neighbours only; {{"t", "vote"}, {}} gives
// [["t","vote"],[]].
std::string tagsJson(const Event& e) {
  std::string out = "[";
  for (size_t i = 0; i < e.Tags.size(); ++i) {
    if (i > 0) out += ",";
    out += "[";
    for (size_t j = 0; j < e.Tags[i].size(); ++j) {
      if (j > 0) out += ",";
      out += quote(e.Tags[i][j]);
    }
    out += "]";
  }
  return out + "]";
}

// The event with Pubkey, ID and Sig filled in by the signer.
Event signedEvent(const Signer& signer, Event e) {
  // The key has to be set before hashing because it is part of the serialization. ID and Sig are
  // not, so they can be filled in afterwards.
  e.Pubkey = signer.pubkey();
  auto id = eventHash(e);
  e.ID = encodeHex(id);
  e.Sig = signer.sign(id);
  return e;
}

// The event's JSON text; `extra` is inserted as further members, and
// `content` replaces the quoted content when given.
std::string eventJson(const Event& e, std::string_view extra = {}, std::string_view content = {}) {
  // `extra` follows the last member directly and therefore has to start with its own comma, as in
  // ,"foo":null. `content` is inserted unquoted, so the caller supplies the quotes; doubled braces
  // stand for single ones in the format.
  return fmt::format(
      R"({{"id":{},"pubkey":{},"created_at":{},"kind":{},"tags":{},"content":{},"sig":{}{}}})",
      quote(e.ID), quote(e.Pubkey), e.CreatedAt, e.Kind, tagsJson(e),
      content.empty() ? quote(e.Content) : std::string(content), quote(e.Sig), extra);
}

TEST(VerifySignedEvent, PublishedEventsVerify) {
  auto lines = readLines("nostr-events.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    auto event = readEvent(line);
    ASSERT_THAT(event, testutil::IsOk());
    // verifySignedEvent does not look at the stated id, so this comparison is what ties the
    // serialization to the ids in the published events.
    EXPECT_EQ(encodeHex(eventHash(*event)), event->ID) << line;
    // The expected key is the event's own, which makes the key comparison pass and leaves the
    // signature to decide.
    auto got = verifySignedEvent(line, event->Pubkey);
    ASSERT_THAT(got, testutil::IsOk()) << line;
    EXPECT_EQ(got->Content, event->Content);
  }
}

TEST(VerifySignedEvent, ConcurrentChecksShareOneContext) {
  auto lines = readLines("nostr-events.jsonl");
  std::vector<std::thread> threads;
  // Atomic because eight threads may add to it at once. With five events in the file, they make 8
  // * 20 * 5 = 800 checks.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& line : lines) {
          auto event = readEvent(line);
          // A failed read counts as a failure by itself; the short circuit keeps event from being
          // dereferenced then.
          if (!event || !verifySignedEvent(line, event->Pubkey)) ++failures;
        }
      }
    });
  }
  // The threads use lines and failures by reference, so they must all end before the count is read
  // and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// One text for the reader and what must come of it. An error of "*" accepts any message, for
// failures whose wording is not fixed here; check runs only after a successful read.
struct ReadCase {
  std::string json;
  std::string error;  // empty: read succeeds
  std::function<void(const Event&)> check = nullptr;
};

TEST(ReadEvent, AcceptsAndRefuses) {
  // Pairs of rows pin down the order of the reader's tests. "foo" with null passes but with any
  // other value fails, so null is looked at before the name. A number for content fails even
  // though a later content is a string, so each occurrence is checked as it is read. 1.0 and 1e0
  // are refused although they equal 1, and 9223372036854775808 is one above the largest int64_t. A
  // raw byte 0xff is not refused: it becomes U+FFFD, the bytes ef bf bd.
  const ReadCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"null", "",
       [](const Event& e) {
         EXPECT_EQ(e.Pubkey, "");
         EXPECT_TRUE(e.Tags.empty());
       }},
      {"{}", ""},
      {R"("{\"kind\":1}")", "expected an object, got a string"},
      {"[]", "expected an object, got an array"},
      {"1", "expected an object, got a number"},
      {"{} x", "*"},
      {"{}{}", "*"},
      {R"({"foo":"x"})", R"(unknown member "foo")"},
      {R"({"foo":1})", R"(unknown member "foo")"},
      {R"({"foo":{}})", R"(unknown member "foo")"},
      {R"({"foo":[]})", R"(unknown member "foo")"},
      {R"({"foo":false})", R"(unknown member "foo")"},
      {R"({"foo":null,"Foo":null})", ""},
      {R"({"Kind":1})", R"(unknown member "Kind")"},
      {R"({"KIND":null})", ""},
      {R"({"k\u0069nd":1})", R"(unknown member "k\u0069nd")"},
      {R"({"kind":1.0})", "*"},
      {R"({"kind":1e0})", "*"},
      {R"({"kind":"1"})", R"(member "kind" is a string, expected an integer)"},
      {R"({"created_at":9223372036854775808})", "*"},
      {R"({"created_at":-9223372036854775808,"kind":9223372036854775807})", "",
       [](const Event& e) {
         // Both ends of the signed 64-bit range must arrive unchanged, which a detour through
         // double could not guarantee.
         EXPECT_EQ(e.CreatedAt, std::numeric_limits<int64_t>::min());
         EXPECT_EQ(e.Kind, std::numeric_limits<int64_t>::max());
       }},
      {R"({"content":"a","content":"b"})", "", [](const Event& e) { EXPECT_EQ(e.Content, "b"); }},
      {R"({"content":"a","content":null})", "", [](const Event& e) { EXPECT_EQ(e.Content, "a"); }},
      {R"({"content":1,"content":"b"})", R"(member "content" is a number, expected a string)"},
      {R"({"content":"\u00e9\n\/"})", "",
       [](const Event& e) { EXPECT_EQ(e.Content, "\xc3\xa9\n/"); }},
      {"{\"content\":\"a\xff\"}", "",
       [](const Event& e) { EXPECT_EQ(e.Content, "a\xef\xbf\xbd"); }},
      {R"({"sig":true})", R"(member "sig" is a boolean, expected a string)"},
      {R"({"id":1})", R"(member "id" is a number, expected a string)"},
      {R"({"pubkey":[]})", R"(member "pubkey" is an array, expected a string)"},
      {R"({"tags":null})", "", [](const Event& e) { EXPECT_TRUE(e.Tags.empty()); }},
      {R"({"tags":[]})", "", [](const Event& e) { EXPECT_TRUE(e.Tags.empty()); }},
      {R"({"tags":[null,["a",""],[]]})", "",
       [](const Event& e) {
         // The null tag keeps its place as an empty tag, so three entries are read, not two.
         EXPECT_EQ(e.Tags, (std::vector<std::vector<std::string>>{{}, {"a", ""}, {}}));
       }},
      {R"({"tags":{}})", R"(member "tags" is an object, expected an array)"},
      {R"({"tags":["a"]})", "tag 0 is a string, expected an array of strings"},
      {R"({"tags":[["a"],["b",1]]})", "tag 1 item 1 is a number, expected a string"},
      {R"({"tags":[["a",null]]})", "tag 0 item 1 is null, expected a string"},
      {R"({"tags":[[["a"]]]})", "tag 0 item 0 is an array, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = readEvent(c.json);
    if (c.error.empty()) {
      ASSERT_THAT(got, testutil::IsOk()) << c.json;
      if (c.check) c.check(*got);
    } else {
      // ASSERT ends the test here, because error() may not be asked of a result that holds an
      // event.
      ASSERT_FALSE(got) << c.json;
      if (c.error != "*") {
        EXPECT_EQ(got.error().message(), c.error) << c.json;
      }
    }
  }
}

TEST(SerializeEvent, Layout) {
  Event e;
  // A default event still writes all six elements: empty texts, zeros and an empty array rather
  // than null.
  EXPECT_EQ(serializeEvent(e), R"([0,"",0,0,[],""])");
  e.Pubkey = "ab";
  e.CreatedAt = -5;
  e.Kind = std::numeric_limits<int64_t>::max();
  // An empty tag and a tag holding one empty text must stay distinct, as [] and [""].
  e.Tags = {{"e", "x"}, {}, {""}};
  e.Content = "hi";
  // ID and Sig are set only to show that they do not appear in the output.
  e.ID = "ignored";
  e.Sig = "ignored";
  EXPECT_EQ(serializeEvent(e), R"([0,"ab",-5,9223372036854775807,[["e","x"],[],[""]],"hi"])");
}

TEST(SerializeEvent, EscapesByteByByte) {
  // The explicit length keeps the zero byte, at which a plain C string would end. The rows from
  // 0x7f on are bytes that some JSON writers escape, such as <, > and U+2028; here they must stay
  // as they are, since one differing byte changes the digest and with it the event id.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x0b\x1f", R"("\u000b\u001f")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\"\\", R"("\"\\")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"<>&", R"("<>&")"},
      {"\xc3\xa9\xf0\x9f\xab\xa1", "\"\xc3\xa9\xf0\x9f\xab\xa1\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const auto& [content, written] : cases) {
    Event e;
    e.Content = content;
    e.Tags = {{content}};
    EXPECT_EQ(serializeEvent(e), "[0,\"\",0,0,[[" + written + "]]," + written + "]") << written;
  }
}

TEST(VerifySignedEvent, AcceptsWhatTheSignerSigned) {
  Signer signer;
  Event base;
  base.CreatedAt = 1700000000;
  base.Kind = 1;
  base.Tags = {{"t", "vote"}, {}};
  base.Content = "Vote at 1700000000 in room demo";
  const Event good = signedEvent(signer, base);

  Event farPast = base;
  // The extreme times and the negative kind show that the check sets no limit on either; only the
  // signature counts.
  farPast.CreatedAt = std::numeric_limits<int64_t>::min();
  farPast.Kind = -1;
  Event farFuture = base;
  farFuture.CreatedAt = std::numeric_limits<int64_t>::max();
  farFuture.Kind = 30023;
  Event control = base;
  control.Content = "a\x01/\xc3\xa9";
  Event replaced = base;
  replaced.Content = "a\xef\xbf\xbd";  // what the reader makes of a byte 0xff
  Event noTags = base;
  noTags.Tags.clear();
  // Signed over the replacement character but sent below with the raw byte 0xff. The reader turns
  // that byte into the same three bytes, so the digests agree.
  const Event replacedSigned = signedEvent(signer, replaced);
  const Event noTagsSigned = signedEvent(signer, noTags);
  std::string noTagsJson = eventJson(noTagsSigned);
  // Nine is the length of "tags":[] with its quotes. Null leaves Tags empty, which serializes as
  // [] just as the signer saw it.
  noTagsJson.replace(noTagsJson.find(R"("tags":[])"), 9, R"("tags":null)");

  Event noId = good;
  // Neither an empty nor a false id may matter, since the digest is computed from the other
  // fields.
  noId.ID = "";
  Event wrongId = good;
  wrongId.ID = std::string(64, '0');

  const std::string accepted[] = {
      eventJson(good),
      eventJson(noId),
      eventJson(wrongId),
      eventJson(good, R"(,"foo":null)"),
      eventJson(good, R"(,"id":null)"),
      eventJson(signedEvent(signer, farPast)),
      eventJson(signedEvent(signer, farFuture)),
      eventJson(signedEvent(signer, control)),
      eventJson(replacedSigned, "", "\"a\xff\""),
      noTagsJson,
      "  " + eventJson(good) + "\n",
  };
  for (const auto& json : accepted) {
    auto got = verifySignedEvent(json, signer.pubkey());
    ASSERT_THAT(got, testutil::IsOk()) << json;
  }
  EXPECT_EQ(verifySignedEvent(eventJson(good), signer.pubkey())->Content, base.Content);
  // Without its id member at all.
  std::string json = eventJson(good);
  // 72 characters are the whole member: 5 for "id": with its quotes, 66 for the quoted 64 digits
  // and 1 for the comma.
  json.replace(json.find(R"("id":)"), 72, "");
  EXPECT_TRUE(verifySignedEvent(json, signer.pubkey())) << json;
}

TEST(VerifySignedEvent, RefusesInStepOrder) {
  Signer signer;
  Event base;
  base.Kind = 1;
  base.Content = "Link npub x to Matrix user y for room z";
  const Event good = signedEvent(signer, base);
  const std::string& key = signer.pubkey();
  std::string upperKey = key;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Changes a copy of the signed event without signing again, so Sig still belongs to the original
  // fields.
  auto with = [&](auto change) {
    Event e = good;
    change(e);
    return eventJson(e);
  };
  const std::string notOnCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // The field prime plus one, so both a key and the r half of a signature with this value are out
  // of range.
  const std::string aboveP = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30";
  // The group order itself, the smallest value that the s half may not have.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

  struct Case {
    std::string json;
    std::string expected;
    std::string error;
  };
  // The rows follow the steps of the check. For the bad keys the expected key is set to the same
  // text, otherwise the comparison would fail first. Of the 128 signature digits, 126 make 63
  // bytes and 130 make 65, one to either side of the valid length. The last rows are well formed
  // and differ from what was signed in one field or one digit, so only the final verification can
  // refuse them.
  const Case cases[] = {
      {"", key, "failed to parse signed event: unexpected end of JSON input"},
      {eventJson(good, R"(,"foo":"x")"), key,
       R"(failed to parse signed event: unknown member "foo")"},
      {eventJson(good, R"(,"foo":{"a":1})"), key,
       R"(failed to parse signed event: unknown member "foo")"},
      {with([](Event& e) { e.Pubkey = ""; }), key, "event pubkey  does not match expected " + key},
      {"null", key, "event pubkey  does not match expected " + key},
      {with([&](Event& e) { e.Pubkey = upperKey; }), key,
       "event pubkey " + upperKey + " does not match expected " + key},
      {eventJson(good), upperKey, "event pubkey " + key + " does not match expected " + upperKey},
      {with([&](Event& e) { e.Pubkey = notOnCurve; }), notOnCurve,
       "signature verification error: event has invalid pubkey '" + notOnCurve +
           "': no curve point has this x coordinate"},
      {with([&](Event& e) { e.Pubkey = aboveP; }), aboveP,
       "signature verification error: event has invalid pubkey '" + aboveP +
           "': x coordinate is not below the field prime"},
      {with([&](Event& e) {
         // Key and signature are both bad; the message must name the key, which is parsed first.
         e.Pubkey = notOnCurve;
         e.Sig = "abc";
       }),
       notOnCurve,
       "signature verification error: event has invalid pubkey '" + notOnCurve +
           "': no curve point has this x coordinate"},
      {with([](Event& e) { e.Pubkey = "zz"; }), "zz",
       "signature verification error: event has invalid pubkey 'zz': invalid byte: U+007A 'z'"},
      {with([](Event& e) { e.Sig = "abc"; }), key,
       "signature verification error: signature 'abc' is invalid hex: odd length hex string"},
      {with([](Event& e) {
         // The changed content would also break the signature, but the hex error has to win
         // because decoding comes earlier.
         e.Sig = "abc";
         e.Content = "changed";
       }),
       key, "signature verification error: signature 'abc' is invalid hex: odd length hex string"},
      {with([](Event& e) { e.Sig = "0g"; }), key,
       "signature verification error: signature '0g' is invalid hex: invalid byte: U+0067 'g'"},
      {with([](Event& e) { e.Sig = ""; }), key,
       "signature verification error: failed to parse signature: signature is too short (0 bytes, "
       "need 64)"},
      {with([](Event& e) { e.Sig.resize(126); }), key,
       "signature verification error: failed to parse signature: signature is too short (63 bytes, "
       "need 64)"},
      {with([](Event& e) { e.Sig += "00"; }), key,
       "signature verification error: failed to parse signature: signature is too long (65 bytes, "
       "need 64)"},
      {with([&](Event& e) { e.Sig = e.Sig.substr(0, 64) + order; }), key,
       "signature verification error: failed to parse signature: s is not below the group order"},
      {with([&](Event& e) { e.Sig = aboveP + e.Sig.substr(64); }), key,
       "signature verification error: failed to parse signature: r is not below the field prime"},
      {with([](Event& e) { e.Content += "!"; }), key, "invalid signature"},
      {with([](Event& e) { e.Kind = 2; }), key, "invalid signature"},
      {with([](Event& e) { e.CreatedAt = 1; }), key, "invalid signature"},
      {with([](Event& e) { e.Tags = {{}}; }), key, "invalid signature"},
      {with([](Event& e) { e.Sig[127] = e.Sig[127] == '0' ? '1' : '0'; }), key,
       "invalid signature"},
  };
  for (const auto& c : cases) {
    auto got = verifySignedEvent(c.json, c.expected);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace nostr

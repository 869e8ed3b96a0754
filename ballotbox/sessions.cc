// Matrix session rows in the vote database.
#include "ballotbox/sessions.h"

#include "ballotbox/identity_rows.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "common/ascii.h"

namespace ballotbox {
namespace {

constexpr int kTokenBytes = 32;

// RFC 4648 section 5: the URL- and filename-safe alphabet, padded with "=".
// OpenSSL writes the standard alphabet, which differs only in "+" and "/".
std::string base64Url(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string openSSLReason() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// SHA-256 as OpenSSL's default provider gives it, looked up once: the
// implicit lookup that EVP_sha256() leads to costs more than hashing a token.
// Null when OpenSSL has no SHA-256.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The calling thread's digest context, kept between hashes so that each hash
// reuses its state instead of allocating one. Null when it cannot be made.
EVP_MD_CTX* digestContext() {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Result<std::string> generateSessionToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), kTokenBytes) != 1)
    return fail("failed to read random bytes: " + openSSLReason());
  return base64Url(bytes.data(), bytes.size());
}

Result<std::string> hashSessionToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = digestContext();
  if (ctx == nullptr || sha256() == nullptr || EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
    return fail("failed to hash session token: " + openSSLReason());
  }
  return ascii::encodeHex(std::span<const uint8_t>(digest.data(), length));
}

void storeSession(VoteStore& db, std::string_view token, std::string userID,
                  std::string displayName, int64_t now,
                  std::move_only_function<void(Status)> done) {
  auto digest = hashSessionToken(token);
  if (!digest) return done(std::unexpected(digest.error()));
  storeSessionRow(db, std::move(*digest), std::move(userID), std::move(displayName), now,
                  now + kSessionSeconds, std::move(done));
}

void findSession(VoteStore& db, std::string_view token, int64_t now,
                 std::move_only_function<void(Result<std::optional<std::string>>)> done) {
  auto digest = hashSessionToken(token);
  if (!digest) return done(std::unexpected(digest.error()));
  findSessionRow(db, std::move(*digest), now, std::move(done));
}

std::optional<std::string> sessionMemberRefusal(const MemberMirror& members,
                                                std::string_view userID,
                                                std::string_view displayName,
                                                std::string_view action) {
  const MemberTable::Standing standing = members.standing(userID, displayName);
  if (!standing.DisplayName) return "You are no longer a member of this room";
  if (*standing.DisplayName != displayName) {
    return fmt::format("Your display name in this room is no longer {}: sign in with Matrix again",
                       displayName);
  }
  if (standing.Namesakes > 1) {
    return fmt::format(
        "Another member of this room has the display name {}: change yours in the room to {}",
        displayName, action);
  }
  return std::nullopt;
}

}  // namespace ballotbox

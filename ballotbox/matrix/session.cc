// Session tokens, session rows, the session check and the session vote.
#include "ballotbox/matrix/session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"

namespace matrix {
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

// The request bodies of both endpoints, decoded into whichever fields the
// endpoint has; fails on a body that is not one valid object, null included.
Status decodeRequest(const web::Request& req, std::initializer_list<json::Field> fields) {
  return json::decodeBody(req.body(), json::NullBody::Invalid, fields);
}

// The session query on one connection, with the token's digest.
Result<std::optional<std::string>> sessionQuery(sql::Connection& conn, const std::string& digest,
                                                int64_t now) {
  auto stmt =
      conn.cached("SELECT display_name FROM matrix_sessions WHERE token = ? AND expires_at > ?");
  if (!stmt) return std::unexpected(stmt.error());
  // The digest outlives the statement, which goes at the end of this call.
  if (auto bound = stmt->bindAll(sql::Borrowed{digest}, now); !bound)
    return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto name = stmt->text(0);
  if (!name) return std::unexpected(name.error());
  return std::optional<std::string>(std::move(*name));
}

// The session check's answer to the query's result.
web::Response verifyAnswer(const Result<std::optional<std::string>>& session) {
  if (!session) return web::plainError(500, "Database error");
  if (!*session) return web::plainError(401, "Invalid or expired session");
  json::Writer out;
  out.beginObject();
  out.key("display_name");
  out.string(**session);
  out.endObject();
  return web::jsonResponse(out.take() + "\n");
}

// A session check waiting for the work queued on its I/O thread to run.
struct PendingCheck {
  const ballotbox::Room* room;
  std::string digest;
  web::Reply reply;
};

// The checks that this I/O thread read since its queued work last ran.
thread_local std::vector<PendingCheck> pendingChecks;

// Runs the checks of one room on one read connection and answers them. Checks
// that arrived together run in one read transaction, so the file's lock is
// taken once for all of them; each runs after its request was read, as it
// would alone. When that cannot be done without waiting, each check waits in
// the room's queue instead.
void runChecks(std::span<PendingCheck> checks) {
  const ballotbox::Room& room = *checks.front().room;
  std::vector<Result<std::optional<std::string>>> found;
  found.reserve(checks.size());
  auto ran = room.DB->tryRead([&](sql::Connection& conn) {
    found.clear();
    const bool together = checks.size() > 1 && conn.run("BEGIN").has_value();
    for (const PendingCheck& check : checks)
      found.push_back(sessionQuery(conn, check.digest, room.Now()));
    if (together && !conn.run("COMMIT")) (void)conn.run("ROLLBACK");
    return true;
  });
  if (ran) {
    for (size_t i = 0; i < checks.size(); ++i) checks[i].reply(verifyAnswer(found[i]));
    return;
  }
  for (PendingCheck& check : checks) {
    room.DB->readQueued(
        [&room, digest = std::move(check.digest)](sql::Connection& conn) {
          return sessionQuery(conn, digest, room.Now());
        },
        [reply = std::move(check.reply)](const Result<std::optional<std::string>>& result) mutable {
          reply(verifyAnswer(result));
        });
  }
}

// Runs the checks pending on this thread, room by room, each room's in the
// order they arrived.
void runPendingChecks() {
  std::vector<PendingCheck> checks;
  checks.swap(pendingChecks);
  std::stable_sort(checks.begin(), checks.end(), [](const PendingCheck& a, const PendingCheck& b) {
    return std::less<>()(a.room, b.room);
  });
  for (size_t begin = 0; begin < checks.size();) {
    size_t end = begin + 1;
    while (end < checks.size() && checks[end].room == checks[begin].room) ++end;
    runChecks(std::span(checks).subspan(begin, end - begin));
    begin = end;
  }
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Status storeSession(ballotbox::VoteStore& db, std::string_view token, const std::string& userID,
                    const std::string& displayName, int64_t now) {
  auto digest = hashSessionToken(token);
  if (!digest) return std::unexpected(digest.error());
  return db.write([&](sql::Connection& conn) {
    return conn.run(
        "INSERT INTO matrix_sessions (token, user_id, display_name, created_at, expires_at) VALUES "
        "(?, ?, ?, ?, ?)",
        *digest, userID, displayName, now, now + kSessionSeconds);
  });
}

Result<std::optional<std::string>> findSession(ballotbox::VoteStore& db, std::string_view token,
                                               int64_t now) {
  auto digest = hashSessionToken(token);
  if (!digest) return std::unexpected(digest.error());
  return db.read([&](sql::Connection& conn) { return sessionQuery(conn, *digest, now); });
}

void matrixVerify(const ballotbox::Room& room, const web::Request& req, web::Reply reply) {
  if (req.bodyError) return reply(web::plainError(400, "Failed to read request"));
  std::string sessionToken;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken)})) {
    return reply(web::plainError(400, "Invalid request format"));
  }
  if (sessionToken.empty()) return reply(web::plainError(400, "session_token is required"));
  auto digest = hashSessionToken(sessionToken);
  if (!digest) return reply(web::plainError(500, "Database error"));
  // Checked once the requests read with this one have been read too.
  const bool first = pendingChecks.empty();
  pendingChecks.push_back({&room, std::move(*digest), std::move(reply)});
  if (first) web::afterQueuedWork(runPendingChecks);
}

web::Response matrixVote(const ballotbox::Room& room, const web::Request& req) {
  if (req.bodyError) return web::plainError(400, "Failed to read request");
  std::string sessionToken;
  ballotbox::Vote vote;
  if (!decodeRequest(req, {json::textField("session_token", sessionToken),
                           json::textField("selected_submission", vote.SelectedSubmission),
                           json::textField("submitter", vote.Submitter),
                           json::intField("submission_time", vote.SubmissionTime)})) {
    return web::plainError(400, "Invalid request format");
  }
  if (sessionToken.empty()) return web::plainError(400, "session_token is required");
  if (vote.SelectedSubmission.empty())
    return web::plainError(400, "Selected submission is required");
  auto session = findSession(*room.DB, sessionToken, room.Now());
  if (!session) return web::plainError(500, "Database error");
  if (!*session) return web::plainError(401, "Invalid or expired session");
  vote.VoterDisplayName = std::move(**session);
  vote.VoteTimestamp = room.Now();
  if (auto saved = ballotbox::saveVote(*room.DB, vote); !saved) {
    logging::logf("Error saving matrix vote: {}", saved.error().message());
    return web::plainError(500, "Failed to save vote");
  }
  logging::logf("Matrix vote accepted: {} voted for '{}'", vote.VoterDisplayName,
                vote.SelectedSubmission);
  return web::textResponse(200, "text/plain; charset=utf-8", "Vote recorded successfully");
}

}  // namespace matrix

// The feed documents' reader: any body reads as a subs or users document or
// fails with a reason; what reads encodes to a document that reads back to
// the same records. The members, put into the table the feed server serves
// from, give the same document as their map.
#include <cstdint>
#include <utility>

#include "feed/documents.h"
#include "fuzz/check.h"
#include "roomfeed/user_table.h"

namespace {

bool sameSubmissions(const feed::SubmissionList& a, const feed::SubmissionList& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const feed::Submission &x = (*a)[i], &y = (*b)[i];
    if (x.Submitter != y.Submitter || x.SubmissionTime != y.SubmissionTime ||
        x.Submission != y.Submission)
      return false;
  }
  return true;
}

bool sameUsers(const feed::UserData& a, const feed::UserData& b) {
  if (a.MostRecentPost != b.MostRecentPost) return false;
  const bool aEmpty = !a.Users || a.Users->empty(), bEmpty = !b.Users || b.Users->empty();
  if (aEmpty || bEmpty) return aEmpty && bEmpty;  // null is written as {}
  if (a.Users->size() != b.Users->size()) return false;
  for (size_t i = 0; i < a.Users->size(); ++i) {
    const auto& [k1, u1] = (*a.Users)[i];
    const auto& [k2, u2] = (*b.Users)[i];
    if (k1 != k2 || u1.UserName != u2.UserName || u1.DisplayName != u2.DisplayName ||
        u1.LastActive != u2.LastActive || u1.NumberOfPosts != u2.NumberOfPosts ||
        u1.LastSeen != u2.LastSeen)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  if (auto subs = feed::decodeSubs(body)) {
    const std::string again = feed::encodeSubs(subs->get());
    auto back = feed::decodeSubs(again);
    FUZZ_CHECK(back && sameSubmissions(*subs, *back));
    FUZZ_CHECK(feed::encodeSubs(back->get()) == again);
  }
  if (auto users = feed::decodeUsers(body)) {
    const std::string again = feed::encodeUsers(users->Users.get(), users->MostRecentPost);
    auto back = feed::decodeUsers(again);
    FUZZ_CHECK(back && sameUsers(*users, *back));
    FUZZ_CHECK(feed::encodeUsers(back->Users.get(), back->MostRecentPost) == again);
    // The table keys every member by its UserName, as the feed server's reads
    // do; members read back under another key are given that key here.
    roomfeed::UserTable table;
    feed::UserMap keyed;
    if (users->Users) {
      for (const auto& [key, u] : *users->Users) {
        table.add({key, u.DisplayName, u.LastActive, u.NumberOfPosts, u.LastSeen});
        feed::User same = u;
        same.UserName = key;
        keyed.emplace_back(key, std::move(same));
      }
    }
    table.sortByUserName();
    FUZZ_CHECK(roomfeed::encodeUsers(table, users->MostRecentPost) ==
               feed::encodeUsers(&keyed, users->MostRecentPost));
  }
  return 0;
}

// The packed member table of the member mirror.
#include "ballotbox/member_table.h"

#include <utility>

#include "common/last_wins_sort.h"

namespace ballotbox {

// Does not call sortByKey(), so the entries stay in the order the map yields them.
MemberTable::MemberTable(const feed::UserMap& map) {
  for (const auto& [k, u] : map)
    add(k, {u.UserName, u.DisplayName, u.LastActive, u.NumberOfPosts, u.LastSeen});
}

// Both blocks go together, because every Offset in entries_ counts into texts_.
void MemberTable::restart() {
  texts_ = {};
  entries_ = {};
}

void MemberTable::add(std::string_view k, const feed::UserView& m) {
  const bool same = m.UserName == k;
  // The record goes in before the texts, so texts_.size() is still the offset where this key will
  // start. With a 4-byte key, the same user_name and the display name "Ann", the record holds
  // lengths 4, kUserNameIsKey and 3, and 7 bytes are appended.
  entries_.push_back({texts_.size(), static_cast<uint32_t>(k.size()),
                      same ? kUserNameIsKey : static_cast<uint32_t>(m.UserName.size()),
                      static_cast<uint32_t>(m.DisplayName.size())});
  texts_.append(k.data(), k.size());
  if (!same) texts_.append(m.UserName.data(), m.UserName.size());
  texts_.append(m.DisplayName.data(), m.DisplayName.size());
}

std::string_view MemberTable::userName(const Entry& e) const {
  if (e.UserNameBytes == kUserNameIsKey) return key(e);
  return {texts_.data() + e.Offset + e.KeyBytes, e.UserNameBytes};
}

std::string_view MemberTable::displayName(const Entry& e) const {
  // The marker is UINT32_MAX, not a length, so it must count as 0 bytes here.
  const size_t before = e.KeyBytes + (e.UserNameBytes == kUserNameIsKey ? 0 : e.UserNameBytes);
  return {texts_.data() + e.Offset + before, e.DisplayNameBytes};
}

size_t MemberTable::textBytes(const Entry& e) {
  return e.KeyBytes + (e.UserNameBytes == kUserNameIsKey ? 0 : e.UserNameBytes) +
         e.DisplayNameBytes;
}

void MemberTable::sortByKey() {
  // The sort reads keys through texts_, so the old block has to stay in place until the entries
  // are ordered.
  sorting::sortByKeyLastWins(entries_, [this](const Entry& e) { return key(e); });
  // The texts of the members kept are copied into a new block in key order,
  // the order the look-ups walk them in, and superseded members' texts are
  // dropped.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) kept += textBytes(entries_[i]);
  memory::GrowingArray<char> texts;
  texts.reserve(kept);
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    const size_t at = texts.size();
    texts.append(texts_.data() + e.Offset, textBytes(e));
    // Overwritten only after the copy above has used the old offset.
    e.Offset = at;
  }
  texts_ = std::move(texts);
}

bool MemberTable::hasDisplayName(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (displayName(entries_[i]) == name) return true;
  }
  return false;
}

std::optional<std::string> MemberTable::displayNameOf(std::string_view userID) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Returns a copy, so the result does not depend on texts_ staying unchanged.
    if (userName(entries_[i]) == userID) return std::string(displayName(entries_[i]));
  }
  return std::nullopt;
}

MemberTable::Standing MemberTable::standing(std::string_view userID, std::string_view name) const {
  Standing found;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view shown = displayName(entries_[i]);
    if (shown == name) ++found.Namesakes;
    // The first match wins, but the loop runs on, since Namesakes needs the whole table.
    if (!found.DisplayName && userName(entries_[i]) == userID)
      found.DisplayName = std::string(shown);
  }
  return found;
}

}  // namespace ballotbox

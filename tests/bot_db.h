// End-to-end test support: the room bot's two databases, written as the bot
// writes them.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/sqlite.h"

namespace e2e {

// Runs a script of statements separated by ";" on the database at `file`.
inline void botWrite(const std::filesystem::path& file, const std::string& script) {
  sql::Connection db(file.string());
  size_t start = 0;
  while (start < script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    std::string one = script.substr(start, end - start);
    if (one.find_first_not_of(" \n") != std::string::npos) {
      auto st = db.exec(one);
      ASSERT_TRUE(st) << one << ": " << st.error().message();
    }
    start = end + 1;
  }
}

inline constexpr const char* kSuggestionsSchema =
    "CREATE TABLE suggestions (id INTEGER PRIMARY KEY, user TEXT, timestamp INTEGER, message TEXT, "
    "is_posted INTEGER);";
inline constexpr const char* kUsersSchema =
    "CREATE TABLE users (user_id TEXT PRIMARY KEY, display_name TEXT, last_seen INTEGER, num_posts "
    "INTEGER, "
    "last_active INTEGER);"
    "CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, most_recent_post INTEGER, timestamp INTEGER);";

}  // namespace e2e

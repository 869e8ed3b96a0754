// A hash for unordered containers keyed by std::string that also finds a key
// given as a std::string_view or a C string, without a string made of it
// (with std::equal_to<> as the key's comparison).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

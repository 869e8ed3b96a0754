// Room names made safe for URLs and file names: slugs and safe database ids.
#pragma once

#include <string>
#include <string_view>

namespace roomconfig {

// Makes a URL slug from a room id. Each character is lower-cased with the
// simple Unicode mapping (so U+212A KELVIN SIGN becomes "k"); a-z and 0-9 are
// kept, and every run of other characters (non-ASCII letters, spaces,
// punctuation, "_", bytes that are not valid UTF-8) becomes one "-". Leading
// and trailing "-" are removed. The result may be empty ("!!!" gives "").
std::string slugify(std::string_view text);

// The bare database file name "<prefix>_<safe id>.db". The safe id is the room
// id with each character outside A-Z, a-z, 0-9, "_" and "-" replaced by one
// "_": a multi-byte UTF-8 character counts once, a byte that is not part of
// valid UTF-8 counts as one character of its own. Letter case is kept.
std::string safeDBName(std::string_view roomID, std::string_view prefix);

// Reports whether a slug can stand as one path segment that every client and
// the router take as it is: not empty, only ASCII letters, digits, "-", "_",
// "." and "~", and neither "." nor "..".
bool isPlainSlug(std::string_view slug);

}  // namespace roomconfig

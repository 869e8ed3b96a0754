// Reading JSON into records: the lenient decoding of objects and request
// bodies, with case-insensitive key matching.
#include "common/json_read.h"

#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/ascii.h"
#include "common/json_write.h"

namespace json {
namespace {

// A character's key for case-insensitive comparison: its simple case folding,
// or, for a byte that is not valid UTF-8, a value no character has.
int32_t foldKey(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const Rune r = decodeRune(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  i += static_cast<size_t>(r.length);
  // `p` still points at the start of the character, because only `i` has moved. An invalid byte
  // gets a negative key, 0xFF for example giving -256, so it equals the same invalid byte and no
  // real character.
  if (!r.valid) return -1 - static_cast<int32_t>(*p);
  return static_cast<int32_t>(u_foldCase(static_cast<UChar32>(r.code), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // Two ASCII bytes are compared without decoding. A mixed pair must go through foldKey: "k" is
    // one byte and U+212A three, yet both fold to "k", which is why `i` and `j` advance
    // separately.
    if (ca < 0x80 && cb < 0x80) {
      if (ascii::lower(a[i]) != ascii::lower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    if (foldKey(a, i) != foldKey(b, j)) return false;
  }
  // Both names must be used up: "id" against "idx" leaves the loop with `j` at 2 of 3 and is no
  // match.
  return i == a.size() && j == b.size();
}

Error typeError(const Value& v, std::string_view field, std::string_view type) {
  return typeError(v.kind, field, type);
}

Error typeError(Kind kind, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(kind),
                           field, type));
}

Status decodeObject(const Value& v, std::initializer_list<Field> fields) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Object) {
    return fail(fmt::format("json: cannot unmarshal {} into an object", kindName(v.kind)));
  }
  for (const Member& m : v.members) {
    const Field* field = nullptr;
    // Exact names are tried over the whole list first. With fields "a" and "A" in that order, a
    // member "A" reaches the second, which a single folding pass would give to the first.
    for (const Field& f : fields) {
      if (f.name == m.name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.name, m.name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    if (m.value.isNull() && !field->takesNull) continue;
    // The first error ends the walk, and members stored before it keep their new values in the
    // record.
    RETURN_IF_ERROR(field->assign(m.value));
  }
  return {};
}

Status decodeBody(std::string_view body, NullBody null, std::initializer_list<Field> fields) {
  ASSIGN_OR_RETURN(auto value, parse(body, Trailing::Reject));
  // This has to come before decodeObject, which accepts null as success.
  if (value.isNull() && null == NullBody::Invalid) {
    return fail("json: cannot unmarshal null into an object");
  }
  return decodeObject(value, fields);
}

Field textField(std::string_view name, std::string& out) {
  // The lambda holds a view of `name` and a reference to `out`, so the characters of the name must
  // also live until decoding is done.
  return Field{name, [name, &out](const Value& v) -> Status {
                 if (v.kind != Kind::String) return std::unexpected(typeError(v, name, "string"));
                 out = v.string;
                 return {};
               }};
}

Field intField(std::string_view name, int64_t& out) {
  return Field{
      name, [name, &out](const Value& v) -> Status {
        if (v.kind != Kind::Number) return std::unexpected(typeError(v, name, "int64"));
        auto n = toInt64(v);
        // `out` is written only after the conversion succeeds, so a failing number leaves it
        // unchanged.
        if (!n) {
          return fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64",
                                  v.number, name));
        }
        out = *n;
        return {};
      }};
}

Field rawField(std::string_view name, std::string& out) {
  return Field{name,
               [&out](const Value& v) -> Status {
                 // A null value that carries no source text would otherwise be stored as an empty
                 // string.
                 if (v.raw.empty() && v.isNull()) {
                   out = "null";
                 } else {
                   out.assign(v.raw);
                 }
                 return {};
               },
               /*takesNull=*/true};
}

}  // namespace json

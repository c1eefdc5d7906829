// JSON documents in the tests, held by the library's own owners, so that a
// document is parsed and released one way everywhere.
#pragma once

#include "owners.h"

#include <string>
#include <string_view>

namespace vt {

// A strict parse of text (the reader without flags, as the library parses);
// false when the text does not parse.
class Json {
public:
    explicit Json(std::string_view text) : doc_(vs::parse(text.data(), text.size())) {}
    explicit operator bool() const { return doc_ != nullptr; }
    yyjson_val *root() const { return yyjson_doc_get_root(doc_.get()); }

private:
    vs::Doc doc_;
};

// The same parse as an owner of its own, for a document passed along.
inline vs::Doc parse_json(std::string_view text) { return vs::parse(text.data(), text.size()); }

// The string member key of obj, whole (embedded NULs too); empty when obj is
// no object or the member is no string.
inline std::string str_member(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

// A new, empty mutable document.
class MutJson {
public:
    yyjson_mut_doc *get() const { return doc_.get(); }

private:
    vs::MutDoc doc_{yyjson_mut_doc_new(nullptr)};
};

}  // namespace vt

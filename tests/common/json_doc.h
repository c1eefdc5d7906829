// JSON documents in the tests, held by the library's own owners, so that a
// document is parsed and released one way everywhere.
#pragma once

#include "owners.h"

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

// A new, empty mutable document.
class MutJson {
public:
    yyjson_mut_doc *get() const { return doc_.get(); }

private:
    vs::MutDoc doc_{yyjson_mut_doc_new(nullptr)};
};

}  // namespace vt

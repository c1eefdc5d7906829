// What the fuzz targets share: one storage root per target under $TMPDIR (or /tmp), made
// once and removed at exit; file and JSON helpers; and FZ_CHECK, which stops
// the run (with a trap, so that libFuzzer keeps the input) when an
// invariant breaks.
#pragma once

#include "vault_storage.h"
#include "../common/files.h"
#include "../common/json_doc.h"
#include "../common/uuid_shape.h"

#include <yyjson.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fz {

using vt::is_uuid;

namespace fs = std::filesystem;

[[noreturn]] inline void broken(const char *what, const char *file, int line) {
    std::fprintf(stderr, "broken invariant at %s:%d: %s\n  last error: %s\n", file, line, what,
                 vault_storage_last_error());
    __builtin_trap();
}

#define FZ_CHECK(cond)                                        \
    do {                                                      \
        if (!(cond)) ::fz::broken(#cond, __FILE__, __LINE__); \
    } while (0)

inline std::string last_error() { return vault_storage_last_error(); }

// The started storage root of this process, made on first use.
inline const fs::path &store_root(const char *target) {
    static fs::path root = [target] {
        std::string tmpl = (fs::temp_directory_path() / (std::string("vault-fuzz-") + target + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        static fs::path base = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(base, ec);
        });
        fs::path r = base / "store";
        if (vault_storage_init(r.c_str()) != 0) std::abort();
        return r;
    }();
    return root;
}

// Registers a user and returns its id (aborts when registration fails).
inline std::string make_user(const char *email) {
    char id[VAULT_ID_BUFFER_SIZE] = "";
    if (vault_user_create(email, "hash", 600000, "key", id) != 0) std::abort();
    return id;
}

inline void put(const fs::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::string> get(const fs::path &p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using vt::names;

// Empties a directory, creating it when missing.
inline void clear_dir(const fs::path &dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directory(dir, ec);
}

// The input cut into at most max_parts pieces at each separator byte; the
// last piece keeps the rest.
inline std::vector<std::string> split(const uint8_t *data, size_t size, char sep, size_t max_parts) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == sep && parts.size() < max_parts)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

// ---- JSON ----------------------------------------------------------------------

using vt::Json;
using vt::MutJson;


// Minified text of a value or a mutable document; nothing when unwritable.
inline std::optional<std::string> write(yyjson_val *v) {
    size_t len = 0;
    char *p = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    if (!p) return std::nullopt;
    std::string s(p, len);
    std::free(p);
    return s;
}
inline std::optional<std::string> write(yyjson_mut_doc *d) {
    size_t len = 0;
    char *p = yyjson_mut_write_opts(d, 0, nullptr, &len, nullptr);
    if (!p) return std::nullopt;
    std::string s(p, len);
    std::free(p);
    return s;
}

// A string member's text up to its first NUL, or nothing when the first
// member of that key is missing or not a string.
inline std::optional<std::string> str_member(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_is_obj(obj) ? yyjson_obj_get(obj, key) : nullptr;
    if (!yyjson_is_str(v)) return std::nullopt;
    return std::string(yyjson_get_str(v));
}

// ---- Identifiers and text ----------------------------------------------------------

inline bool is_safe_id(const std::string &s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}


// The id a save takes from a document: its first "id" string when that is a
// safe identifier, cut to 36 characters; nothing means a fresh UUID.
inline std::optional<std::string> chosen_id(yyjson_val *root) {
    auto s = str_member(root, "id");
    if (!s || !is_safe_id(*s)) return std::nullopt;
    return s->substr(0, 36);
}

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
inline bool valid_utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// ---- Profiles ----------------------------------------------------------------------

// The profile registration writes (and the account edits keep in shape),
// built and escaped by the JSON library's own writer rather than by the code
// under test. The letter case of the hex digits in \u00XX escapes is the
// writer's choice, so both sides are compared with those digits in lower
// case (fold_hex_escapes).
inline std::string profile_text(const std::string &email, const std::string &hash, uint32_t kdf, const std::string &key,
                         const std::string &id, const std::string &created) {
    MutJson d;
    yyjson_mut_val *o = yyjson_mut_obj(d.get());
    yyjson_mut_doc_set_root(d.get(), o);
    auto text = [&](const char *k, const std::string &v) {
        yyjson_mut_obj_add(o, yyjson_mut_str(d.get(), k), yyjson_mut_strncpy(d.get(), v.data(), v.size()));
    };
    text("email", email);
    text("masterPasswordHash", hash);
    text("kdfAlgorithm", "PBKDF2_SHA256");
    yyjson_mut_obj_add_uint(d.get(), o, "kdfIterations", kdf);
    text("protectedKey", key);
    text("securityStamp", id);
    text("name", "Vault User");
    yyjson_mut_obj_add_false(d.get(), o, "twoFactorEnabled");
    yyjson_mut_obj_add_val(d.get(), o, "keys", yyjson_mut_obj(d.get()));
    yyjson_mut_obj_add_val(d.get(), o, "folders", yyjson_mut_arr(d.get()));
    text("createdAt", created);
    text("object", "profile");
    size_t len = 0;
    char *p = yyjson_mut_write_opts(d.get(), YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr, &len, nullptr);
    if (!p) std::abort();
    std::string out(p, len);
    std::free(p);
    return out;
}

inline std::string fold_hex_escapes(std::string s) {
    for (size_t at = s.find("\\u00"); at != std::string::npos; at = s.find("\\u00", at + 1))
        for (size_t k = at + 4; k < at + 6 && k < s.size(); ++k) s[k] = char(std::tolower(static_cast<unsigned char>(s[k])));
    return s;
}

}  // namespace fz

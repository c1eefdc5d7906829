// The rules of the vault's files that its units share: which entries of
// users/ and of a cipher directory are data, which profile the lookup
// counts and its login fields, whether a user is there, what a profile may
// hold, and the hand-over of a built text. Below every other vault unit.
#include "vault/vault.h"

#include <cstring>
#include <sys/stat.h>

namespace vs {

bool profile_login(const Doc &doc, ProfileLogin &out) {
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!doc || !yyjson_is_obj(root) || yyjson_obj_size(root) == 0) return false;
    yyjson_val *e = yyjson_obj_get(root, "email");
    if (!yyjson_is_str(e)) return false;
    out.email = yyjson_get_str(e);
    yyjson_val *kdf = yyjson_obj_get(root, "kdfIterations");
    if (yyjson_is_sint(kdf))
        out.kdf = static_cast<uint32_t>(yyjson_get_sint(kdf));
    else if (yyjson_is_uint(kdf))
        out.kdf = static_cast<uint32_t>(yyjson_get_uint(kdf));
    yyjson_val *h = yyjson_obj_get(root, "masterPasswordHash");
    yyjson_val *k = yyjson_obj_get(root, "protectedKey");
    out.hash = yyjson_is_str(h) ? yyjson_get_str(h) : nullptr;
    out.key = yyjson_is_str(k) ? yyjson_get_str(k) : nullptr;
    return true;
}

bool user_entry(std::string_view n) {
    return !n.empty() && n[0] != '.' && n.find(names::kTempMark) == std::string_view::npos &&
           n.size() <= kIdMaxLen;
}

bool cipher_entry(const char *n) {
    std::size_t len = std::strlen(n);
    return n[0] != '.' && len >= 6 && std::strcmp(n + len - 5, VS_JSON_SUFFIX) == 0 &&
           !std::strstr(n, VS_TEMP_MARK);
}

bool profile_texts_valid(const char *op, std::initializer_list<const char *> texts) {
    for (const char *t : texts) {
        if (t && !utf8_valid(t)) {
            fail(VAULT_E_INVALID, 0, "%s: invalid utf-8", op);
            return false;
        }
    }
    return true;
}

// Whether the user directory is there. Tested before its lock is taken, as
// the lock lives in it.
bool user_present(const std::string &dir) {
    struct stat sb;
    return stat_path(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Hands a built text to the caller of an _alloc function.
int32_t hand_out(const std::string &text, char **out, size_t *out_len) {
    char *p = dup_text(text.data(), text.size());
    if (!p) throw std::bad_alloc();
    *out = p;
    *out_len = text.size();
    return 0;
}

}  // namespace vs

// vault_user_create with arbitrary e-mail, hash and key bytes, then the
// lookup, the profile read and the sync. Input: four bytes of iteration
// count, then e-mail, hash and key separated by 0xFF bytes (each seen up to
// its first NUL; a missing hash or key is passed as a null pointer). A
// profile made from valid UTF-8 must always parse, hold exactly what was
// given, and be found by its e-mail; any other text is refused, and a refused
// registration leaves nothing behind.
#include "fuzz_support.h"

#include <strings.h>

using namespace fz;

namespace {

constexpr char kFixed[] = "Fixed@Example.com";  // registered once, before any input

bool needs_escape(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') return true;
    return false;
}

std::string swap_case(std::string s) {
    for (char &c : s) {
        if (std::islower(static_cast<unsigned char>(c))) c = char(std::toupper(static_cast<unsigned char>(c)));
        else if (std::isupper(static_cast<unsigned char>(c))) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The user directories other than the fixed user's.
std::vector<std::string> new_users(const fs::path &users, const std::string &fixed) {
    std::vector<std::string> out;
    for (const std::string &n : names(users))
        if (n != fixed && n[0] != '.') out.push_back(n);
    return out;
}

// Hidden directories a registration builds in: none may outlive it.
bool staging_left(const fs::path &users) {
    for (const std::string &n : names(users))
        if (n[0] == '.' && n.find(".tmp.") != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = store_root("user_create");
    static const std::string fixed = make_user(kFixed);
    static const fs::path users = root / "users";

    uint32_t kdf = 0;
    if (size >= 4) {
        std::memcpy(&kdf, data, 4);
        data += 4;
        size -= 4;
    }
    const auto parts = split(data, size, '\xff', 3);
    const std::string email(parts[0].c_str());
    const std::optional<std::string> hash = parts.size() > 1 ? std::optional(std::string(parts[1].c_str())) : std::nullopt;
    const std::optional<std::string> key = parts.size() > 2 ? std::optional(std::string(parts[2].c_str())) : std::nullopt;

    char id[VAULT_ID_BUFFER_SIZE];
    std::memset(id, '#', sizeof id);
    vs_error("%s", "before");
    const int rc = vault_user_create(email.c_str(), hash ? hash->c_str() : nullptr, kdf,
                                     key ? key->c_str() : nullptr, id);
    const std::string h = hash.value_or(""), k = key.value_or("");
    // The length of the profile the registration would write; the stamp and
    // the id have fixed lengths.
    const size_t length =
        profile_text(email, h, kdf, k, std::string(36, '0'), std::string(20, '0')).size();

    const bool utf8 = valid_utf8(email) && valid_utf8(h) && valid_utf8(k);
    if (!email.empty() && !utf8) {
        // Refused before anything is looked at or made.
        FZ_CHECK(rc == -1 && last_error() == "create: invalid utf-8");
        FZ_CHECK(id[0] == '#');
        FZ_CHECK(new_users(users, fixed).empty() && !staging_left(users));
        return 0;
    }
    if (email.empty() || strcasecmp(email.c_str(), kFixed) == 0) {
        FZ_CHECK(rc == (email.empty() ? -1 : 1));
        FZ_CHECK(last_error() == (email.empty() ? "create: empty email" : "create: email already registered"));
        FZ_CHECK(id[0] == '#');
        FZ_CHECK(new_users(users, fixed).empty());
        return 0;
    }
    const auto made = new_users(users, fixed);
    if (length > 8191) {
        // Refused, and what the registration made is gone again.
        FZ_CHECK(rc == -1 && last_error() == "create: profile too large");
        FZ_CHECK(id[0] == '#');
        FZ_CHECK(made.empty() && !staging_left(users));
        FZ_CHECK(vault_user_exists(email.c_str()) == 0);
        return 0;
    }
    FZ_CHECK(made.size() == 1);
    const fs::path dir = users / made[0];
    FZ_CHECK(rc == 0);
    const std::string uid(id, strnlen(id, sizeof id));
    FZ_CHECK(is_uuid(uid) && uid == made[0]);
    FZ_CHECK(names(dir) == (std::set<std::string>{".lock", "ciphers", "trash", "profile.json", "folders.json"}));
    FZ_CHECK(get(dir / "folders.json") == std::string("[]"));
    FZ_CHECK(names(dir / "ciphers").empty() && names(dir / "trash").empty());
    const std::string profile = *get(dir / "profile.json");
    const size_t at = profile.rfind("\"createdAt\":\"");
    FZ_CHECK(at != std::string::npos && profile.size() >= at + 13 + 20);
    const std::string created = profile.substr(at + 13, 20);
    FZ_CHECK(created[4] == '-' && created[10] == 'T' && created[19] == 'Z');
    FZ_CHECK(fold_hex_escapes(profile) == fold_hex_escapes(profile_text(email, h, kdf, k, uid, created)));
    const char *read_back = vault_user_get_profile_json(uid.c_str());
    FZ_CHECK(read_back && profile == read_back);

    {
        Json doc(profile);
        FZ_CHECK(doc && yyjson_is_obj(doc.root()) && yyjson_obj_size(doc.root()) == 12);
        FZ_CHECK(str_member(doc.root(), "email") == email);
        FZ_CHECK(str_member(doc.root(), "masterPasswordHash") == h);
        FZ_CHECK(str_member(doc.root(), "protectedKey") == k);
        FZ_CHECK(str_member(doc.root(), "securityStamp") == uid);
        FZ_CHECK(yyjson_get_uint(yyjson_obj_get(doc.root(), "kdfIterations")) == kdf);

        char found[VAULT_ID_BUFFER_SIZE] = "", hash_out[VAULT_HASH_BUFFER_SIZE] = "", key_out[VAULT_KEY_BUFFER_SIZE] = "";
        uint32_t kdf_out = ~kdf;
        FZ_CHECK(vault_user_find_by_email(email.c_str(), found, &kdf_out, hash_out, key_out) == 0);
        FZ_CHECK(found == uid && kdf_out == kdf);
        FZ_CHECK(hash_out == h.substr(0, VAULT_HASH_BUFFER_SIZE - 1));
        FZ_CHECK(key_out == k.substr(0, VAULT_KEY_BUFFER_SIZE - 1));
        FZ_CHECK(vault_user_exists(swap_case(email).c_str()) == 1);

        const char *sync = vault_sync_generate_json(uid.c_str());
        FZ_CHECK(sync != nullptr);
        Json s{std::string(sync)};
        FZ_CHECK(s);
        const auto member = write(yyjson_obj_get(s.root(), "profile"));
        FZ_CHECK(member == write(doc.root()));
        if (!needs_escape(email) && !needs_escape(h) && !needs_escape(k)) FZ_CHECK(member == profile);
        FZ_CHECK(write(yyjson_obj_get(s.root(), "folders")) == std::string("[]"));
        FZ_CHECK(write(yyjson_obj_get(s.root(), "ciphers")) == std::string("[]"));
    }
    fs::remove_all(dir);
    return 0;
}

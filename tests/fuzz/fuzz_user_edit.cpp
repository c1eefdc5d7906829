// vault_user_set_credentials and vault_user_set_email with arbitrary bytes,
// one after another on the same user. Input: four bytes of iteration count,
// one byte choosing the edit (even: credentials, odd: e-mail), then hash and
// key (or the e-mail) separated by 0xFF bytes, each seen up to its first NUL.
// After every call the profile is exactly registration's profile with the
// values set so far, or unchanged when the call was refused with its
// message; the lookup agrees with the profile; another user's e-mail is
// never taken.
#include "fuzz_support.h"

#include <strings.h>

using namespace fz;

namespace {

constexpr char kOther[] = "Other@Example.com";  // another user's e-mail

// What the user's profile holds: registration's members with these values.
struct Held {
    std::string email = "Edited@Example.com", hash = "hash", key = "key";
    uint32_t kdf = 600000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = store_root("user_edit");
    static const std::string other = make_user(kOther);
    static Held held;
    static const std::string uid = make_user(held.email.c_str());
    static const fs::path profile_file = root / "users" / uid / "profile.json";
    static const std::string created = [] {
        Json d(*get(profile_file));
        return *str_member(d.root(), "createdAt");
    }();

    uint32_t kdf = 0;
    uint8_t mode = 0;
    if (size >= 5) {
        std::memcpy(&kdf, data, 4);
        mode = data[4];
        data += 5;
        size -= 5;
    }
    const auto parts = split(data, size, '\xff', 2);
    const std::string a(parts[0].c_str());
    const std::string b(parts.size() > 1 ? parts[1].c_str() : "");
    const std::string before = *get(profile_file);
    FZ_CHECK(fold_hex_escapes(before) ==
             fold_hex_escapes(profile_text(held.email, held.hash, held.kdf, held.key, uid, created)));

    Held want = held;
    int rc;
    std::string refusal;  // the message of a refused call
    if (mode % 2 == 0) {
        rc = vault_user_set_credentials(uid.c_str(), a.c_str(), kdf, b.c_str());
        want.hash = a, want.key = b, want.kdf = kdf;
        if (a.empty() || b.empty()) refusal = "set_credentials: empty hash or key";
        else if (!valid_utf8(a) || !valid_utf8(b)) refusal = "set_credentials: invalid utf-8";
    } else {
        rc = vault_user_set_email(uid.c_str(), a.c_str());
        want.email = a;
        if (a.empty()) refusal = "set_email: empty email";
        else if (!valid_utf8(a)) refusal = "set_email: invalid utf-8";
        else if (strcasecmp(a.c_str(), kOther) == 0) refusal = "set_email: email already registered";
    }
    const std::string op = mode % 2 == 0 ? "set_credentials" : "set_email";
    if (refusal.empty() && profile_text(want.email, want.hash, want.kdf, want.key, uid, created).size() > 8191)
        refusal = op + ": profile too large";

    const std::string after = *get(profile_file);
    if (!refusal.empty()) {
        FZ_CHECK(rc == (refusal == "set_email: email already registered" ? 1 : -1));
        FZ_CHECK(last_error() == refusal);
        FZ_CHECK(after == before);
    } else {
        FZ_CHECK(rc == 0);
        FZ_CHECK(fold_hex_escapes(after) ==
                 fold_hex_escapes(profile_text(want.email, want.hash, want.kdf, want.key, uid, created)));
        held = want;
    }

    // The lookup finds the user by what the profile holds, with its login
    // material, and nobody took the other user's e-mail.
    char found[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
    uint32_t kdf_out = ~held.kdf;
    FZ_CHECK(vault_user_find_by_email(held.email.c_str(), found, &kdf_out, hash, key) == 0);
    FZ_CHECK(found == uid && kdf_out == held.kdf);
    FZ_CHECK(hash == held.hash.substr(0, VAULT_HASH_BUFFER_SIZE - 1));
    FZ_CHECK(key == held.key.substr(0, VAULT_KEY_BUFFER_SIZE - 1));
    FZ_CHECK(vault_user_find_by_email(kOther, found, nullptr, nullptr, nullptr) == 0 && found == other);
    return 0;
}

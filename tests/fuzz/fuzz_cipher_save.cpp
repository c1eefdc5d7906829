// vault_cipher_save with arbitrary bytes (the call sees them up to the first
// NUL). A text that parses strictly is stored byte for byte under the id the
// document names (or a fresh UUID) and reads back whole through every
// reader; anything else is refused with its message and stores nothing.
#include "fuzz_support.h"

using namespace fz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = store_root("cipher_save");
    static const std::string uid = make_user("owner@example.com");
    static const fs::path ciphers = root / "users" / uid / "ciphers";
    static const fs::path trash = root / "users" / uid / "trash";

    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string doc(input.c_str());  // what a C caller passes
    char id[VAULT_ID_BUFFER_SIZE];
    std::memset(id, '#', sizeof id);
    vs_error("%s", "before");
    const int rc = vault_cipher_save(uid.c_str(), input.c_str(), id);

    Json parsed(doc);
    if (doc.empty() || !parsed) {
        FZ_CHECK(rc == -1);
        FZ_CHECK(last_error() == (doc.empty() ? "cipher_save: empty json" : "cipher_save: invalid json"));
        FZ_CHECK(id[0] == '#');
        FZ_CHECK(names(ciphers).empty());
        return 0;
    }
    FZ_CHECK(rc == 0);
    FZ_CHECK(last_error() == "before");
    const std::string cid(id, strnlen(id, sizeof id));
    FZ_CHECK(cid.size() < sizeof id);
    const auto named = chosen_id(parsed.root());
    FZ_CHECK(named ? cid == *named : is_uuid(cid));
    FZ_CHECK(names(ciphers) == std::set<std::string>{cid + ".json"});
    FZ_CHECK(get(ciphers / (cid + ".json")) == doc);

    // Every reader gives back the same bytes.
    const char *got = vault_cipher_get(uid.c_str(), cid.c_str());
    FZ_CHECK(got != nullptr);
    FZ_CHECK(doc.size() <= VAULT_CIPHER_MAX ? got == doc : *got == '\0');
    char *whole = nullptr;
    size_t whole_len = 0;
    FZ_CHECK(vault_cipher_get_alloc(uid.c_str(), cid.c_str(), &whole, &whole_len) == 0);
    FZ_CHECK(std::string(whole, whole_len) == doc);
    vault_free(whole);

    // The sync document holds the parsed value, re-serialised.
    char *sync = nullptr;
    size_t sync_len = 0;
    FZ_CHECK(vault_sync_generate_json_alloc(uid.c_str(), &sync, &sync_len) == 0);
    {
        Json s(std::string(sync, sync_len));
        vault_free(sync);
        FZ_CHECK(s);
        yyjson_val *list = yyjson_obj_get(s.root(), "ciphers");
        FZ_CHECK(yyjson_arr_size(list) == 1);
        FZ_CHECK(write(yyjson_arr_get_first(list)) == write(parsed.root()));
    }

    // Trash and back, then erase: the bytes travel unchanged.
    FZ_CHECK(vault_cipher_delete(uid.c_str(), cid.c_str(), 0) == 0);
    FZ_CHECK(get(trash / (cid + ".json")) == doc);
    FZ_CHECK(names(ciphers).empty());
    FZ_CHECK(vault_cipher_restore_from_trash(uid.c_str(), cid.c_str()) == 0);
    FZ_CHECK(get(ciphers / (cid + ".json")) == doc);
    FZ_CHECK(vault_cipher_delete(uid.c_str(), cid.c_str(), 1) == 0);
    FZ_CHECK(names(ciphers).empty() && names(trash).empty());
    return 0;
}

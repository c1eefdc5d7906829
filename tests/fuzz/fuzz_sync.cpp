// vault_sync_generate_json and vault_sync_generate_json_alloc over arbitrary
// profile.json, folders.json and cipher file contents. Input: one flag byte,
// then the profile, the folder list and up to six cipher files, separated by
// 0xFF bytes. Both calls must give exactly the document that the rules build
// from those files (or the same failure), and agree whenever the capped one
// returns a text.
#include "fuzz_support.h"

#include <dirent.h>

using namespace fz;

namespace {

enum Flags : uint8_t {
    kNoProfile = 1,
    kNoFolders = 2,
    kBigCipher = 4,   // a cipher file that brings the document near its cap
    kNoCiphersDir = 8,
};

// Entries that are never part of the document, whatever they hold.
const char *const kDecoys[] = {".hidden.json", "a.JSON", "x.tmp.y.json", "c0.json.tmp.1700000000",
                               "notes.txt", ".json"};

struct Expect {
    int rc;                     // of the uncapped call
    std::string message;        // last error afterwards
    std::optional<std::string> text;
};

Expect expect(const fs::path &dir) {
    Expect e{0, "before", {}};
    const auto profile_text = get(dir / "profile.json");
    if (!profile_text) return {1, "sync: user not found", {}};
    Json profile(*profile_text);
    if (!profile || !yyjson_is_obj(profile.root())) return {-1, "sync: corrupt profile", {}};

    MutJson out;
    yyjson_mut_val *root = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), root);
    yyjson_mut_obj_add_val(out.get(), root, "profile", yyjson_val_mut_copy(out.get(), profile.root()));
    yyjson_mut_val *folders = yyjson_mut_arr(out.get());
    yyjson_mut_obj_add_val(out.get(), root, "folders", folders);
    if (auto text = get(dir / "folders.json")) {
        Json list(*text);
        if (list && yyjson_is_arr(list.root())) {
            size_t idx, max;
            yyjson_val *el;
            yyjson_arr_foreach(list.root(), idx, max, el) yyjson_mut_arr_append(folders, yyjson_val_mut_copy(out.get(), el));
        }
    } else {
        e.message = "read failed: " + (dir / "folders.json").string() + " (No such file or directory)";
    }
    yyjson_mut_val *ciphers = yyjson_mut_arr(out.get());
    yyjson_mut_obj_add_val(out.get(), root, "ciphers", ciphers);
    // The listing order is the directory's own; reading it again here gives
    // the same order as long as nothing changes in between.
    const fs::path cdir = dir / "ciphers";
    if (DIR *d = opendir(cdir.c_str())) {
        while (dirent *ent = readdir(d)) {
            const std::string n = ent->d_name;
            if (n[0] == '.' || n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0 ||
                n.find(".tmp.") != std::string::npos)
                continue;
            std::error_code ec;
            if (fs::is_directory(cdir / n, ec)) {
                e.message = "read failed: " + (cdir / n).string() + " (Is a directory)";
                continue;
            }
            auto text = get(cdir / n);
            if (!text) continue;
            Json c(*text);
            if (c) yyjson_mut_arr_append(ciphers, yyjson_val_mut_copy(out.get(), c.root()));
        }
        closedir(d);
    }
    yyjson_mut_val *domains = yyjson_mut_obj(out.get());
    yyjson_mut_obj_add_val(out.get(), root, "domains", domains);
    yyjson_mut_obj_add_bool(out.get(), domains, "disablePersonalOwner", false);
    yyjson_mut_obj_add_bool(out.get(), domains, "disableSend", true);
    yyjson_mut_obj_add_bool(out.get(), domains, "disableWebVault", false);
    yyjson_mut_obj_add_val(out.get(), domains, "sshKeyHostDomains", yyjson_mut_arr(out.get()));
    yyjson_mut_obj_add_val(out.get(), domains, "csp", yyjson_mut_obj(out.get()));
    yyjson_mut_obj_add_str(out.get(), root, "object", "sync");
    e.text = write(out.get());
    if (!e.text) return {-1, "out of memory", {}};
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = store_root("sync");
    static const std::string uid = make_user("owner@example.com");
    static const fs::path dir = root / "users" / uid;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const auto parts = split(data + 1, size - 1, '\xff', 8);

    // Lay out the user's files.
    std::error_code ec;
    fs::remove(dir / "profile.json", ec);
    fs::remove(dir / "folders.json", ec);
    if (!(flags & kNoProfile)) put(dir / "profile.json", parts[0]);
    if (!(flags & kNoFolders) && parts.size() > 1) put(dir / "folders.json", parts[1]);
    fs::remove_all(dir / "ciphers", ec);
    clear_dir(dir / "trash");
    put(dir / "trash" / "t.json", "{\"trashed\":true}");
    if (!(flags & kNoCiphersDir)) {
        fs::create_directory(dir / "ciphers");
        for (size_t i = 2; i < parts.size(); ++i) put(dir / "ciphers" / ("c" + std::to_string(i - 2) + ".json"), parts[i]);
        for (const char *n : kDecoys) put(dir / "ciphers" / n, "{\"decoy\":1}");
        fs::create_directory(dir / "ciphers" / "d.json");
        if (flags & kBigCipher) {
            const size_t pad = 261000 + (size > 2 ? (data[1] | data[2] << 8) % 2000 : 0);
            put(dir / "ciphers" / "big.json", "{\"pad\":\"" + std::string(pad, 'p') + "\"}");
        }
    }

    const Expect want = expect(dir);
    vs_error("%s", "before");
    char *whole = nullptr;
    size_t whole_len = 0;
    const int rc = vault_sync_generate_json_alloc(uid.c_str(), &whole, &whole_len);
    FZ_CHECK(rc == want.rc);
    FZ_CHECK(last_error() == want.message);
    std::string text;
    if (rc == 0) {
        text.assign(whole, whole_len);
        vault_free(whole);
        FZ_CHECK(text == *want.text);
    }

    vs_error("%s", "before");
    const char *capped = vault_sync_generate_json(uid.c_str());
    if (rc != 0) {
        FZ_CHECK(capped == nullptr);
        FZ_CHECK(last_error() == want.message);
    } else if (text.size() <= VAULT_SYNC_MAX) {
        FZ_CHECK(capped != nullptr && text == capped);
        FZ_CHECK(last_error() == want.message);
    } else {
        FZ_CHECK(capped == nullptr);
        FZ_CHECK(last_error() == "sync: payload too large");
    }
    return 0;
}

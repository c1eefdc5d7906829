// vault_folder_save and vault_folder_delete against an arbitrary existing
// folders.json. Input: the existing file's bytes, a 0xFF byte, then the
// incoming object (seen up to its first NUL); without a 0xFF byte the list
// file is missing. Each edit must produce exactly the list the rules give,
// or fail with its message and leave the file as it was.
#include "fuzz_support.h"

using namespace fz;

namespace {

// Whether an element is a folder whose first "id" string equals id (both up
// to their first NUL).
bool matches(yyjson_mut_val *el, const std::string &id) {
    yyjson_mut_val *v = yyjson_mut_is_obj(el) ? yyjson_mut_obj_get(el, "id") : nullptr;
    return yyjson_mut_is_str(v) && std::strcmp(yyjson_mut_get_str(v), id.c_str()) == 0;
}

bool remove_first_match(yyjson_mut_val *arr, const std::string &id) {
    for (size_t i = 0; i < yyjson_mut_arr_size(arr); ++i) {
        if (matches(yyjson_mut_arr_get(arr, i), id)) {
            yyjson_mut_arr_remove(arr, i);
            return true;
        }
    }
    return false;
}

// A string member kept by the save: its first `cap` bytes, nothing if empty.
std::optional<std::string> kept_text(yyjson_val *obj, const char *key, size_t cap) {
    auto s = str_member(obj, key);
    if (!s || s->empty()) return std::nullopt;
    return s->substr(0, cap);
}

struct Expect {
    int rc;
    std::string message;
    std::optional<std::string> file;  // the list afterwards (when rc == 0)
};

Expect expect_delete(const std::optional<std::string> &existing, const std::string &id) {
    if (!is_safe_id(id)) return {-1, "folder_delete: bad id", {}};
    if (!existing) return {1, "folder_delete: no folders", {}};
    Json list(std::string(existing->c_str()));  // the delete parses up to the first NUL
    if (!list || !yyjson_is_arr(list.root())) return {-1, "folder_delete: corrupt", {}};
    MutJson out;
    yyjson_mut_doc_set_root(out.get(), yyjson_val_mut_copy(out.get(), list.root()));
    if (!remove_first_match(yyjson_mut_doc_get_root(out.get()), id)) return {1, "folder_delete: not found", {}};
    auto text = write(out.get());
    if (!text) return {-1, "folder_delete: write fail", {}};
    return {0, "", text};
}

Expect expect_save(const std::optional<std::string> &existing, yyjson_val *incoming, const std::string &fid) {
    const auto name = kept_text(incoming, "name", 511);
    const auto date = kept_text(incoming, "revisionDate", 127);
    MutJson out;
    if (existing) {
        Json list(*existing);  // the save parses every byte
        if (!list || !yyjson_is_arr(list.root())) return {-1, "folder_save: corrupt folders.json", {}};
        yyjson_mut_doc_set_root(out.get(), yyjson_val_mut_copy(out.get(), list.root()));
    } else {
        yyjson_mut_doc_set_root(out.get(), yyjson_mut_arr(out.get()));
    }
    yyjson_mut_val *arr = yyjson_mut_doc_get_root(out.get());
    remove_first_match(arr, fid);
    yyjson_mut_val *obj = yyjson_mut_obj(out.get());
    yyjson_mut_obj_add_strncpy(out.get(), obj, "id", fid.data(), fid.size());
    if (name) yyjson_mut_obj_add_strncpy(out.get(), obj, "name", name->data(), name->size());
    if (date) yyjson_mut_obj_add_strncpy(out.get(), obj, "revisionDate", date->data(), date->size());
    yyjson_mut_obj_add_str(out.get(), obj, "object", "folder");
    yyjson_mut_arr_append(arr, obj);
    auto text = write(out.get());  // a name cut inside a character does not write
    if (!text) return {-1, "folder_save: write fail", {}};
    return {0, "", text};
}

// The file is as expected and no temporary file is left.
void check_dir(const fs::path &dir, const std::optional<std::string> &file) {
    FZ_CHECK(get(dir / "folders.json") == file);
    for (const std::string &n : names(dir))
        FZ_CHECK(n == "ciphers" || n == "trash" || n == "profile.json" || n == "folders.json" || n == ".lock");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fs::path root = store_root("folder_save");
    static const std::string uid = make_user("owner@example.com");
    static const fs::path dir = root / "users" / uid;

    const auto parts = split(data, size, '\xff', 2);
    std::optional<std::string> existing;
    if (parts.size() == 2) existing = parts[0];
    const std::string &raw = parts.back();
    const std::string incoming(raw.c_str());
    auto reset = [&] {
        std::error_code ec;
        fs::remove(dir / "folders.json", ec);
        if (existing) put(dir / "folders.json", *existing);
    };

    Json in(incoming);
    const bool object = !incoming.empty() && in && yyjson_is_obj(in.root());

    // A delete by the incoming "id" against the arbitrary list.
    if (auto probe = str_member(in.root(), "id")) {
        reset();
        const Expect want = expect_delete(existing, *probe);
        vs_error("%s", "before");
        FZ_CHECK(vault_folder_delete(uid.c_str(), probe->c_str()) == want.rc);
        FZ_CHECK(want.rc == 0 ? last_error() == "before" : last_error() == want.message);
        check_dir(dir, want.rc == 0 ? want.file : existing);
    }

    reset();
    char id[VAULT_ID_BUFFER_SIZE];
    std::memset(id, '#', sizeof id);
    vs_error("%s", "before");
    const int rc = vault_folder_save(uid.c_str(), raw.c_str(), id);
    if (!object) {
        FZ_CHECK(rc == -1);
        FZ_CHECK(last_error() == (incoming.empty() ? "folder_save: empty json" : "folder_save: invalid json"));
        FZ_CHECK(id[0] == '#');
        check_dir(dir, existing);
        return 0;
    }
    // The id is known once the save has chosen it (a fresh UUID otherwise).
    const auto named = chosen_id(in.root());
    const std::string fid = rc == 0 ? std::string(id, strnlen(id, sizeof id)) : named.value_or("");
    if (rc == 0) FZ_CHECK(named ? fid == *named : is_uuid(fid));
    // Whether the save fails does not depend on the id, so a failed save
    // with a fresh id is checked against any id.
    const Expect want = expect_save(existing, in.root(), named ? *named : fid);
    FZ_CHECK(rc == want.rc);
    if (rc != 0) {
        FZ_CHECK(last_error() == want.message);
        FZ_CHECK(id[0] == '#');
        check_dir(dir, existing);
        return 0;
    }
    const std::string missing_msg = "read failed: " + (dir / "folders.json").string() + " (No such file or directory)";
    FZ_CHECK(last_error() == (existing ? "before" : missing_msg));
    check_dir(dir, want.file);

    // The readers see the new list.
    const char *got = vault_folders_get_json(uid.c_str());
    FZ_CHECK(got && want.file->compare(0, VAULT_FOLDERS_MAX, got) == 0);
    char *sync = nullptr;
    size_t sync_len = 0;
    FZ_CHECK(vault_sync_generate_json_alloc(uid.c_str(), &sync, &sync_len) == 0);
    {
        Json s(std::string(sync, sync_len));
        vault_free(sync);
        FZ_CHECK(s);
        FZ_CHECK(write(yyjson_obj_get(s.root(), "folders")) == want.file);
    }

    // Deleting the folder again removes the first element of that id.
    const Expect undo = expect_delete(want.file, fid);
    FZ_CHECK(undo.rc == 0);
    FZ_CHECK(vault_folder_delete(uid.c_str(), fid.c_str()) == 0);
    check_dir(dir, undo.file);
    return 0;
}

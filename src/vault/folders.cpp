// Folders: the per-user folder list in folders.json and its two edits, each
// a whole cycle of read, strict parse, change in memory, minified rewrite.
#include "vault/vault.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vs {
namespace {

// Capacities of this unit (checked against the public limits).
constexpr std::size_t kFoldersBufCap = 16384;
constexpr std::size_t kFolderNameCap = 512;
constexpr std::size_t kFolderDateCap = 128;
static_assert(kFoldersBufCap - 1 == VAULT_FOLDERS_MAX);

// Whether an element is a folder object whose first "id" string equals id.
bool matches(yyjson_val *el, const char *id) {
    if (!yyjson_is_obj(el)) return false;
    yyjson_val *v = yyjson_obj_get(el, "id");
    return yyjson_is_str(v) && std::strcmp(yyjson_get_str(v), id) == 0;
}

// Index of the first element that matches id, or -1.
long find_folder(yyjson_val *arr, const char *id) {
    std::size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, idx, max, el) {
        if (matches(el, id)) return static_cast<long>(idx);
    }
    return -1;
}

// The messages one edit reports for the shared steps of its cycle.
// A save's list can fail to serialise only on a name cut inside a character
// (or memory); a delete's list parsed, so only memory can stop it.
struct EditMessages {
    const char *corrupt;
    const char *alloc;
    const char *write;
    int32_t write_code;
};
constexpr EditMessages kSaveMessages{"folder_save: corrupt folders.json", "folder_save: alloc fail",
                                     "folder_save: write fail", VAULT_E_INVALID};
constexpr EditMessages kDeleteMessages{"folder_delete: corrupt", "folder_delete: alloc fail",
                                       "folder_delete: write fail", VAULT_E_NO_MEMORY};

// The list as an editable document, and the position of the folder with the
// edit's id in it (-1 when none).
struct EditableList {
    MutDoc doc;
    long match = -1;
};

// Parses the list text (an array), copies it into an editable document and
// finds the first folder of the given id. False with the edit's message.
bool load_list(const char *text, std::size_t len, const char *id, const EditMessages &msg,
               EditableList &out) {
    Doc doc = parse(text, len);
    yyjson_val *arr = yyjson_doc_get_root(doc.get());
    if (!doc || !yyjson_is_arr(arr)) {
        fail(VAULT_E_CORRUPT, 0, "%s", msg.corrupt);
        return false;
    }
    out.doc.reset(yyjson_doc_mut_copy(doc.get(), nullptr));
    if (!out.doc) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "%s", msg.alloc);
        return false;
    }
    out.match = find_folder(arr, id);
    return true;
}

// Serialises the edited list and writes it back atomically.
int store_list(UserWrite &w, const char *path, yyjson_mut_doc *doc, const EditMessages &msg) {
    std::size_t len = 0;
    Text text(yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr));
    if (!text) {
        fail(msg.write_code, 0, "%s", msg.write);
        return -1;
    }
    return w.put_file(path, text.get(), len) == 0 ? 0 : -1;
}

// The folder object kept from an incoming one.
struct Folder {
    char id[kIdCap];
    char name[kFolderNameCap] = "";
    char date[kFolderDateCap] = "";
};

// Copies a string member, cut to the buffer; empty when not a string.
void take_text(yyjson_val *obj, const char *key, char *out, std::size_t cap) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_str(v)) std::snprintf(out, cap, "%s", yyjson_get_str(v));
}

bool parse_folder(const char *json, Folder &f) {
    Doc doc = parse(json, std::strlen(json));
    yyjson_val *obj = yyjson_doc_get_root(doc.get());
    if (!doc || !yyjson_is_obj(obj)) return false;
    doc_id(obj, f.id);
    take_text(obj, "name", f.name, sizeof f.name);
    take_text(obj, "revisionDate", f.date, sizeof f.date);
    return true;
}

yyjson_mut_val *folder_object(yyjson_mut_doc *doc, const Folder &f) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    if (!obj || !yyjson_mut_obj_add_strcpy(doc, obj, "id", f.id)) return nullptr;
    if (*f.name && !yyjson_mut_obj_add_strcpy(doc, obj, "name", f.name)) return nullptr;
    if (*f.date && !yyjson_mut_obj_add_strcpy(doc, obj, "revisionDate", f.date)) return nullptr;
    if (!yyjson_mut_obj_add_str(doc, obj, "object", "folder")) return nullptr;
    return obj;
}

// A list that does not exist yet starts as an empty array.
bool new_list(EditableList &out) {
    out.doc.reset(yyjson_mut_doc_new(nullptr));
    if (!out.doc) return false;
    yyjson_mut_val *arr = yyjson_mut_arr(out.doc.get());
    if (arr) yyjson_mut_doc_set_root(out.doc.get(), arr);
    return true;
}

int save(const char *user_id, const char *json, char *id_out) {
    UserWrite w("folder_save: bad user id", {user_id}, user_id);
    if (!w) return -1;
    if (!json || !*json) {
        fail(VAULT_E_INVALID, 0, "folder_save: empty json");
        return -1;
    }
    Folder f;
    if (!parse_folder(json, f)) {
        fail(VAULT_E_INVALID, 0, "folder_save: invalid json");
        return -1;
    }
    char path[kPathFile];
    folders_path(path, sizeof path, w.root(), user_id);
    if (!w.lock(UserWrite::Through::journal)) return -1;
    EditableList list;
    FileText text;
    if (read_file(path, text)) {
        if (!load_list(text.data.get(), text.len, f.id, kSaveMessages, list)) return -1;
        text.data.reset();
    } else if (access_path(path) == 0 || (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG)) {
        // Only a list that is not there starts empty (a path over the
        // platform's limit names no file): one that exists but cannot be
        // read, or whose existence cannot be told, is kept.
        fail(VAULT_E_IO, kKeepErrno, "folder_save: re-read fail");
        return -1;
    } else if (!new_list(list)) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "folder_save: alloc fail");
        return -1;
    }
    yyjson_mut_val *arr = yyjson_mut_doc_get_root(list.doc.get());
    if (list.match >= 0) yyjson_mut_arr_remove(arr, static_cast<std::size_t>(list.match));
    yyjson_mut_val *obj = folder_object(list.doc.get(), f);
    if (!obj) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "folder_save: alloc fail");
        return -1;
    }
    if (!yyjson_mut_is_arr(arr) || !yyjson_mut_arr_append(arr, obj)) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "folder_save: arr add fail");
        return -1;
    }
    if (store_list(w, path, list.doc.get(), kSaveMessages) != 0) return -1;
    w.commit();
    if (id_out) std::snprintf(id_out, kIdCap, "%s", f.id);
    return 0;
}

int remove_folder(const char *user_id, const char *folder_id) {
    UserWrite w("folder_delete: bad id", {user_id, folder_id}, user_id);
    if (!w) return -1;
    char path[kPathFile];
    folders_path(path, sizeof path, w.root(), user_id);
    if (!w.lock(UserWrite::Through::journal)) return -1;
    EditableList list;
    {
        FileText text;
        if (!read_file(path, text)) {
            fail(VAULT_E_NOT_FOUND, kKeepErrno, "folder_delete: no folders");
            return 1;
        }
        // Up to the first NUL byte, unlike the save, which parses every byte.
        if (!load_list(text.data.get(), std::strlen(text.data.get()), folder_id, kDeleteMessages,
                       list))
            return -1;
    }
    if (list.match < 0) {
        fail(VAULT_E_NOT_FOUND, 0, "folder_delete: not found");
        return 1;
    }
    yyjson_mut_arr_remove(yyjson_mut_doc_get_root(list.doc.get()),
                          static_cast<std::size_t>(list.match));
    if (store_list(w, path, list.doc.get(), kDeleteMessages) != 0) return -1;
    w.commit();
    return 0;
}

// The list text given when the list cannot be read.
constexpr std::string_view kNoList = "[]";

void no_list(std::string_view &text) { text = kNoList; }
void no_list(FileText &text) {
    text.data.reset(dup_text(kNoList.data(), kNoList.size()));
    if (!text.data) throw std::bad_alloc();
    text.len = kNoList.size();
}

// Reads the list of a safe user id, "[]" when it cannot be read: 0, or -1
// for a bad id.
template <typename Text>
int read_list(const char *user_id, Text &text) {
    Root root = root_and_ids("folders: bad user id", {user_id});
    if (!root) return -1;
    char path[kPathFile];
    folders_path(path, sizeof path, *root, user_id);
    if (!read_file(path, text)) no_list(text);
    return 0;
}

}  // namespace
}  // namespace vs

using namespace vs;

extern "C" VS_API const char *vault_folders_get_json(const char *user_id) {
    return capped_get<kFoldersBufCap, ResultOf::folders>([&](auto &text) { return read_list(user_id, text); });
}

extern "C" VS_API int32_t vault_folders_get_json_alloc(const char *user_id, char **out,
                                                       size_t *out_len) {
    return alloc_get("folders", [&](auto &text) { return read_list(user_id, text); }, out, out_len);
}

extern "C" VS_API int32_t vault_folder_save(const char *user_id, const char *json, char *id_out) {
    return guarded<int32_t>(-1, [&] { return save(user_id, json, id_out); });
}

extern "C" VS_API int32_t vault_folder_delete(const char *user_id, const char *folder_id) {
    return guarded<int32_t>(-1, [&] { return remove_folder(user_id, folder_id); });
}

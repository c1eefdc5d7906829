/*
 * Runs the operations of a file-based vault on an SQLite database, so that the two can be timed
 * against each other. A database is first filled in one transaction, either from an existing
 * storage root or user by user from profile texts. Store then opens it and serves its calls with
 * statements prepared once in the constructor. A call binds its arguments, steps the statement and
 * resets it, so the statement is free again for the next call. SQL errors while filling or opening
 * end the process. Calls on one Store share its statements and buffers and must not overlap.
 */
#include "peer.h"

#include "minimal.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace peer {
namespace {

namespace fs = std::filesystem;

// The journal mode comes first because SQLite cannot switch to WAL inside a transaction. The mode
// is stored in the file, which is what lets Store check it later. NOCASE folds ASCII letters, so
// e-mails that differ only in case collide on UNIQUE, and a lookup matches either spelling. The
// size columns keep the byte length of each text, so stats() can add up numbers instead of
// measuring texts.
constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE users(id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " profile TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE folders(user_id TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
    " size INTEGER NOT NULL, PRIMARY KEY(user_id, id)) WITHOUT ROWID;"
    // Ordinary rowid tables for the 1.5 KB documents: in a WITHOUT ROWID
    // table such a row spills onto an overflow page, which doubles a get.
    "CREATE TABLE ciphers(user_id TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
    " size INTEGER NOT NULL, PRIMARY KEY(user_id, id));"
    "CREATE TABLE trash(user_id TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
    " PRIMARY KEY(user_id, id));";

// The fixed end of the sync document, after the ciphers.
constexpr char kSyncTail[] =
    "],\"domains\":{\"disablePersonalOwner\":false,\"disableSend\":true,"
    "\"disableWebVault\":false,\"sshKeyHostDomains\":[],\"csp\":{}},\"object\":\"sync\"}";

// std::exit does not unwind the stack: no local Store or Filler is destroyed, and an open
// transaction stays uncommitted. db can be null when SQLite could not even allocate a handle.
[[noreturn]] void fail(sqlite3 *db, const char *what) {
    std::fprintf(stderr, "peer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    std::exit(2);
}

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

// A file that cannot be opened gives an empty string. In mirror() a missing folders.json therefore
// parses to nothing and adds no rows, while a missing profile.json ends at the e-mail check.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text has to stay alive and
// unchanged until the statement has been stepped.
void bind(sqlite3_stmt *st, int i, const char *text, std::size_t len) {
    sqlite3_bind_text(st, i, text, static_cast<int>(len), SQLITE_STATIC);
}
void bind(sqlite3_stmt *st, int i, const char *text) { bind(st, i, text, std::strlen(text)); }

// Runs a statement that returns no rows; the result code of the step.
int run(sqlite3_stmt *st) {
    // The statement must be reset before it can be bound again, and clearing drops the pointers
    // that bind() lent it. A statement without rows reports success as SQLITE_DONE, not SQLITE_OK.
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc;
}

// Flags of 0 write minified text, so the spacing can differ from that in folders.json. If writing
// fails, the four bytes of the JSON literal null stand in.
std::string element_text(yyjson_val *v) {
    std::size_t len = 0;
    char *t = yyjson_val_write(v, 0, &len);
    std::string s(t ? t : "null", t ? len : 4);
    std::free(t);
    return s;
}

}  // namespace

// One transaction spans all inserts, so they share a single commit instead of each paying for its
// own. A user directory without ciphers or trash makes the directory iterator throw.
void mirror(const std::string &root, const std::string &db_path) {
    fs::remove(db_path);
    sqlite3 *db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) fail(db, "open");
    exec(db, kSchema);
    exec(db, "BEGIN");
    sqlite3_stmt *user = nullptr, *folder = nullptr, *cipher = nullptr, *trash = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO users VALUES(?1,?2,?3)", -1, &user, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO folders VALUES(?1,?2,?3,?4)", -1, &folder, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO ciphers VALUES(?1,?2,?3,?4)", -1, &cipher, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO trash VALUES(?1,?2,?3)", -1, &trash, nullptr);
    for (auto &entry : fs::directory_iterator(fs::path(root) / "users")) {
        std::string uid = entry.path().filename().string();
        if (uid[0] == '.') continue;
        std::string profile = slurp(entry.path() / "profile.json");
        yyjson_doc *doc = yyjson_read(profile.data(), profile.size(), 0);
        const char *email = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "email"));
        // email points into doc, so doc is freed only after the row is in. A profile that does not
        // parse has a null root and ends here as well.
        if (!email) fail(db, "profile without e-mail");
        bind(user, 1, uid.c_str());
        bind(user, 2, email);
        bind(user, 3, profile.data(), profile.size());
        if (run(user) != SQLITE_DONE) fail(db, "insert user");
        yyjson_doc_free(doc);

        std::string list = slurp(entry.path() / "folders.json");
        doc = yyjson_read(list.data(), list.size(), 0);
        std::size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(yyjson_doc_get_root(doc), idx, max, el) {
            std::string text = element_text(el);
            const char *fid = yyjson_get_str(yyjson_obj_get(el, "id"));
            bind(folder, 1, uid.c_str());
            // A folder without a text id is stored under the empty id; a second one for the same
            // user would violate the primary key and end the run.
            bind(folder, 2, fid ? fid : "");
            bind(folder, 3, text.data(), text.size());
            sqlite3_bind_int64(folder, 4, static_cast<sqlite3_int64>(text.size()));
            if (run(folder) != SQLITE_DONE) fail(db, "insert folder");
        }
        yyjson_doc_free(doc);

        for (const char *sub : {"ciphers", "trash"}) {
            bool live = std::strcmp(sub, "ciphers") == 0;
            for (auto &f : fs::directory_iterator(entry.path() / sub)) {
                std::string name = f.path().filename().string();
                if (name[0] == '.' || f.path().extension() != ".json") continue;
                // The key is the file name without its extension, not the id inside the document:
                // abc.json is stored as abc.
                std::string id = f.path().stem().string(), text = slurp(f.path());
                sqlite3_stmt *st = live ? cipher : trash;
                bind(st, 1, uid.c_str());
                bind(st, 2, id.c_str());
                bind(st, 3, text.data(), text.size());
                // The trash table has no size column, so its statement takes three parameters.
                if (live) sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(text.size()));
                if (run(st) != SQLITE_DONE) fail(db, "insert cipher");
            }
        }
    }
    // Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while one
    // is left.
    for (sqlite3_stmt *st : {user, folder, cipher, trash}) sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

Filler::Filler(const std::string &db_path) {
    fs::remove(db_path);
    // Companion files left by an earlier database of this name do not belong to the new one and
    // have to go with it.
    fs::remove(db_path + "-wal");
    fs::remove(db_path + "-shm");
    if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) fail(db_, "open");
    exec(db_, kSchema);
    exec(db_, "BEGIN");
    if (sqlite3_prepare_v2(db_, "INSERT INTO users VALUES(?1,?2,?3)", -1, &insert_, nullptr) != SQLITE_OK)
        fail(db_, "prepare");
}

// Usable until finish(), which drops the statement. A repeated id, or an e-mail that is taken in
// any ASCII case, ends the process.
void Filler::user(const char *id, const char *email, const std::string &profile) {
    bind(insert_, 1, id);
    bind(insert_, 2, email);
    bind(insert_, 3, profile.data(), profile.size());
    if (run(insert_) != SQLITE_DONE) fail(db_, "insert user");
}

void Filler::finish() {
    // A null handle marks a finished database, so the destructor may follow an explicit finish().
    // COMMIT has to precede the close, because closing with an open transaction rolls it back.
    if (!db_) return;
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    exec(db_, "COMMIT");
    sqlite3_close(db_);
    db_ = nullptr;
}

Filler::~Filler() { finish(); }

Store::Store(const std::string &db_path) {
    // Without the CREATE flag a missing database is an error, not a new empty file. NOMUTEX turns
    // off SQLite's own locking of the connection, which is why a Store belongs to one thread at a
    // time.
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail(db_, "open");
    // Writers of several threads queue for the database's one write lock.
    sqlite3_busy_timeout(db_, 60000);
    // This setting belongs to the connection, not to the file, so each new Store has to make it.
    exec(db_, "PRAGMA synchronous=FULL");
    sqlite3_stmt *mode = prepare("PRAGMA journal_mode");
    bool wal =
        sqlite3_step(mode) == SQLITE_ROW &&
        std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal") == 0;
    sqlite3_finalize(mode);
    if (!wal) fail(db_, "the database is not in WAL mode");
    // The tables must exist by now, since names are resolved when a statement is prepared. REPLACE
    // removes a row with the same user and id before inserting, so a save needs no lookup first.
    save_ = prepare("INSERT OR REPLACE INTO ciphers VALUES(?1,?2,?3,?4)");
    get_ = prepare("SELECT data FROM ciphers WHERE user_id=?1 AND id=?2");
    profile_ = prepare("SELECT profile FROM users WHERE id=?1");
    folders_ = prepare("SELECT data FROM folders WHERE user_id=?1");
    ciphers_ = prepare("SELECT data FROM ciphers WHERE user_id=?1");
    find_ = prepare("SELECT id, profile FROM users WHERE email=?1");
    insert_user_ = prepare("INSERT INTO users VALUES(?1,?2,?3)");
    delete_user_ = prepare("DELETE FROM users WHERE id=?1");
    update_folder_ = prepare("UPDATE folders SET data=?3, size=?4 WHERE user_id=?1 AND id=?2");
    insert_folder_ = prepare("INSERT INTO folders VALUES(?1,?2,?3,?4)");
    stats_ = prepare(
        "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM ciphers),"
        " (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM trash),"
        " (SELECT COALESCE(SUM(size),0) FROM ciphers) + (SELECT COALESCE(SUM(size),0) FROM "
        "folders)");
}

Store::~Store() {
    for (sqlite3_stmt *st : {save_, get_, profile_, folders_, ciphers_, find_, insert_user_,
                             delete_user_, update_folder_, insert_folder_, stats_})
        sqlite3_finalize(st);
    sqlite3_close(db_);
}

sqlite3_stmt *Store::prepare(const char *sql) {
    sqlite3_stmt *st = nullptr;
    // PERSISTENT tells SQLite that the statement will be kept and reused for long. A failure ends
    // the process, so callers use the result unchecked.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        fail(db_, sql);
    return st;
}

int Store::cipher_save(const char *user_id, const char *json) {
    std::size_t len = std::strlen(json);
    // The parse only finds the id; the text stored is the caller's own. Without the in-situ flag
    // yyjson does not write to its input, so the cast changes nothing.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), len, 0, nullptr, nullptr);
    if (!doc) return -1;
    char id[37];
    const char *s = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "id"));
    // Up to 36 characters fit in id with the terminator. A missing or longer id is replaced by a
    // new UUID, which becomes the row's key but is not written into the text.
    if (s && std::strlen(s) <= 36)
        std::snprintf(id, sizeof id, "%s", s);
    else
        minimal::new_uuid(id);
    yyjson_doc_free(doc);
    bind(save_, 1, user_id);
    bind(save_, 2, id);
    bind(save_, 3, json, len);
    sqlite3_bind_int64(save_, 4, static_cast<sqlite3_int64>(len));
    return run(save_) == SQLITE_DONE ? 0 : -1;
}

const char *Store::cipher_get(const char *user_id, const char *cipher_id) {
    bind(get_, 1, user_id);
    bind(get_, 2, cipher_id);
    const char *out = nullptr;
    if (sqlite3_step(get_) == SQLITE_ROW) {
        // The column's text ends with the reset below, so it is copied. Without a row the result
        // is null and got_ keeps its old content.
        got_.assign(reinterpret_cast<const char *>(sqlite3_column_text(get_, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(get_, 0)));
        out = got_.c_str();
    }
    sqlite3_reset(get_);
    return out;
}

char *Store::sync(const char *user_id, std::size_t *len) {
    minimal::SyncAssembler out;
    auto text = [](sqlite3_stmt *st) {
        return reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    };
    auto size = [](sqlite3_stmt *st) {
        return static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
    };
    bind(profile_, 1, user_id);
    bool ok = sqlite3_step(profile_) == SQLITE_ROW && out.profile(text(profile_), size(profile_));
    sqlite3_reset(profile_);
    // No row, or a profile that is not an object, ends the call here, after the reset has closed
    // the read.
    if (!ok) return nullptr;
    bind(folders_, 1, user_id);
    while (sqlite3_step(folders_) == SQLITE_ROW) out.folder(text(folders_), size(folders_));
    sqlite3_reset(folders_);
    bind(ciphers_, 1, user_id);
    while (sqlite3_step(ciphers_) == SQLITE_ROW) out.cipher(text(ciphers_), size(ciphers_));
    sqlite3_reset(ciphers_);
    return out.finish(len);
}

char *Store::sync_stored(const char *user_id, std::size_t *len) {
    std::string out;
    auto text = [](sqlite3_stmt *st) {
        return std::string_view(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                                static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    };
    out.reserve(raw_reserve_);
    bind(profile_, 1, user_id);
    bool ok = sqlite3_step(profile_) == SQLITE_ROW;
    if (ok) {
        out += "{\"profile\":";
        out += text(profile_);
    }
    sqlite3_reset(profile_);
    if (!ok) return nullptr;
    out += ",\"folders\":[";
    bool first = true;
    bind(folders_, 1, user_id);
    // The comma goes before each row but the first: rows a and b give [a,b], and no rows give [].
    while (sqlite3_step(folders_) == SQLITE_ROW) {
        if (!first) out += ',';
        first = false;
        out += text(folders_);
    }
    sqlite3_reset(folders_);
    out += "],\"ciphers\":[";
    first = true;
    bind(ciphers_, 1, user_id);
    while (sqlite3_step(ciphers_) == SQLITE_ROW) {
        if (!first) out += ',';
        first = false;
        out += text(ciphers_);
    }
    sqlite3_reset(ciphers_);
    out += kSyncTail;
    // Keeps the largest size so far, so that later calls reserve it at once and append without
    // regrowing. A document of 100,000 bytes raises it to 100,001.
    raw_reserve_ = std::max(raw_reserve_, out.size() + 1);
    *len = out.size();
    // malloc, because the caller releases the text with free(). The copy includes the terminator,
    // which *len does not count.
    char *p = static_cast<char *>(std::malloc(out.size() + 1));
    if (p) std::memcpy(p, out.c_str(), out.size() + 1);
    return p;
}

int Store::find_by_email(const char *email) {
    bind(find_, 1, email);
    int rc = 1;
    if (sqlite3_step(find_) == SQLITE_ROW) {
        // The login material, as the library hands it back.
        const char *profile = reinterpret_cast<const char *>(sqlite3_column_text(find_, 1));
        yyjson_doc *doc = yyjson_read(profile, std::strlen(profile), 0);
        // A matching row is not enough: its profile must also parse and hold this member, or the
        // answer is 1.
        rc = yyjson_obj_get(yyjson_doc_get_root(doc), "masterPasswordHash") ? 0 : 1;
        yyjson_doc_free(doc);
    }
    sqlite3_reset(find_);
    return rc;
}

int Store::create_user(const char *email, const char *hash, uint32_t kdf, const char *key,
                       char id_out[37]) {
    minimal::new_uuid(id_out);
    std::string profile = minimal::profile_text(email, hash, kdf, key, id_out);
    bind(insert_user_, 1, id_out);
    bind(insert_user_, 2, email);
    bind(insert_user_, 3, profile.data(), profile.size());
    int rc = run(insert_user_);
    if (rc == SQLITE_DONE) return 0;
    // The UNIQUE e-mail column decides whether an address is taken, so no lookup comes before the
    // insert. id_out holds the new id even when the insert is refused.
    return rc == SQLITE_CONSTRAINT ? 1 : -1;
}

// Deletes the users row alone; rows of other tables under this id stay.
void Store::delete_user(const char *user_id) {
    bind(delete_user_, 1, user_id);
    run(delete_user_);
}

int Store::folder_save(const char *user_id, const char *json) {
    yyjson_doc *in = yyjson_read(json, std::strlen(json), 0);
    yyjson_val *obj = yyjson_doc_get_root(in);
    const char *id = yyjson_get_str(yyjson_obj_get(obj, "id"));
    const char *name = yyjson_get_str(yyjson_obj_get(obj, "name"));
    const char *date = yyjson_get_str(yyjson_obj_get(obj, "revisionDate"));
    if (!id) {
        yyjson_doc_free(in);
        return -1;
    }
    // The folder is rebuilt from the members read above, so other members of the input are
    // dropped. An absent name or date is left out.
    yyjson_mut_doc *out = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *f = yyjson_mut_obj(out);
    yyjson_mut_doc_set_root(out, f);
    yyjson_mut_obj_add_strcpy(out, f, "id", id);
    if (name) yyjson_mut_obj_add_strcpy(out, f, "name", name);
    if (date) yyjson_mut_obj_add_strcpy(out, f, "revisionDate", date);
    yyjson_mut_obj_add_str(out, f, "object", "folder");
    std::size_t len = 0;
    char *text = yyjson_mut_write(out, 0, &len);
    int rc = -1;
    if (text) {
        // Both statements number their parameters alike, so one loop serves them. For an unknown
        // folder the UPDATE succeeds with 0 changed rows and the INSERT follows; for a known one
        // it changes 1 row and the loop ends. id points into in, which is therefore freed last.
        for (sqlite3_stmt *st : {update_folder_, insert_folder_}) {
            bind(st, 1, user_id);
            bind(st, 2, id);
            bind(st, 3, text, len);
            sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(len));
            if (run(st) != SQLITE_DONE) break;
            if (sqlite3_changes(db_) > 0) {
                rc = 0;
                break;
            }
        }
    }
    std::free(text);
    yyjson_mut_doc_free(out);
    yyjson_doc_free(in);
    return rc;
}

std::string Store::stats(const std::string &root) {
    // The query returns one row of five numbers; if the step fails, the zeros remain. The third,
    // printed as folders, counts users and not folder rows.
    long v[5] = {};
    if (sqlite3_step(stats_) == SQLITE_ROW)
        for (int i = 0; i < 5; ++i) v[i] = static_cast<long>(sqlite3_column_int64(stats_, i));
    sqlite3_reset(stats_);
    char out[4608];
    std::snprintf(
        out, sizeof out,
        "{\"users\":%ld,\"ciphers\":%ld,\"folders\":%ld,\"trash\":%ld,\"vault_bytes\":%ld,"
        "\"root\":\"%s\"}",
        v[0], v[1], v[2], v[3], v[4], root.c_str());
    return out;
}

}  // namespace peer

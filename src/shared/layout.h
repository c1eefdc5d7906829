// The layout of the store, written once for the library, vaultctl and the
// tests: every directory and file of the tree, and the names the store
// gives its own files (lock files, the store-wide stamps, temporary
// siblings, a registration's staging directory and a deletion's hidden
// leftover). The library's fixed-buffer builders (store/store.h) and
// vaultctl's relative paths below are made from these names alone.
// Header-only and free of library symbols.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// As text macros too, so that format strings are put together from them.
#define VS_USERS_DIR "users"
#define VS_CONFIG_FILE "config.json"
#define VS_PROFILE_FILE "profile.json"
#define VS_FOLDERS_FILE "folders.json"
#define VS_CIPHERS_DIR "ciphers"
#define VS_TRASH_DIR "trash"
#define VS_JSON_SUFFIX ".json"
#define VS_LOCK_FILE ".lock"
#define VS_TEMP_MARK ".tmp."
#define VS_DELETED_MARK ".deleted."

namespace vs::names {

// <root>/config.json, the server's settings, and <root>/users/, a directory
// per user named by its id.
constexpr std::string_view kConfigFile = VS_CONFIG_FILE;
constexpr std::string_view kUsersDir = VS_USERS_DIR;
// A user's directory: its profile, its folder list, and a file per cipher
// ("<cipher id>.json") in ciphers/ or, once deleted, in trash/.
constexpr std::string_view kProfileFile = VS_PROFILE_FILE;
constexpr std::string_view kFoldersFile = VS_FOLDERS_FILE;
constexpr std::string_view kCiphersDir = VS_CIPHERS_DIR;
constexpr std::string_view kTrashDir = VS_TRASH_DIR;
constexpr std::string_view kJsonSuffix = VS_JSON_SUFFIX;

// A user directory's writer lock, and users/'s registration lock.
constexpr std::string_view kLockFile = VS_LOCK_FILE;
// The store-wide stamps in users/: ".stamp" moves with every change of
// e-mail; ".refresh" when an operator asks every process to drop its caches.
constexpr std::string_view kUsersStamp = ".stamp";
constexpr std::string_view kRefreshStamp = ".refresh";
// The library's own directory in users/, ".store" (hidden: every scan, list
// and count passes over it, as over any name with a leading dot), and
// what it holds, as paths relative to users/: "emails", the on-disk part
// of the e-mail index (see below); "new", where a registration builds a
// user before renaming it into users/; "gone", where a deletion renames a
// user out of sight before removing its tree. Work in them moves nothing
// of users/ itself, which the index's seal is validated by.
constexpr std::string_view kStoreDir = ".store";
constexpr std::string_view kEmailsDir = ".store/emails";
constexpr std::string_view kStagingDir = ".store/new";
constexpr std::string_view kDeletedDir = ".store/gone";

// The journal, users/.store/journal/: one file per user that has written
// through it, named by the user's id, kJournalBytes long, zero-filled when
// made so that a record is written over blocks the file already has (its
// flush then carries data only). All numbers little-endian.
//  - a head of kJournalHeadBytes at offset 0: kJournalMagic (16 bytes), the
//    boot id of the machine the records were written in (40 bytes, NUL
//    padded), the epoch (u64), the FNV-1a of the 64 bytes before it (u64);
//    then two hints rewritten in place without a flush, tail and applied
//    (u64 each: where the next record goes, and the end of the records
//    whose changes are in the files);
//  - from kJournalHeadBytes on, records, each at an offset that is a
//    multiple of 8: magic kRecordMagic (u32), the count of its changes
//    (u32), the epoch (u64), its length in bytes (u64), the FNV-1a of the
//    bytes after this sum up to its length (u64); then each change: kind
//    (u8: 1 the file holds the bytes, 2 the file is gone), whether a
//    modification time is given (u8), the path's length (u16), the bytes'
//    length (u32), the time's seconds and nanoseconds (i64 each), the path
//    relative to the user's directory, the bytes.
// The records of the head's epoch, read from the first until one is not
// whole, are the changes since the file system was last made durable. A
// record is written and flushed before its changes are made in the files;
// a journal whose boot id is not this boot's is replayed (every change made
// again, the file system synced) before the user's files are read. The
// epoch moves, with a flush, only after the file system has been synced.
constexpr std::string_view kJournalDir = ".store/journal";
constexpr std::string_view kJournalMagic = "vault-journal 1\n";
constexpr uint32_t kRecordMagic = 0x31524a56;  // "VJR1"
constexpr std::size_t kJournalHeadBytes = 512;
constexpr std::size_t kJournalBytes = 256 * 1024;

// The on-disk part of the e-mail index, users/.store/emails/:
//  - "<16 lowercase hex>": one entry per key, the 64-bit FNV-1a hash of the
//    e-mail with ASCII A-Z folded to a-z (email_key below). It lists, one
//    per line, the names of the user directories whose profile's "email"
//    has that key, in the order of the last listing that wrote them, and
//    ends with the line "end <count>\n"; an entry without that closing
//    line, or with another count, is torn. No entry: no user has the key.
//    Written as "<hex>.new" and renamed over. An entry is only a list of
//    candidates: the profile stays the one source of truth.
//  - ".seal": a fixed-size text record (kSealBytes, space padded), written
//    in place, that says the entries are complete for users/ as it is:
//      "vault-email-index 1\n"
//      "users <dev> <ino> <mtime s>.<ns> <ctime s>.<ns> <nlink>\n"
//      "emails <dev> <ino> <mtime s>.<ns> <ctime s>.<ns> <nlink>\n"
//      "failed <profiles that could not be read at the last rebuild>\n"
//      "count <users with an e-mail>\n"
//      "sum <16 hex: FNV-1a of every byte above>\n"
//    The two stamps are those of users/ and of its emails/ after the
//    last writer's change; a seal is valid only while both match and the
//    sum is right. Any change of users/ the writers did not seal (a crash
//    midway, a program other than the library, a restore) leaves the seal
//    invalid, and the next writer rebuilds the entries from a full scan.
// A rebuild writes users/.store/emails.build, renames the old part to
// emails.old, the new one into its place, and removes the old.
constexpr std::string_view kSealFile = ".seal";
constexpr std::string_view kEmailsBuildDir = ".store/emails.build";
constexpr std::string_view kEmailsOldDir = ".store/emails.old";
constexpr std::string_view kEntryEnd = "end ";
constexpr std::string_view kEntryNew = ".new";
constexpr std::string_view kSealHead = "vault-email-index 1\n";
constexpr std::size_t kSealBytes = 512;

// The key of an e-mail in users/.emails: FNV-1a over its bytes up to the
// first NUL, A-Z folded to a-z.
constexpr uint64_t email_key(std::string_view email) {
    uint64_t h = 14695981039346656037ull;
    for (char c : email) {
        if (c == '\0') break;
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}
// The FNV-1a of a seal's text, as its "sum" line gives it.
constexpr uint64_t seal_sum(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}
// The entry name of a key: 16 lowercase hex digits, and its terminator.
inline void entry_name(uint64_t key, char out[17]) {
    const char *hex = "0123456789abcdef";
    for (int i = 15; i >= 0; --i, key >>= 4) out[i] = hex[key & 15];
    out[16] = '\0';
}

// What every temporary name carries; every scan passes over such names.
constexpr std::string_view kTempMark = VS_TEMP_MARK;
constexpr std::string_view kDeletedMark = VS_DELETED_MARK;

namespace detail {
constexpr bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// "<seconds>" or "<seconds>.<n>", the tail of a temporary or hidden name.
constexpr bool stamp_tail(std::string_view rest) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}
}  // namespace detail

// A temporary sibling "<target>.tmp.<seconds>[.<n>]", as the atomic write
// makes it (seconds are a signed 32-bit number), or a registration's staging
// directory ".<id prefix>.tmp.<seconds>[.<n>]".
constexpr bool temp_name(std::string_view name) {
    std::size_t at = name.rfind(kTempMark);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + kTempMark.size());
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    return detail::stamp_tail(rest);
}

// A deletion's hidden leftover in users/: ".<id>.deleted.<seconds>[.<n>]".
constexpr bool deleted_name(std::string_view name) {
    std::size_t at = name.rfind(kDeletedMark);
    if (name.empty() || name[0] != '.' || at == std::string_view::npos || at < 2) return false;
    return detail::stamp_tail(name.substr(at + kDeletedMark.size()));
}

// Paths relative to the root, "/"-separated, as vaultctl names what it
// finds: "<dir>/<name>", and "users/<name>" (a user's directory, or a file
// of users/ itself).
inline std::string in_dir(std::string_view dir, std::string_view name) {
    std::string p(dir);
    p += '/';
    p += name;
    return p;
}
inline std::string in_users(std::string_view name) { return in_dir(kUsersDir, name); }
// "users/<id>/<name>": a file or directory of a user.
inline std::string in_user(std::string_view id, std::string_view name) { return in_dir(in_users(id), name); }

}  // namespace vs::names

/*
 * vault_storage.h - storage library of a self-hosted password-vault server.
 *
 * The library keeps all of the server's data as JSON files under one
 * directory, the storage root:
 *
 *   <root>/config.json                         server defaults, written once
 *   <root>/users/<user id>/profile.json        the user's profile document
 *   <root>/users/<user id>/folders.json        the user's folder list
 *   <root>/users/<user id>/ciphers/<id>.json   one live vault item ("cipher")
 *   <root>/users/<user id>/trash/<id>.json     one trashed vault item
 *
 * Clients do all cryptography; the library stores what it is given byte for
 * byte. Every whole-file write is atomic and durable: a temporary sibling is
 * written, synced, renamed over the target, and the directory is synced.
 *
 * Status codes: signed 32-bit; 0 success, -1 failure, and 1 for the outcome
 * each function names (already registered, not found, no folders, not in
 * trash); vault_user_exists() alone answers 1 yes, 0 no, -1 failure.
 * Every failure and every soft outcome sets the calling thread's error
 * state: its class, vault_storage_last_error_code() (a VAULT_E_* code for
 * programs to branch on), the system's error number behind it,
 * vault_storage_last_errno() (0 when no system call failed), and one message
 * in the last-error buffer, read with vault_storage_last_error(). Three
 * outcomes set the code and errno but leave the message as it was, as they
 * are specified to record none: vault_user_find_by_email() returning 1
 * (VAULT_E_NOT_FOUND), vault_cipher_get() giving the empty text for a file
 * too large for it (VAULT_E_TOO_LARGE) and vs_rename_replace() returning -1
 * (the class of its errno). So the code read after a call is always that
 * call's own. Successful calls clear none of the three. Nothing is printed
 * or logged.
 *
 * Out-pointers: an out-argument that a function's comment does not call
 * optional ("may be null", "when not null") must not be null. Given a null
 * one (or a null path or format to a helper), the function writes nothing
 * and fails with "<op>: null argument" (VAULT_E_INVALID), <op> being the
 * prefix of its other messages: "profile", "cipher_get", "folders", "sync",
 * "users_list", "cipher_list" for the _alloc variants, "read failed",
 * "write failed", "mkdir failed", "uuid", "path", "email_equal", "error"
 * for the helpers (-1 where the function returns a status; the void path
 * builders and vs_error record it and return, vs_email_equal answers 0).
 *
 * Messages: each operation's messages begin "<op>: " (the specified ones
 * word for word); the file steps below them read "<step> failed: <path>
 * (<reason>)" ("read failed", "open failed", "mkdir failed", and "lock
 * failed" for a writer's lock file). The public lock calls are operations
 * named "lock", hence "lock: failed: <lock file> (<reason>)". No exception
 * leaves the library: every exported function ends one that memory or
 * anything else raised with -1 (null, 0) and "out of memory"
 * (VAULT_E_NO_MEMORY) or "internal error" (VAULT_E_INTERNAL).
 *
 * Threads of other languages: the results of the capped calls and the error
 * state belong to the calling OS thread, so a call and the reads of its
 * result or error must run on one OS thread. A Go program locks its
 * goroutine to its thread around both (runtime.LockOSThread) or uses the
 * _alloc variants; an event-loop server runs the calls, which block on
 * fsync, on a worker pool and reads the error there. See docs/CALLERS.md.
 *
 * Ownership: texts returned as `const char *` point into a result buffer
 * owned by the library, one per operation and per thread; the caller never
 * frees them, and a pointer stays valid, its text unchanged, until the same
 * operation is called again on the same thread, or until that thread ends
 * (copy a text that must outlive its thread). The `_alloc` variants hand
 * out heap texts of any size that the caller releases with vault_free().
 * Buffers from vs_read_file() are released with free().
 *
 * Threads and processes: every function may be called from several threads
 * at once, and several processes may share one storage root. Writers of one
 * user (cipher save / delete / restore, folder save / delete, credential and
 * e-mail changes, trash purge, deletion) run one at a time, serialised by an
 * in-process lock and an advisory flock(2) on the file ".lock" in the user
 * directory; registrations, e-mail changes and deletions are serialised
 * store-wide by ".lock" in <root>/users (taken before the user's lock).
 * vault_storage_init() makes users/.lock, registration the user's .lock. A
 * writer that cannot open or flock its lock file fails with "lock failed:
 * <file> (<reason>)" (VAULT_E_LOCK) and changes nothing (a lock file with
 * a second name whose owner is not its directory's counts as one it cannot
 * open: "(Too many links)"); only a user
 * directory that does not exist, or a lock path over the platform's limit
 * (every data path of the user is longer), lets it go on, to fail as
 * documented.
 * Readers (get, sync, lookup, statistics, listings, revision) take no lock:
 * atomic replacement gives them the old file or the new one.
 * vault_storage_init() and vault_storage_cleanup() may run while other calls
 * are in flight; each call works on the root it started with.
 *
 * Links: no call follows a symbolic link below the root (the root itself
 * may be one). A link where a user directory, ciphers/, trash/, a data file
 * or a lock file belongs is met as ELOOP ("Too many levels of symbolic
 * links") in the operation's own message or passed over by the scans, and
 * nothing where it points is read, written, created or removed. The vs_
 * storage helpers hold paths below the root to this during the library's
 * own calls; called by a program, they take its paths as given.
 *
 * Identifiers (user, cipher, folder ids) must be "safe": 1 to 64 characters,
 * each an ASCII letter or digit (A-Z, a-z, 0-9, whatever the locale), '-' or
 * '_'. A null id is not safe.
 */
#ifndef VAULT_STORAGE_H
#define VAULT_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#include "vault_storage_version.h"

#if defined(VAULT_STORAGE_BUILD)
#define VS_API __attribute__((visibility("default")))
#else
#define VS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Capacities a caller must know ------------------------------------ */

#define VAULT_ID_BUFFER_SIZE 37       /* id out-buffers: 36 characters + NUL */
#define VAULT_HASH_BUFFER_SIZE 128    /* find_by_email hash out-buffer */
#define VAULT_KEY_BUFFER_SIZE 512     /* find_by_email protected-key out-buffer */
#define VAULT_ERROR_MAX 1023          /* longest last-error message */
#define VAULT_PROFILE_MAX 16383       /* vault_user_get_profile_json cut */
#define VAULT_CIPHER_MAX 65534        /* largest file vault_cipher_get returns */
#define VAULT_FOLDERS_MAX 16383       /* vault_folders_get_json cut */
#define VAULT_SYNC_MAX 262142         /* longest vault_sync_generate_json text */

/* ---- Error codes ------------------------------------------------------
 * The class of the last recorded failure; new codes may be added, existing
 * ones keep their values. */

#define VAULT_E_NONE 0            /* nothing recorded on this thread yet */
#define VAULT_E_NOT_INITIALIZED 1 /* no storage root set */
#define VAULT_E_BAD_ID 2          /* an identifier is not safe */
#define VAULT_E_NOT_FOUND 3       /* no such user, cipher, folder or file */
#define VAULT_E_EXISTS 4          /* already registered, or taken */
#define VAULT_E_INVALID 5         /* bad input: JSON, arguments, encoding */
#define VAULT_E_TOO_LARGE 6       /* over a capacity */
#define VAULT_E_CORRUPT 7         /* a stored file does not parse */
#define VAULT_E_LOCK 8            /* a lock could not be taken or is misused */
#define VAULT_E_NO_SPACE 9        /* the file system is full (ENOSPC, EDQUOT) */
#define VAULT_E_IO 10             /* any other system failure */
#define VAULT_E_NO_MEMORY 11      /* memory ran out */
#define VAULT_E_INTERNAL 12       /* an unexpected internal failure */

/* ---- Lifecycle -------------------------------------------------------- */

/* Sets the storage root (copied), creates it and <root>/users when missing
 * (one level each) and writes the default config.json when none exists.
 * 0 ready; -1 "init: empty root" (previous root kept), "init: out of memory"
 * (no root), or the mkdir / atomic-write message (the new root stays set).
 * A root other than the previous one empties this process's caches. */
VS_API int32_t vault_storage_init(const char *root);

/* Forgets the storage root and empties this process's caches; every
 * operation then fails as for no root. Harmless without a root. Leaves the
 * last-error buffer as it is. */
VS_API void vault_storage_cleanup(void);

/* fork(): a child may call the library at once, whatever the parent's
 * other threads were doing in it at the fork. No lock of the library stays
 * held in the child; what a thread of the parent had half-changed in memory
 * is dropped at its next use (the caches refill; the root stays set). The
 * child has the root and, as vault_user_lock says, the holds of the thread
 * that forked; the writer locks of the parent's other threads are not the
 * child's (a writer of the child waits for the parent's to end, as one of
 * another process does). */

/* The calling thread's last recorded failure ("OK" when there was none).
 * Owned by the library; valid for the life of the thread. */
VS_API const char *vault_storage_last_error(void);

/* The VAULT_E_* class of the calling thread's last recorded message
 * (VAULT_E_NONE before the first). A missing root is VAULT_E_NOT_INITIALIZED
 * also where the message says "bad user id" or "bad id". A message recorded
 * through vs_error() is VAULT_E_IO. */
VS_API int32_t vault_storage_last_error_code(void);

/* The errno behind the calling thread's last recorded message; 0 when no
 * system call failed for it (bad input, not found by a lookup, ...). */
VS_API int32_t vault_storage_last_errno(void);

/* ---- Version ----------------------------------------------------------
 * VAULT_STORAGE_VERSION_MAJOR, _MINOR, _PATCH, VAULT_STORAGE_VERSION (the
 * text) and VAULT_STORAGE_VERSION_NUMBER (major * 10000 + minor * 100 +
 * patch) name the version of this header; the two functions below name the
 * version of the library actually loaded.
 *
 * ABI promise: within one soname (libvault-storage.so.0) functions, codes
 * and constants are only added. Every exported function keeps its name,
 * signature, status codes, messages, ownership rules and capacities, every
 * stored file keeps its format, and the VAULT_* limits keep their values.
 * A program built against one version runs with any later version of the
 * same soname; one that calls a function added later needs at least the
 * version that added it (the Debian package's symbols file says which,
 * so dependent packages get that minimum). Anything that breaks this comes
 * with a new soname. While the major version is 0, a new minor version may
 * still change the source-level interface (macros, declarations), so the
 * CMake package accepts only the minor version asked for. */

/* The loaded library's VAULT_STORAGE_VERSION_NUMBER. Never fails. */
VS_API int32_t vault_storage_version_number(void);

/* The loaded library's VAULT_STORAGE_VERSION text ("0.1.0"); a static text
 * owned by the library, valid as long as the library is loaded. */
VS_API const char *vault_storage_version(void);

/* ---- Users ------------------------------------------------------------ */

/* 1 when the e-mail is registered (compared without ASCII case), 0 when not
 * (also when <root>/users cannot be opened), -1 "not initialized" or
 * "exists: empty email". */
VS_API int32_t vault_user_exists(const char *email);

/* Login lookup by e-mail. Each out-argument is optional (null: not wanted)
 * and written only on a match: user id (37 bytes), KDF iteration count (low
 * 32 bits; 0 when absent or not an integer), hash (128 bytes, cut to 127)
 * and protected key (512 bytes, cut to 511; both left untouched when the
 * profile member is missing or not a string). 0 found, 1 not found (no
 * message, the code VAULT_E_NOT_FOUND), -1 "not initialized" or
 * "find_by_email: empty email". */
VS_API int32_t vault_user_find_by_email(const char *email, char *user_id_out,
                                        uint32_t *kdf_iterations_out,
                                        char *hash_out, char *key_out);

/* Registers a user: users/<new id>/ with ciphers/, trash/, .lock,
 * profile.json and folders.json ("[]"), built under a hidden name in users/
 * and renamed into place whole. A null hash or key is stored as "". 0 registered (the
 * id goes to user_id_out, 37 bytes, when not null); 1 "create: email already
 * registered"; -1 "not initialized", "create: empty email", "create: invalid
 * utf-8" (e-mail, hash or key not well-formed UTF-8), "create: profile too
 * large" (profile over 8191 bytes), "create: no free user id" (eight fresh
 * ids in a row named existing directories), "lock failed: <file>
 * (<reason>)", or the mkdir / atomic-write message. A registration that does not return 0
 * leaves nothing under users/ and never writes the out-buffer. */
VS_API int32_t vault_user_create(const char *email, const char *hash,
                                 uint32_t kdf_iterations, const char *key,
                                 char *user_id_out);

/* The stored profile.json text, cut at 16383 bytes (and at a NUL byte), or
 * null with "profile: bad user id" / "profile: not found". */
VS_API const char *vault_user_get_profile_json(const char *user_id);

/* ---- Ciphers ---------------------------------------------------------- */

/* Stores the JSON text byte for byte as ciphers/<id>.json, replacing a file
 * of that id. The id is the document's first "id" member when it is a safe
 * identifier (cut to 36 characters), else a fresh UUID; it goes to id_out
 * (37 bytes, may be null) on success only. 0 stored; -1 "cipher_save: bad
 * user id", "cipher_save: empty json", "cipher_save: invalid json", or the
 * atomic write's message. */
VS_API int32_t vault_cipher_save(const char *user_id, const char *json,
                                 char *id_out);

/* The live cipher text, or null with "cipher_get: bad id" / "cipher_get: not
 * found". A file of 65535 bytes or more gives the empty text (not null) and
 * no message, with the code VAULT_E_TOO_LARGE: use vault_cipher_get_alloc()
 * for those. */
VS_API const char *vault_cipher_get(const char *user_id, const char *cipher_id);

/* Moves the live cipher to trash (permanent == 0, replacing a trashed file of
 * that id) or erases it (permanent != 0; the trash is left alone). 0 done;
 * 1 "cipher_delete: not found" (no live file); -1 "cipher_delete: bad id",
 * "cipher_delete: remove <reason>", "cipher_delete: rename <reason>". */
VS_API int32_t vault_cipher_delete(const char *user_id, const char *cipher_id,
                                   int32_t permanent);

/* Moves a trashed cipher back, replacing a live file of that id. 0 restored;
 * 1 "restore: not in trash"; -1 "restore: bad id", "restore: rename <reason>". */
VS_API int32_t vault_cipher_restore_from_trash(const char *user_id,
                                               const char *cipher_id);

/* ---- Folders ---------------------------------------------------------- */

/* The folders.json text, unparsed, cut at 16383 bytes; "[]" when the list
 * cannot be read. Null with "folders: bad user id". */
VS_API const char *vault_folders_get_json(const char *user_id);

/* Adds or replaces (moving it to the end) the folder with the object's "id"
 * (a safe id cut to 36, else a fresh UUID), keeping only "name" (511 bytes),
 * "revisionDate" (127 bytes) and "object":"folder". The id goes to id_out on
 * success. 0 saved; -1 "folder_save: bad user id", "... empty json",
 * "... invalid json", "... re-read fail", "... corrupt folders.json",
 * "... alloc fail", "... arr add fail", "... write fail", or the atomic
 * write's message. Every failure leaves the list as it was. */
VS_API int32_t vault_folder_save(const char *user_id, const char *json,
                                 char *id_out);

/* Removes the first folder whose "id" string equals folder_id. 0 removed;
 * 1 "folder_delete: no folders" / "folder_delete: not found"; -1
 * "folder_delete: bad id", "... corrupt", "... alloc fail", "... write
 * fail", or the atomic write's message. */
VS_API int32_t vault_folder_delete(const char *user_id, const char *folder_id);

/* ---- Aggregate views -------------------------------------------------- */

/* The user's sync document: {"profile":..,"folders":[..],"ciphers":[..],
 * "domains":{..},"object":"sync"}, minified, at most 262142 characters.
 * Null with "sync: bad user id", "sync: user not found", "sync: corrupt
 * profile", "sync: payload too large" or "out of memory" (VAULT_E_NO_MEMORY:
 * memory ran out anywhere while the document was read or built; a document
 * with an item left out is never returned). A user deleted while its
 * document was read is not found: no part of a deleted user is returned. */
VS_API const char *vault_sync_generate_json(const char *user_id);

/* Store statistics {"users","ciphers","folders","trash","vault_bytes",
 * "root"} from directory listings (the first 64 users are inspected).
 * Null with "stats: not initialized". */
VS_API const char *vault_storage_get_stats_json(void);

/* ---- Writer lock -------------------------------------------------------
 * The lock that every writer of one user takes, for callers that need one
 * user's files to stand still (a backup, say). While the calling thread holds
 * it, it must not call that user's writers itself, nor register, change an
 * e-mail or delete a user (those take the store-wide lock first). */

/* Takes the user's writer lock for the calling thread, waiting for writers in
 * this and other processes. The hold belongs to this thread under the current
 * root, and a child this thread forks meanwhile inherits it (the lock ends when
 * both have released it); a child forked by another thread does not. 0 held; 1 "lock: not found" (no user directory);
 * -1 "lock: bad user id", "lock: already held", "lock: failed: <lock file> (<reason>)"
 * (the lock file cannot be opened or locked: never 0 without the lock held
 * across processes). */
VS_API int32_t vault_user_lock(const char *user_id);

/* Releases a lock taken by vault_user_lock on this thread. 0 released;
 * 1 "unlock: not held"; -1 "unlock: bad user id". */
VS_API int32_t vault_user_unlock(const char *user_id);

/* Takes the store-wide lock that registrations hold from their duplicate
 * check to their last write, for the calling thread, waiting for
 * registrations in this and other processes; while it is held no user
 * appears or half-appears (a backup lists the users under it). The thread
 * must not register users while holding it. 0 held; -1 "lock: not
 * initialized", "lock: already held", "lock: failed: <root>/users/.lock
 * (<reason>)". */
VS_API int32_t vault_storage_lock_registrations(void);

/* Releases the lock taken by vault_storage_lock_registrations on this
 * thread. 0 released; 1 "unlock: not held". */
VS_API int32_t vault_storage_unlock_registrations(void);

/* ---- Account lifecycle ------------------------------------------------
 * Changes of a registered user, its deletion, listings, the purge of old
 * trash and the revision that a server compares to answer "must I sync?".
 * The writers are atomic and durable like the others, locked across threads
 * and processes, and a refused call changes nothing. "No such user" means
 * that users/<id> is not a directory (for the two profile edits: no readable
 * profile.json either). */

/* Sets "masterPasswordHash", "kdfIterations" and "protectedKey" of the
 * profile in one atomic write, under the user's writer lock: each replaces
 * the first member of its name in place (a missing one is appended); every
 * other member keeps its value and place, and the profile is written
 * minified as registration writes it. Texts are escaped as at registration.
 * 0 done; 1 "set_credentials: user not found"; -1 "set_credentials: bad user
 * id", "... empty hash or key" (null or empty: a change must set both),
 * "... invalid utf-8", "... corrupt profile" (not a JSON object), "...
 * profile too large" (over 8191 bytes), or the atomic write's message. */
VS_API int32_t vault_user_set_credentials(const char *user_id,
                                          const char *master_password_hash,
                                          uint32_t kdf_iterations,
                                          const char *protected_key);

/* Sets the profile's "email" as vault_user_set_credentials sets its members,
 * under the store-wide registration lock and the user's writer lock, after
 * checking that no other user has the e-mail (compared as the lookup
 * compares). <root>/users/.stamp is rewritten before and after the profile,
 * so that the times of users/ move. 0 done (also when only the letter case
 * changes); 1 "set_email: email already registered"; -1 "set_email: bad
 * user id", "... empty email", "... invalid utf-8", "... user not found",
 * "... corrupt profile", "... profile too large", or an atomic write's
 * message. The rename of the profile is the change: -1 means the e-mail is
 * as it was, and once the profile is in place the call returns 0 (a last
 * stamp that cannot be written leaves the first, which keeps every lookup
 * checking this profile, so the change is seen all the same). */
VS_API int32_t vault_user_set_email(const char *user_id, const char *email);

/* Deletes the user with its profile, folders, ciphers and trash, under the
 * registration lock and the user's writer lock (writers waiting for it then
 * fail: the user is gone). One rename moves users/<id> to the hidden
 * users/.<id>.deleted.<seconds>, which every reader passes over, and the
 * tree is removed; what a deletion cut short leaves there is removed by the
 * next deletion (or vaultctl check --remove-stale-temp). The e-mail is free
 * at once. 0 deleted; 1 "user_delete: user not found"; -1 "user_delete: bad
 * user id", "user_delete: rename <reason>". */
VS_API int32_t vault_user_delete(const char *user_id);

/* The users the lookup finds, in directory order, with the lookup's filters
 * (a later user whose e-mail an earlier one holds is not listed):
 * [{"id":"<directory name>","email":"..."},...]. Heap text for vault_free().
 * 0 listed ("[]" when users/ cannot be read); -1 "users_list: not
 * initialized". */
VS_API int32_t vault_users_list_json_alloc(char **out, size_t *out_len);

/* The user's live ciphers (in_trash 0) or trashed ones (nonzero), named as
 * the sync takes them (not hidden, ending in ".json", no ".tmp."), in
 * directory order: [{"id":"..","bytes":N,"modified":"YYYY-MM-DDTHH:MM:SSZ"}]
 * with the file's size and modification time (UTC); for a trashed cipher
 * that is the time of its move to trash. Heap text for vault_free(). 0
 * listed; 1 "cipher_list: user not found" (also for a user deleted while
 * the listing ran); -1 "cipher_list: bad user id". */
VS_API int32_t vault_cipher_list_json_alloc(const char *user_id,
                                            int32_t in_trash, char **out,
                                            size_t *out_len);

/* Erases, under the user's writer lock, the trashed ciphers moved to trash
 * more than older_than_seconds ago (0: all moved before now). A move to trash
 * records its time as the file's modification time, leaving its bytes alone;
 * a time ahead of the clock is not old. A file system that keeps coarser
 * times (whole seconds on ext4 with 128-byte inodes, two on FAT) cuts that
 * time, so an age counts from the latest move its stamp allows: a file goes
 * up to that unit later, never earlier. purged_out (optional) receives the
 * number erased, on failure too. 0 done; 1 "trash_purge: user not found";
 * -1 "trash_purge: bad user id", "... negative age", "... remove <reason>"
 * (the files erased before it stay erased). */
VS_API int32_t vault_trash_purge(const char *user_id,
                                 int64_t older_than_seconds,
                                 uint32_t *purged_out);

/* The user's revision, milliseconds since the epoch (UTC): the latest
 * modification time of users/<id>, its ciphers/ and trash/ and its ".lock",
 * four status calls whatever the vault's size. Every change through the
 * library by any process (cipher save, move to trash, restore, erase, purge,
 * folder edit, credentials or e-mail change) sets ".lock" a millisecond past
 * the previous revision, or to the clock when that is later, so the value
 * moves on every change and never decreases, also when the clock is set
 * back (it then runs ahead of the clock). Where the file system keeps whole
 * seconds only, ".lock" also holds the revision as its text, and a non-empty
 * ".lock" is read as well (the later of the two counts). A user registered without a
 * ".lock" gets one from its first writer, which moves it once more.
 * Limits: a writer killed between its change and that step leaves only the
 * kernel's stamp of the change; a machine crash can lose the ".lock" time
 * and step back to the latest change's stamp. 0 (the value goes to
 * revision_ms_out when not null); 1 "revision: user not found"; -1
 * "revision: bad user id". */
VS_API int32_t vault_user_get_revision(const char *user_id,
                                       int64_t *revision_ms_out);
/* ---- Caches -----------------------------------------------------------
 * Lookups, registrations' duplicate check and syncs answer from what each
 * process keeps in memory: an index of the users' e-mails and the texts of
 * recent sync documents. Both are checked against the stamps of the
 * directories every library write renames into before they are used, so
 * results are those of reading the files; see the README on what directory
 * stamps cannot see (files rewritten in place by other programs). */

/* The default most memory the caches of one process may hold. */
#define VAULT_STORAGE_CACHE_DEFAULT_LIMIT (64ull * 1024 * 1024)

/* Sets the most memory the caches may hold (least recently used users'
 * entries leave first); 0 turns every cache off. Always 0. */
VS_API int32_t vault_storage_set_cache_limit(uint64_t bytes);

/* Empties this process's caches; they refill as they are used. */
VS_API void vault_storage_cache_drop(void);

/* The default most memory this process's in-memory index of e-mails may
 * hold, a budget of its own beside the caches' limit (syncs never evict
 * it). */
#define VAULT_STORAGE_INDEX_DEFAULT_LIMIT (128ull * 1024 * 1024)

/* Sets the most memory the in-memory index of e-mails may hold; 0 keeps
 * none. Lookups that it cannot serve (it does not fit, it is not built
 * yet) answer from the index's on-disk part, users/.store/emails, which every
 * writer keeps, or from the scan that stops at its match. With the cache
 * limit at 0 lookups scan, whatever this says. Always 0. */
VS_API int32_t vault_storage_set_index_limit(uint64_t bytes);

/* Whether the writers of this process save through the journal (1, the
 * default) or sync each file they write (0). Through the journal, a save is
 * made durable by one flush of the user's journal file,
 * <root>/users/.store/journal/<user id>, and its files are then replaced
 * without waiting on their own flushes (cipher saves that threads make to
 * one user at the same time share one flush); the store's file system is made
 * durable in one go when a journal fills, and a journal left by a power
 * loss is replayed before the store is read. Where the store's file system
 * is not one whose rules this relies on (a network or distributed file
 * system) every write syncs its own files whatever this says. Returns the
 * setting it replaces. */
VS_API int32_t vault_storage_set_journal(int32_t on);

/* Makes every process on the store drop what its caches hold (for files
 * edited by hand), by rewriting <root>/users/.refresh. 0 done; -1
 * "refresh: not initialized" or the atomic write's message. */
VS_API int32_t vault_storage_refresh(void);

/* ---- Uncapped variants -----------------------------------------------------
 * Same checks and messages as the capped operations, without their size
 * limits or cuts. On success (0) *out receives a new NUL-terminated heap text
 * and *out_len its length; release it with vault_free(). 1 where the capped
 * operation reports not found, -1 on failure (also "<op>: null argument"
 * when out or out_len is null, as for vault_users_list_json_alloc and
 * vault_cipher_list_json_alloc); on 1 and -1 neither out-argument is
 * written. They never touch the capped operations' buffers.
 * Use them whenever a text may exceed the capped limits above. */

/* 1 "profile: not found"; -1 "profile: bad user id". */
VS_API int32_t vault_user_get_profile_json_alloc(const char *user_id,
                                                 char **out, size_t *out_len);

/* 1 "cipher_get: not found"; -1 "cipher_get: bad id". */
VS_API int32_t vault_cipher_get_alloc(const char *user_id,
                                      const char *cipher_id, char **out,
                                      size_t *out_len);

/* "[]" when the list cannot be read; -1 "folders: bad user id". */
VS_API int32_t vault_folders_get_json_alloc(const char *user_id, char **out,
                                            size_t *out_len);

/* 1 "sync: user not found"; -1 "sync: bad user id", "sync: corrupt profile",
 * "out of memory" (as for the capped call). */
VS_API int32_t vault_sync_generate_json_alloc(const char *user_id, char **out,
                                              size_t *out_len);

/* Releases a text from an _alloc variant; null is ignored. */
VS_API void vault_free(void *text);

/* ---- Storage helpers ---------------------------------------------------
 * The primitives the library is built on, exported for the host server. */

/* Records a printf-style message (cut to 1023 characters) as the calling
 * thread's last error. */
VS_API void vs_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The calling thread's last-error text; the same as vault_storage_last_error. */
VS_API const char *vs_error_str(void);

/* Reads a whole regular file into a new NUL-terminated heap buffer (release
 * it with free()); *out_len is the byte count. The open never blocks, and
 * anything but a regular file is refused: "read failed: <path> (Is a
 * directory)" for a directory, "(Invalid argument)" for a FIFO, device or
 * socket. 0 success; -1 "read failed: <path> (<reason>)" or "out of
 * memory". An ESTALE answer is retried from the path a few times. The
 * out-arguments are written on success only. */
VS_API int32_t vs_read_file(const char *path, char **out_buf,
                            uint64_t *out_len);

/* Replaces the file at path with len bytes, atomically and durably (mode
 * 0600). 0 success; -1 "open failed: <tmp> (<reason>)", "write failed:
 * <path> (<reason>)", "close failed: <path>", "rename failed: <tmp> ->
 * <path>"; on failure the target is unchanged and no temporary file remains. */
VS_API int32_t vs_atomic_write(const char *path, const void *data,
                               uint64_t len);

/* rename(2): 0, or -1 with errno set; records no message, but sets the
 * error code (the class of errno) and vault_storage_last_errno(). */
VS_API int32_t vs_rename_replace(const char *src, const char *dst);

/* Creates one directory (mode 0700) unless something exists at the path.
 * 0 exists or created; -1 "mkdir failed: <path> (<reason>)". */
VS_API int32_t vs_mkdir(const char *path);

/* Writes a random version-4 UUID text (36 characters + NUL) to out, which
 * holds at least 37 bytes. 0; -1 "uuid: null argument" for a null out. */
VS_API int32_t vs_uuid_generate(char *out);

/* Path builders over the current root; a path that does not fit is cut at
 * cap - 1 and terminated. Identifiers are not tested here. vs_user_dir
 * returns the length of the whole path, also when it was cut. */
VS_API int32_t vs_user_dir(char *out, uint64_t cap, const char *user_id);
VS_API void vs_profile_path(char *out, uint64_t cap, const char *user_id);
VS_API void vs_folders_path(char *out, uint64_t cap, const char *user_id);
/* ciphers/<id>.json when in_trash is 0, trash/<id>.json otherwise. */
VS_API void vs_cipher_path(char *out, uint64_t cap, const char *user_id,
                           const char *cipher_id, int32_t in_trash);

/* 1 when the two e-mails are equal ignoring letter case (strcasecmp in the
 * current locale), else 0. Neither may be null. */
VS_API int32_t vs_email_equal(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* VAULT_STORAGE_H */

/*
 * server_start.c - the first steps of a vault server on vault-storage.
 *
 * Starts the store, registers a user (or finds that it is registered),
 * logs the user in by e-mail and compares the master-password hash itself,
 * saves two ciphers and lists them through a sync. Every failure is reported
 * with the library's message from vault_storage_last_error().
 *
 *   ./server_start [STORAGE_ROOT]      (default: ./example-data)
 *
 * The client does all cryptography: the hash, the protected key and the
 * cipher documents below stand for what a client would send.
 */
#include <vault_storage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prints what failed and the library's reason; returns 1 for main. */
static int fail(const char *what)
{
    fprintf(stderr, "server_start: %s: %s\n", what, vault_storage_last_error());
    return 1;
}

/* Compares two texts in time that depends only on their length, so that a
 * login check does not tell how much of a hash was right. */
static int same_secret(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b), i;
    unsigned char diff = (unsigned char)(la != lb);
    for (i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

/* Prints each element of the sync document's "ciphers" array on a line of
 * its own and returns how many there were (-1 when the array is missing).
 * A real server hands the whole document to the client as it is; this walk
 * only needs to tell strings from structure. */
static int list_ciphers(const char *sync)
{
    const char *p = strstr(sync, "\"ciphers\":[");
    const char *start;
    int depth = 0, in_string = 0, n = 0;
    if (!p) return -1;
    p += strlen("\"ciphers\":[");
    start = p;
    for (; *p; p++) {
        if (in_string) {
            if (*p == '\\' && p[1]) p++;
            else if (*p == '"') in_string = 0;
            continue;
        }
        if (*p == '"') in_string = 1;
        else if (*p == '{' || *p == '[') depth++;
        else if ((*p == ',' || *p == ']') && depth == 0) {
            if (p > start) {
                printf("  cipher %d: %.*s\n", ++n, (int)(p - start), start);
            }
            if (*p == ']') return n;
            start = p + 1;
        } else if (*p == '}' || *p == ']') depth--;
    }
    return -1;
}

int main(int argc, char **argv)
{
    const char *root = argc > 1 ? argv[1] : "./example-data";
    const char *email = "author@example.com";
    const char *client_hash = "client-side-pbkdf2-hash";
    char user_id[VAULT_ID_BUFFER_SIZE];
    char stored_hash[VAULT_HASH_BUFFER_SIZE] = "";
    char stored_key[VAULT_KEY_BUFFER_SIZE] = "";
    char cipher_id[VAULT_ID_BUFFER_SIZE];
    uint32_t kdf = 0;
    char *sync = NULL;
    size_t sync_len = 0;
    int32_t rc;

    /* 1. Start the store: creates the root, users/ and config.json. */
    if (vault_storage_init(root) != 0) return fail("start");

    /* 2. Register; 1 means the e-mail is taken, which is fine on a rerun. */
    rc = vault_user_create(email, client_hash, 600000, "client-protected-key", user_id);
    if (rc < 0) return fail("register");
    printf("%s %s\n", rc == 0 ? "registered" : "already registered:", email);

    /* 3. Log in: look the user up by e-mail, then compare the hash here;
     *    the library checks no password. */
    rc = vault_user_find_by_email(email, user_id, &kdf, stored_hash, stored_key);
    if (rc < 0) return fail("login");
    if (rc == 1) {
        fprintf(stderr, "server_start: login: no user with e-mail %s\n", email);
        return 1;
    }
    if (!same_secret(stored_hash, client_hash)) {
        fprintf(stderr, "server_start: login: wrong master-password hash\n");
        return 1;
    }
    printf("logged in as %s (%u KDF iterations)\n", user_id, (unsigned)kdf);

    /* 4. Save ciphers: the document is stored byte for byte under its "id". */
    if (vault_cipher_save(user_id, "{\"id\":\"example-login\",\"kind\":\"login\",\"data\":\"enc:login-data\"}", cipher_id) != 0)
        return fail("save cipher");
    printf("saved cipher %s\n", cipher_id);
    if (vault_cipher_save(user_id, "{\"id\":\"example-note\",\"kind\":\"note\",\"data\":\"enc:note-data\"}", cipher_id) != 0)
        return fail("save cipher");
    printf("saved cipher %s\n", cipher_id);

    /* 5. Sync through the uncapped variant, which has no size limit. */
    rc = vault_sync_generate_json_alloc(user_id, &sync, &sync_len);
    if (rc != 0) return fail("sync");
    printf("sync document: %zu bytes\n", sync_len);
    if (list_ciphers(sync) < 0) {
        fprintf(stderr, "server_start: sync: no cipher list in the document\n");
        vault_free(sync);
        return 1;
    }
    vault_free(sync);

    vault_storage_cleanup();
    return 0;
}

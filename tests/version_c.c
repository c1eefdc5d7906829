/* The public header as a C program sees it: the version macros must be
 * plain integer constants that work in #if, and the text a string literal. */
#include "vault_storage.h"

#if !defined(VAULT_STORAGE_VERSION_NUMBER) || VAULT_STORAGE_VERSION_NUMBER < 1
#error "VAULT_STORAGE_VERSION_NUMBER is missing or not a positive constant"
#endif
#if VAULT_STORAGE_VERSION_NUMBER != \
    VAULT_STORAGE_VERSION_MAJOR * 10000 + VAULT_STORAGE_VERSION_MINOR * 100 + VAULT_STORAGE_VERSION_PATCH
#error "VAULT_STORAGE_VERSION_NUMBER does not follow from its parts"
#endif

static const char c_version_text[] = VAULT_STORAGE_VERSION;

const char *version_seen_from_c(long *number) {
    *number = VAULT_STORAGE_VERSION_NUMBER;
    return c_version_text;
}

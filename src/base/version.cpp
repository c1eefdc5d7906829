// The version the library was built as, for callers that compare it with the
// header they were compiled against.
#include "base/base.h"

static_assert(VAULT_STORAGE_VERSION_MINOR < 100 && VAULT_STORAGE_VERSION_PATCH < 100,
              "the version number keeps two decimal digits for minor and patch");

using vs::guarded;

extern "C" VS_API int32_t vault_storage_version_number(void) {
    return guarded<int32_t>(VAULT_STORAGE_VERSION_NUMBER, [] { return VAULT_STORAGE_VERSION_NUMBER; });
}

extern "C" VS_API const char *vault_storage_version(void) {
    return guarded<const char *>(VAULT_STORAGE_VERSION, [] { return VAULT_STORAGE_VERSION; });
}

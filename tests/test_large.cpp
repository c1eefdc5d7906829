// Large vaults through the uncapped variants: a sync of thousands of
// ciphers, texts beyond the fixed result buffers, the same bytes as the
// capped operations where those return a text, failures that write nothing,
// and the heap a large sync needs at its peak.
#include "support.h"

#include "common/heap_count.h"

#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>

using namespace vt;

// ---- Heap accounting ----------------------------------------------------------------
// The counting allocator of tests/common: builds with sanitizers keep their
// own allocator, and there the heap check skips itself.
namespace {

// ---- Realistic vault items ------------------------------------------------------------

// Text that looks like a client-encrypted field: "2.<iv>|<data>|<mac>" in
// base64. Only characters that need no JSON escape, so a written cipher is
// already in the writer's minified form.
std::string sealed(std::mt19937 &rng, std::size_t data_len) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto b64 = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += abc[rng() % 64];
        return s + "==";
    };
    return "2." + b64(22) + "|" + b64(data_len) + "|" + b64(42);
}

std::string cipher_id(std::size_t i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-5e1f-4c2a-9b3d-%012zx", (i * 2654435761u) & 0xffffffffu, i);
    return id;
}

std::string cipher_text(const std::string &id, std::size_t notes_len, std::mt19937 &rng) {
    return "{\"id\":\"" + id + "\",\"type\":1,\"name\":\"" + sealed(rng, 30) + "\",\"notes\":\"" +
           sealed(rng, notes_len) + "\",\"favorite\":false,\"login\":{\"username\":\"" + sealed(rng, 42) +
           "\",\"password\":\"" + sealed(rng, 42) + "\",\"uri\":\"" + sealed(rng, 86) +
           "\"},\"fields\":[{\"name\":\"" + sealed(rng, 22) + "\",\"value\":\"" + sealed(rng, 42) +
           "\",\"type\":0}],\"revisionDate\":\"2024-03-01T10:00:00.000Z\",\"object\":\"cipher\"}";
}

std::string serialize(yyjson_val *v) {
    size_t len = 0;
    char *text = yyjson_val_write(v, 0, &len);
    std::string out = text ? std::string(text, len) : std::string();
    std::free(text);
    return out;
}

// Result of one uncapped call.
struct Got {
    int32_t rc;
    std::string text;
};

template <typename F>
Got take(F &&call) {
    char *out = nullptr;
    size_t len = 0;
    int32_t rc = call(&out, &len);
    Got g{rc, {}};
    if (rc == 0) {
        EXPECT_NE(out, nullptr);
        if (out) {
            EXPECT_EQ(out[len], '\0');
            g.text.assign(out, len);
        }
        vault_free(out);
    }
    return g;
}

Got profile_alloc(const std::string &uid) {
    return take([&](char **o, size_t *l) { return vault_user_get_profile_json_alloc(uid.c_str(), o, l); });
}
Got cipher_alloc(const std::string &uid, const std::string &cid) {
    return take([&](char **o, size_t *l) { return vault_cipher_get_alloc(uid.c_str(), cid.c_str(), o, l); });
}
Got folders_alloc(const std::string &uid) {
    return take([&](char **o, size_t *l) { return vault_folders_get_json_alloc(uid.c_str(), o, l); });
}
Got sync_alloc(const std::string &uid) {
    return take([&](char **o, size_t *l) { return vault_sync_generate_json_alloc(uid.c_str(), o, l); });
}

class AllocTest : public StoreTest {};

constexpr std::size_t kCiphers = 5000;

// A user with 5,000 ciphers of about 1.5 KB. A few go through the real save;
// the others are written directly, which is what the save leaves on disk.
class LargeVault : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        uid_ = make_user();
    }

    // (Re)fills the ciphers directory; notes_len sets the size of an item.
    void fill(std::size_t notes_len) {
        fs::remove_all(user_dir(uid_) / "ciphers");
        fs::create_directory(user_dir(uid_) / "ciphers");
        texts_.clear();
        bytes_ = 0;
        std::mt19937 rng(20240301);
        for (std::size_t i = 0; i < kCiphers; ++i) {
            const std::string id = cipher_id(i);
            std::string text = cipher_text(id, notes_len, rng);
            if (i % 2000 == 0) {
                char got[VAULT_ID_BUFFER_SIZE];
                ASSERT_EQ(vault_cipher_save(uid_.c_str(), text.c_str(), got), 0) << last_error();
                ASSERT_EQ(id, got);
            } else {
                spit(cipher_file(uid_, id), text);
            }
            bytes_ += text.size();
            texts_.emplace(id, std::move(text));
        }
    }

    std::string uid_;
    std::map<std::string, std::string> texts_;  // cipher id -> stored text
    std::size_t bytes_ = 0;
};

// Why this process cannot count the heap (a sanitizer's or valgrind's
// allocator in place of the counting wrappers), or null.
const char *no_heap_counting() {
    if (!heap::available()) return "the sanitizer's allocator replaces the counting wrappers";
    if (const char *pre = std::getenv("LD_PRELOAD"); pre && std::strstr(pre, "vgpreload"))
        return "valgrind replaces the allocator";
    return nullptr;
}

}  // namespace

// Until the stamps of the files just written are older than the file
// system's timestamp granularity, a cache checks every input again.
void let_stamps_age(const fs::path &dir) {
    struct stat sb {};
    stat(dir.c_str(), &sb);
    usleep(sb.st_mtim.tv_nsec == 0 ? 2'100'000 : 150'000);
}

TEST_F(LargeVault, CachedSyncPeaksWithinTwiceTheDocumentAndKeepsWithinItsLimit) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(fill(500));
    vault_storage_set_cache_limit(0);
    const Got plain = sync_alloc(uid_);
    ASSERT_EQ(plain.rc, 0) << last_error();
    const long long len = static_cast<long long>(plain.text.size());

    struct Measured {
        long long peak, held;  // held: what stays allocated beside the returned text
        std::string text;
    };
    auto measure = [&]() {
        char *out = nullptr;
        size_t n = 0;
        heap::start();
        EXPECT_EQ(vault_sync_generate_json_alloc(uid_.c_str(), &out, &n), 0) << last_error();
        const long long held = heap::live() - static_cast<long long>(n);
        Measured m{heap::stop(), held, std::string(out ? out : "", n)};
        vault_free(out);
        return m;
    };

    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    let_stamps_age(user_dir(uid_) / "ciphers");
    const Measured cold = measure();
    EXPECT_EQ(cold.text, plain.text);
    // The cache keeps one copy of the document and the place of each item.
    EXPECT_GE(cold.held, len);
    EXPECT_LE(cold.held, len + len / 4);
    EXPECT_LE(cold.peak, 2 * len + len / 4) << "a cold build with the cache on: peak " << cold.peak << " for " << len;
    const Measured warm = measure();
    EXPECT_EQ(warm.text, plain.text);
    EXPECT_LE(warm.peak, 2 * len) << "a sync served from the cache";
    EXPECT_LE(warm.held, 8192) << "only the returned text, rounded up by the allocator";

    // Below the size of the document, nothing is kept, and the result is the same.
    vault_storage_cache_drop();
    vault_storage_set_cache_limit(static_cast<uint64_t>(len / 2));
    const Measured small = measure();
    EXPECT_EQ(small.text, plain.text);
    EXPECT_LE(small.held, len / 2);
}

TEST_F(LargeVault, SyncCarriesEveryCipherThroughTheVariantButNotTheCappedCall) {
    ASSERT_NO_FATAL_FAILURE(fill(520));
    ASSERT_GT(bytes_ / kCiphers, 1400u);
    ASSERT_LT(bytes_ / kCiphers, 1600u);

    const Got got = sync_alloc(uid_);
    ASSERT_EQ(got.rc, 0) << last_error();
    EXPECT_GT(got.text.size(), bytes_);
    yyjson_doc *doc = yyjson_read(got.text.data(), got.text.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);

    std::vector<std::string> keys;
    size_t idx, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, idx, max, key, val) keys.emplace_back(yyjson_get_str(key));
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "folders", "ciphers", "domains", "object"}));

    // Each element is one stored cipher, whole; together they are all of them.
    yyjson_val *ciphers = yyjson_obj_get(root, "ciphers");
    ASSERT_EQ(yyjson_arr_size(ciphers), kCiphers);
    std::map<std::string, int> seen;
    yyjson_val *el;
    yyjson_arr_foreach(ciphers, idx, max, el) {
        const char *id = yyjson_get_str(yyjson_obj_get(el, "id"));
        ASSERT_NE(id, nullptr);
        auto it = texts_.find(id);
        ASSERT_NE(it, texts_.end()) << id;
        EXPECT_EQ(serialize(el), it->second);
        ++seen[id];
    }
    EXPECT_EQ(seen.size(), kCiphers);
    yyjson_doc_free(doc);

    EXPECT_EQ(vault_sync_generate_json(uid_.c_str()), nullptr);
    EXPECT_EQ(last_error(), "sync: payload too large");
}

TEST_F(LargeVault, SyncPeakHeapStaysWithinTwiceTheDocument) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;

    // The build's own peak, without the copy a cache keeps (measured below).
    vault_storage_set_cache_limit(0);
    // Items from about 1.3 to 1.7 KB, each vault synced twice: a server
    // syncs again and again, and once a large text has been freed the
    // platform allocator serves the next growing one differently (from its
    // heap, where a move is a copy, instead of from a mapping of its own).
    for (std::size_t notes : {300u, 400u, 500u, 600u, 700u}) {
        ASSERT_NO_FATAL_FAILURE(fill(notes));
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE("sync " + std::to_string(round) + " of items of " + std::to_string(bytes_ / kCiphers) +
                         " bytes");
            char *out = nullptr;
            size_t len = 0;
            heap::start();
            ASSERT_EQ(vault_sync_generate_json_alloc(uid_.c_str(), &out, &len), 0) << last_error();
            const long long held = heap::live();
            const long long peak = heap::stop();
            // The returned text itself is live heap: proof that the count
            // sees the library's allocations.
            EXPECT_GE(held, static_cast<long long>(len));
            EXPECT_LE(peak, 2 * static_cast<long long>(len))
                << "peak " << peak << " bytes for a document of " << len << " bytes";
            vault_free(out);
        }
    }
}

// ---- The variants against the capped operations ------------------------------------------

TEST_F(AllocTest, VariantsReturnTheCappedBytesWheneverThoseAreReturned) {
    const std::string uid = make_user();
    const std::string cid = "item";
    const fs::path profile = user_dir(uid) / "profile.json";
    const fs::path list = user_dir(uid) / "folders.json";
    const fs::path cipher = cipher_file(uid, cid);
    const std::string corpus[] = {
        slurp(profile),
        "{ \"a\" : 1 , \"a\" : { \"a\" : [ ] } , \"b\" : \"two\" }\n",
        "[1, \"x\", null, true, false, {\"k\": []}, [[]], -0, 1e2, 1.5E+3, 18446744073709551616]",
        "\"a bare string\"",
        "-12.5e3",
        "true",
        "false",
        "null",
        "{\"s\":\"\\\" \\\\ \\/ \\u00e9 \\ud83d\\ude00 \\u0001 \\n\\t\"}",
        ("[\"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\", {\"\xc3\xa9\":\"\xc3\xa9\"}]"),
        "{\"unfinished\":",
        "",
    };
    for (const std::string &text : corpus) {
        SCOPED_TRACE("text '" + text + "'");
        spit(profile, text);
        spit(list, text);
        spit(cipher, text);

        const char *p = vault_user_get_profile_json(uid.c_str());
        ASSERT_NE(p, nullptr) << last_error();
        const Got gp = profile_alloc(uid);
        EXPECT_EQ(gp.rc, 0);
        EXPECT_EQ(gp.text, p);

        const char *c = vault_cipher_get(uid.c_str(), cid.c_str());
        ASSERT_NE(c, nullptr) << last_error();
        const Got gc = cipher_alloc(uid, cid);
        EXPECT_EQ(gc.rc, 0);
        EXPECT_EQ(gc.text, c);

        const char *f = vault_folders_get_json(uid.c_str());
        ASSERT_NE(f, nullptr) << last_error();
        const Got gf = folders_alloc(uid);
        EXPECT_EQ(gf.rc, 0);
        EXPECT_EQ(gf.text, f);

        // The sync: the same text, or the same failure and message.
        const char *s = vault_sync_generate_json(uid.c_str());
        const std::string capped_error = last_error();
        const Got gs = sync_alloc(uid);
        if (s) {
            EXPECT_EQ(gs.rc, 0) << last_error();
            EXPECT_EQ(gs.text, s);
        } else {
            EXPECT_NE(gs.rc, 0);
            EXPECT_EQ(last_error(), capped_error);
        }
    }
}

TEST_F(AllocTest, VariantsReturnWholeTextsWhereTheCappedOperationsCut) {
    const std::string uid = make_user();
    const auto padded = [](std::size_t size) {
        std::string s = "{\"pad\":\"" + std::string(size - 10, 'p') + "\"}";
        return s;
    };
    struct Case {
        const char *what;
        fs::path file;
        std::size_t size;
        std::size_t capped;  // bytes the capped operation returns
        std::function<const char *()> get;
        std::function<Got()> get_alloc;
    };
    const Case cases[] = {
        {"profile at its cut", user_dir(uid) / "profile.json", VAULT_PROFILE_MAX, VAULT_PROFILE_MAX,
         [&] { return vault_user_get_profile_json(uid.c_str()); }, [&] { return profile_alloc(uid); }},
        {"profile beyond it", user_dir(uid) / "profile.json", 20000, VAULT_PROFILE_MAX,
         [&] { return vault_user_get_profile_json(uid.c_str()); }, [&] { return profile_alloc(uid); }},
        {"folders at the cut", user_dir(uid) / "folders.json", VAULT_FOLDERS_MAX, VAULT_FOLDERS_MAX,
         [&] { return vault_folders_get_json(uid.c_str()); }, [&] { return folders_alloc(uid); }},
        {"folders beyond it", user_dir(uid) / "folders.json", 20000, VAULT_FOLDERS_MAX,
         [&] { return vault_folders_get_json(uid.c_str()); }, [&] { return folders_alloc(uid); }},
        {"cipher at its limit", cipher_file(uid, "big"), VAULT_CIPHER_MAX, VAULT_CIPHER_MAX,
         [&] { return vault_cipher_get(uid.c_str(), "big"); }, [&] { return cipher_alloc(uid, "big"); }},
        {"cipher beyond it", cipher_file(uid, "big"), VAULT_CIPHER_MAX + 1, 0,
         [&] { return vault_cipher_get(uid.c_str(), "big"); }, [&] { return cipher_alloc(uid, "big"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = padded(c.size);
        ASSERT_EQ(text.size(), c.size);
        spit(c.file, text);
        const char *capped = c.get();
        ASSERT_NE(capped, nullptr) << last_error();
        EXPECT_EQ(std::string(capped), text.substr(0, c.capped));
        const Got got = c.get_alloc();
        EXPECT_EQ(got.rc, 0) << last_error();
        EXPECT_EQ(got.text, text);
    }
}

TEST_F(AllocTest, LargeCipherAndLongFolderListComeBackWhole) {
    const std::string uid = make_user();
    std::mt19937 rng(7);

    std::string big = "{\"id\":\"big\",\"notes\":\"" + sealed(rng, 100000) + "\"}";
    big.resize(100000 - 2);
    big += "\"}";
    ASSERT_EQ(big.size(), 100000u);
    char id[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_cipher_save(uid.c_str(), big.c_str(), id), 0) << last_error();
    const Got cipher = cipher_alloc(uid, "big");
    EXPECT_EQ(cipher.rc, 0) << last_error();
    EXPECT_EQ(cipher.text, big);

    // 999 folders as the save writes them, then the 1,000th through the save.
    std::string list = "[";
    for (int i = 0; i < 999; ++i) {
        list += std::string(i ? "," : "") + "{\"id\":\"" + cipher_id(static_cast<std::size_t>(i)) +
                "\",\"name\":\"" + sealed(rng, 30) + "\",\"revisionDate\":\"2024-03-01T10:00:00.000Z\"," +
                "\"object\":\"folder\"}";
    }
    spit(user_dir(uid) / "folders.json", list + "]");
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"last\",\"name\":\"2.bGFzdA==|eA==|eQ==\"}", id), 0)
        << last_error();
    const std::string stored = slurp(user_dir(uid) / "folders.json");
    ASSERT_GT(stored.size(), static_cast<std::size_t>(VAULT_FOLDERS_MAX));
    const Got folders = folders_alloc(uid);
    EXPECT_EQ(folders.rc, 0) << last_error();
    EXPECT_EQ(folders.text, stored);

    // The sync carries all of them too.
    const Got sync = sync_alloc(uid);
    ASSERT_EQ(sync.rc, 0) << last_error();
    yyjson_doc *doc = yyjson_read(sync.text.data(), sync.text.size(), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(root, "folders")), 1000u);
    yyjson_val *ciphers = yyjson_obj_get(root, "ciphers");
    ASSERT_EQ(yyjson_arr_size(ciphers), 1u);
    EXPECT_EQ(serialize(yyjson_arr_get_first(ciphers)), big);
    yyjson_doc_free(doc);
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(AllocTest, FailedVariantsWriteNoOutArgumentAndLeaveCappedResultsAlone) {
    const std::string uid = make_user();
    char id[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"live\",\"v\":1}", id), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"gone\",\"v\":2}", id), 0) << last_error();
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "gone", 0), 0) << last_error();
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"f\",\"name\":\"Work\"}", id), 0) << last_error();
    const std::string corrupt = make_user("corrupt@example.com");
    spit(user_dir(corrupt) / "profile.json", "[]");

    // Results of the capped operations, to be read again at the end.
    const char *profile = vault_user_get_profile_json(uid.c_str());
    const char *cipher = vault_cipher_get(uid.c_str(), "live");
    const char *folders = vault_folders_get_json(uid.c_str());
    const char *sync = vault_sync_generate_json(uid.c_str());
    ASSERT_TRUE(profile && cipher && folders && sync) << last_error();
    const std::string texts[] = {profile, cipher, folders, sync};

    using Call = std::function<int32_t(const char *uid, char **, size_t *)>;
    const Call get_profile = vault_user_get_profile_json_alloc;
    const Call get_folders = vault_folders_get_json_alloc;
    const Call get_sync = vault_sync_generate_json_alloc;
    const auto get_cipher = [](const char *cid) -> Call {
        return [cid](const char *u, char **o, size_t *l) { return vault_cipher_get_alloc(u, cid, o, l); };
    };
    const std::string long_id(65, 'a');
    struct Case {
        const char *what;
        Call call;
        const char *user;
        int32_t rc;
        const char *message;
    };
    const Case cases[] = {
        {"profile, unsafe id", get_profile, "../x", -1, "profile: bad user id"},
        {"profile, null id", get_profile, nullptr, -1, "profile: bad user id"},
        {"profile, unknown user", get_profile, "nobody", 1, "profile: not found"},
        {"cipher, unsafe user id", get_cipher("live"), "a/b", -1, "cipher_get: bad id"},
        {"cipher, unsafe cipher id", get_cipher("../live"), uid.c_str(), -1, "cipher_get: bad id"},
        {"cipher, long cipher id", get_cipher(long_id.c_str()), uid.c_str(), -1, "cipher_get: bad id"},
        {"cipher, null cipher id", get_cipher(nullptr), uid.c_str(), -1, "cipher_get: bad id"},
        {"cipher, unknown", get_cipher("missing"), uid.c_str(), 1, "cipher_get: not found"},
        {"cipher, in trash", get_cipher("gone"), uid.c_str(), 1, "cipher_get: not found"},
        {"folders, unsafe id", get_folders, "", -1, "folders: bad user id"},
        {"folders, long id", get_folders, long_id.c_str(), -1, "folders: bad user id"},
        {"sync, unsafe id", get_sync, "a.b", -1, "sync: bad user id"},
        {"sync, unknown user", get_sync, "nobody", 1, "sync: user not found"},
        {"sync, corrupt profile", get_sync, corrupt.c_str(), -1, "sync: corrupt profile"},
    };
    char marker = 'm';
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *out = &marker;
        size_t len = 4242;
        EXPECT_EQ(c.call(c.user, &out, &len), c.rc);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(out, &marker);
        EXPECT_EQ(len, 4242u);
        // Successful variant calls in between leave the capped results alone too.
        EXPECT_EQ(take([&](char **o, size_t *l) { return get_cipher("live")(uid.c_str(), o, l); }).rc, 0);
        EXPECT_EQ(take([&](char **o, size_t *l) { return get_sync(uid.c_str(), o, l); }).rc, 0);
    }
    EXPECT_EQ(profile_alloc(uid).rc, 0);
    EXPECT_EQ(folders_alloc(uid).rc, 0);

    EXPECT_EQ(std::string(profile), texts[0]);
    EXPECT_EQ(std::string(cipher), texts[1]);
    EXPECT_EQ(std::string(folders), texts[2]);
    EXPECT_EQ(std::string(sync), texts[3]);

    // Without a root every variant fails as for an unsafe id.
    vault_storage_cleanup();
    const Case after_cleanup[] = {
        {"profile", get_profile, uid.c_str(), -1, "profile: bad user id"},
        {"cipher", get_cipher("live"), uid.c_str(), -1, "cipher_get: bad id"},
        {"folders", get_folders, uid.c_str(), -1, "folders: bad user id"},
        {"sync", get_sync, uid.c_str(), -1, "sync: bad user id"},
    };
    for (const Case &c : after_cleanup) {
        SCOPED_TRACE(std::string(c.what) + " after cleanup");
        char *out = &marker;
        size_t len = 4242;
        EXPECT_EQ(c.call(c.user, &out, &len), c.rc);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(out, &marker);
        EXPECT_EQ(len, 4242u);
    }
}

// ---- Memory a call leaves behind --------------------------------------------------------

// The e-mail index of a store of a few thousand users counts against its
// own budget (the index limit): below its size it is not kept (every lookup
// still answers), above it what stays allocated after a lookup is within
// the limit.
TEST_F(AllocTest, EmailIndexKeepsWithinTheCacheLimit) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;
    constexpr int kUsers = 3000;
    const std::string key(300, 'k');
    for (int i = 0; i < kUsers; ++i) {
        const fs::path dir = root_ / "users" / ("u" + std::to_string(i));
        fs::create_directory(dir);
        spit(dir / "profile.json", "{\"email\":\"user" + std::to_string(i) +
                                        "@example.com\",\"masterPasswordHash\":\"hash\",\"kdfIterations\":" +
                                        std::to_string(i) + ",\"protectedKey\":\"" + key + "\"}");
    }
    auto held_after_lookup = [&](const char *email, int want) {
        heap::start();
        uint32_t kdf = 0;
        EXPECT_EQ(vault_user_find_by_email(email, nullptr, &kdf, nullptr, nullptr), want) << email;
        const long long held = heap::live();
        heap::stop();
        return held;
    };
    vault_storage_cache_drop();
    const long long full = held_after_lookup("user2999@example.com", 0);
    // An entry per user, but no user's key (only the recent hits' are kept).
    EXPECT_GT(full, static_cast<long long>(kUsers) * 32) << "the index holds an entry per user";
    EXPECT_LT(full, static_cast<long long>(kUsers) * 300) << "the index holds every user's key";

    for (uint64_t limit : {static_cast<uint64_t>(full / 2), static_cast<uint64_t>(full * 2)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        vault_storage_cache_drop();
        ASSERT_EQ(vault_storage_set_cache_limit(limit), 0);
        ASSERT_EQ(vault_storage_set_index_limit(limit), 0);
        EXPECT_LE(held_after_lookup("user17@example.com", 0), static_cast<long long>(limit));
        EXPECT_LE(held_after_lookup("nobody@example.com", 1), static_cast<long long>(limit));
    }
    vault_storage_set_index_limit(VAULT_STORAGE_INDEX_DEFAULT_LIMIT);
}

// A read of a large file goes through a per-thread scratch buffer; a large
// one is released when the call ends, not kept until the thread's next read.
// A capped get of a cipher over the cap decides from the file's size and
// never reads it.
TEST_F(AllocTest, LargeReadsKeepNoMemoryAfterTheCall) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;
    const std::string uid = make_user("big@example.com");
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"small"})", nullptr), 0) << last_error();
    const long long kBig = 8 << 20;
    // Every result buffer exists before the stretches are measured.
    ASSERT_NE(vault_cipher_get(uid.c_str(), "small"), nullptr);
    ASSERT_NE(vault_sync_generate_json(uid.c_str()), nullptr);
    ASSERT_NE(vault_user_get_profile_json(uid.c_str()), nullptr);
    ASSERT_NE(vault_folders_get_json(uid.c_str()), nullptr);
    ASSERT_EQ(vault_user_exists("nobody@example.com"), 0);

    const std::string pad(static_cast<std::size_t>(kBig), 'x');
    spit(cipher_file(uid, "big"), "{\"id\":\"big\",\"pad\":\"" + pad + "\"}");
    spit(user_dir(uid) / "folders.json", "[{\"id\":\"f\",\"name\":\"" + pad + "\"}]");
    fs::create_directories(root_ / "users" / "hand-made");
    spit(root_ / "users" / "hand-made" / "profile.json", "{\"email\":\"h@example.com\",\"pad\":\"" + pad + "\"}");

    struct Case {
        const char *name;
        std::function<void()> call;
        bool reads;  // false: the file must not even be read
    } cases[] = {
        {"capped get of a cipher over the cap",
         [&] { EXPECT_STREQ(vault_cipher_get(uid.c_str(), "big"), ""); }, false},
        {"lookup past a large profile", [&] { EXPECT_EQ(vault_user_exists("nobody@example.com"), 0); }, true},
        {"capped profile read", [&] { EXPECT_NE(vault_user_get_profile_json("hand-made"), nullptr); }, true},
        {"capped folder list", [&] { EXPECT_NE(vault_folders_get_json(uid.c_str()), nullptr); }, true},
        {"capped sync over a large cipher", [&] { EXPECT_EQ(vault_sync_generate_json(uid.c_str()), nullptr); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        heap::start();
        c.call();
        const long long held = heap::live();
        const long long peak = heap::stop();
        std::printf("%s: peak %lld bytes, %lld held after the call\n", c.name, peak, held);
        if (c.reads) {
            EXPECT_GE(peak, kBig) << "the large file was not read";
        } else {
            EXPECT_LT(peak, kBig / 8) << "peak " << peak << " bytes";
        }
        EXPECT_LT(held, 1 << 20) << held << " bytes still held after the call";
    }
}

// ---- A sync short of memory -------------------------------------------------------------

// Memory that runs out anywhere while a sync reads and builds its document
// fails the call with "out of memory", in the capped call and the variant
// alike: a client never gets a vault with a folder or a cipher left out.
// Each allocation of one sync in turn is made to fail, until a sync runs
// through without meeting the armed failure.
TEST_F(AllocTest, SyncShortOfMemoryFailsInsteadOfLeavingItemsOut) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;
    const std::string uid = make_user("short@example.com");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vault_folder_save(uid.c_str(), ("{\"id\":\"f" + std::to_string(i) + "\",\"name\":\"n\"}").c_str(),
                                    nullptr),
                  0);
    // Small items, and one larger than the writer's per-thread pool, which
    // then goes through the heap.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(vault_cipher_save(uid.c_str(),
                                    ("{\"id\":\"c" + std::to_string(i) + "\",\"n\":[1,2,{\"k\":\"v\"}]}").c_str(), nullptr),
                  0);
    const std::string big = "{\"id\":\"big\",\"pad\":\"" + std::string(150000, 'p') + "\"}";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), big.c_str(), nullptr), 0);

    char *whole = nullptr;
    size_t whole_len = 0;
    ASSERT_EQ(vault_sync_generate_json_alloc(uid.c_str(), &whole, &whole_len), 0) << last_error();
    const std::string expected(whole, whole_len);
    vault_free(whole);
    // The per-thread buffers exist before any allocation is made to fail
    // (the runtime cannot register their release without memory).
    ASSERT_NE(vault_sync_generate_json(uid.c_str()), nullptr) << last_error();

    // Each call disarms the failure as soon as the library returns, before
    // the test allocates anything itself.
    bool struck = false;
    auto disarm = [&] {
        struck = heap::failed();
        heap::fail_nth(0);
    };
    struct Variant {
        const char *name;
        std::function<std::optional<std::string>()> sync;  // the document, or none on failure
    } variants[] = {
        {"capped", [&]() -> std::optional<std::string> {
             const char *t = vault_sync_generate_json(uid.c_str());
             disarm();
             if (!t) return std::nullopt;
             return std::string(t);
         }},
        {"variant", [&]() -> std::optional<std::string> {
             char *t = nullptr;
             size_t n = 0;
             const int32_t rc = vault_sync_generate_json_alloc(uid.c_str(), &t, &n);
             disarm();
             if (rc != 0) return std::nullopt;
             std::string s(t, n);
             vault_free(t);
             return s;
         }},
    };
    // Without the sync cache, and with it emptied before each call, so that
    // every call builds (a document served whole from the cache reads no
    // file).
    for (const bool cached : {false, true}) {
        vault_storage_set_cache_limit(cached ? VAULT_STORAGE_CACHE_DEFAULT_LIMIT : 0);
        for (const Variant &v : variants) {
            SCOPED_TRACE(std::string(v.name) + (cached ? ", cache on" : ", cache off"));
            int refused = 0;
            long n = 1;
            for (; n <= 20000; ++n) {
                vault_storage_cache_drop();
                heap::fail_nth(n);
                const std::optional<std::string> got = v.sync();
                const std::string msg = last_error();
                const int32_t code = vault_storage_last_error_code();
                if (!struck) {
                    ASSERT_TRUE(got.has_value()) << msg;
                    EXPECT_TRUE(*got == expected) << got->size() << " bytes, not " << expected.size();
                    break;
                }
                SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
                if (got) {
                    // A failure the build could work around: the whole document.
                    ASSERT_TRUE(*got == expected) << got->size() << " bytes, not " << expected.size();
                } else {
                    ++refused;
                    ASSERT_EQ(msg, "out of memory");
                    ASSERT_EQ(code, VAULT_E_NO_MEMORY);
                }
            }
            EXPECT_LE(n, 20000) << "the sync never ran without meeting the armed failure";
            EXPECT_GT(refused, 0);
            std::printf("%s, cache %s: %ld allocations failed in turn, %d refused with 'out of memory', "
                        "%ld gave the whole document\n",
                        v.name, cached ? "on" : "off", n - 1, refused, n - 1 - refused);
        }
    }
    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
}

namespace vt {
namespace {

// The functions that once ran outside the library's guard, each with every
// one of its allocations made to fail in turn: no exception leaves the C
// interface, and a call that fails says "out of memory" (VAULT_E_NO_MEMORY).
TEST_F(AllocTest, NoExceptionLeavesTheInterfaceWhenMemoryRunsOut) {
    if (const char *why = no_heap_counting()) GTEST_SKIP() << why;
    const std::string root = root_.string();
    const std::string file = (base_ / "a-file-with-a-long-enough-name.json").string();
    const std::string dir = (base_ / "a-directory-with-a-long-enough-name").string();
    const std::string uid = make_user("heap@example.com");
    // Every path is made before an allocation is armed: the test's own must
    // not meet the failure.
    const std::string other_roots[] = {(base_ / "root0").string(), (base_ / "root1").string()};
    std::vector<std::string> dirs;
    for (int i = 0; i < 5000; ++i) dirs.push_back(dir + std::to_string(i));
    const std::string config = (root_ / "config.json").string();
    int round = 0;
    struct Case {
        const char *name;
        std::function<int32_t()> call;  // -1 failure, anything else done
    };
    const Case cases[] = {
        {"vault_storage_init, another root",
         [&] { return vault_storage_init(other_roots[round % 2].c_str()); }},
        {"vault_storage_init, the same root", [&] { return vault_storage_init(root.c_str()); }},
        {"vs_atomic_write", [&] { return vs_atomic_write(file.c_str(), "{\"k\":1}", 7); }},
        {"vs_read_file",
         [&] {
             char *buf = nullptr;
             uint64_t len = 0;
             const int32_t rc = vs_read_file(config.c_str(), &buf, &len);
             std::free(buf);
             return rc;
         }},
        {"vs_mkdir", [&] { return vs_mkdir(dirs[static_cast<std::size_t>(round) % dirs.size()].c_str()); }},
        {"vs_rename_replace", [&] { return vs_rename_replace(file.c_str(), file.c_str()); }},
        {"vs_uuid_generate",
         [] {
             char id[VAULT_ID_BUFFER_SIZE];
             return vs_uuid_generate(id);
         }},
        {"vs_user_dir",
         [&] {
             char path[4096];
             return vs_user_dir(path, sizeof path, uid.c_str()) > 0 ? 0 : -1;
         }},
        {"vault_storage_cleanup",
         [] {
             vault_storage_cleanup();
             return 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        long n = 1;
        for (; n <= 5000; ++n, ++round) {
            ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
            vs_error("%s", "before");
            int32_t rc = 0;
            bool escaped = false;
            heap::fail_nth(n);
            try {
                rc = c.call();
            } catch (...) {
                escaped = true;
            }
            const bool struck = heap::failed();
            heap::fail_nth(0);
            ASSERT_FALSE(escaped) << "an exception left the call at allocation " << n;
            if (!struck) break;
            SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
            // A failure says that memory ran out: the guard's words, or a
            // step's own message with the system's reason.
            if (rc == -1) {
                const std::string msg = last_error();
                EXPECT_TRUE(msg == "out of memory" || msg == "init: out of memory" ||
                            msg.find("(Cannot allocate memory)") != std::string::npos)
                    << msg;
                EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_NO_MEMORY) << msg;
            }
        }
        EXPECT_LE(n, 5000) << "the call never ran without meeting the armed failure";
    }
    ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
}

}  // namespace
}  // namespace vt

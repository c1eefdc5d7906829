// Texts: JSON string escaping, the UTF-8 test, case folding, the identifier
// test, and the registry of texts handed out in private mappings that
// vault_free releases.
#include "base/base.h"
#include "utf8.h"

#include <algorithm>
#include <ctype.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <sys/mman.h>

namespace vs {

CaseTable case_table() {
    CaseTable t;
    for (int c = 0; c < 256; ++c) t.fold[c] = static_cast<unsigned char>(tolower(c));
    return t;
}

bool CaseTable::operator==(const CaseTable &o) const { return std::memcmp(fold, o.fold, sizeof fold) == 0; }

std::string fold_case(const char *s, const CaseTable &table) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(table.fold[static_cast<unsigned char>(c)]);
    return out;
}

std::string json_escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 8);
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

bool utf8_valid(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    return utf8::well_formed(p, p + s.size());
}

}  // namespace vs

using namespace vs;

namespace {
// The mappings handed out, in a list that is whole at every instant: a node
// is linked once it is made and unlinked before it is freed, each by one
// store. A child forked while a thread of the parent was changing it still
// finds every mapping the parent handed out, and vault_free of one never
// takes it for heap memory. Few are out at a time (one per large text a
// caller holds), so a walk of the list costs little.
struct MapNode {
    void *p;
    std::size_t size;
    std::atomic<MapNode *> next{nullptr};
};
std::atomic<MapNode *> s_maps{nullptr};
ForkMutex s_maps_mu;  // serialises the changes and the walks
}  // namespace

bool vs::map_register(void *p, std::size_t size) {
    auto *node = new (std::nothrow) MapNode{p, size};
    if (!node) return false;
    std::lock_guard<ForkMutex> g(s_maps_mu);
    node->next.store(s_maps.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s_maps.store(node, std::memory_order_release);
    return true;
}

bool vs::map_release(void *p) {
    MapNode *node;
    {
        std::lock_guard<ForkMutex> g(s_maps_mu);
        std::atomic<MapNode *> *link = &s_maps;
        while ((node = link->load(std::memory_order_relaxed)) && node->p != p) link = &node->next;
        if (!node) return false;
        link->store(node->next.load(std::memory_order_relaxed), std::memory_order_release);
    }
    munmap(node->p, node->size);
    delete node;
    return true;
}

extern "C" VS_API void vault_free(void *text) {
    guarded<int>(0, [&] {
        if (text && !map_release(text)) std::free(text);
        return 0;
    });
}

// The identifier rule under its internal C name.
extern "C" int32_t vs_id_safe(const char *s) {
    if (!s) return 0;
    return id_safe(std::string_view(s, strnlen(s, kIdMaxLen + 1))) ? 1 : 0;
}

// A user's journal as the tests read and change it: its head, a reboot
// pretended by naming another boot, records written as the library writes
// them. The format is in src/shared/layout.h.
#pragma once

#include "layout.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vt {


inline uint64_t fnv(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

template <typename T>
inline T num_at(const std::string &s, std::size_t at) {
    T v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}
template <typename T>
inline void put_num(std::string &s, std::size_t at, T v) {
    std::memcpy(s.data() + at, &v, sizeof v);
}

// The head's fields at their offsets: magic (16), boot id (40), epoch,
// sum of the 64 bytes before it, then the hints tail and applied.
inline constexpr std::size_t kBootAt = 16, kEpochAt = 56, kSumAt = 64, kTailAt = 72, kAppliedAt = 80;

struct JournalHead {
    std::string boot;
    uint64_t epoch, tail, applied;
};

inline JournalHead head_of(const fs::path &journal) {
    const std::string s = slurp(journal);
    EXPECT_GE(s.size(), vs::names::kJournalHeadBytes);
    if (s.size() < vs::names::kJournalHeadBytes) return {};
    return {std::string(s.c_str() + kBootAt), num_at<uint64_t>(s, kEpochAt), num_at<uint64_t>(s, kTailAt),
            num_at<uint64_t>(s, kAppliedAt)};
}

// Rewrites bytes of the journal in place (its size stays).
inline void write_at(const fs::path &journal, std::size_t at, const std::string &bytes) {
    int fd = open(journal.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << journal;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// As if the machine had started again since the journal was written: the
// head names another boot (and its sum agrees).
inline void pretend_reboot(const fs::path &journal) {
    std::string head = slurp(journal).substr(0, vs::names::kJournalHeadBytes);
    std::string boot(40, '\0');
    std::memcpy(boot.data(), "00000000-0000-4000-8000-000000000000", 36);
    head.replace(kBootAt, boot.size(), boot);
    put_num<uint64_t>(head, kSumAt, fnv(std::string_view(head.data(), kSumAt)));
    write_at(journal, 0, head.substr(0, kAppliedAt + 8));
}

struct Change {
    uint8_t kind;  // 1 holds the bytes, 2 gone
    std::string path, data;
};

// A record as the journal writes one.
inline std::string record(uint64_t epoch, const std::vector<Change> &changes) {
    std::string body;
    for (const Change &c : changes) {
        std::string h(24, '\0');
        h[0] = static_cast<char>(c.kind);
        put_num<uint16_t>(h, 2, static_cast<uint16_t>(c.path.size()));
        put_num<uint32_t>(h, 4, static_cast<uint32_t>(c.data.size()));
        body += h + c.path + c.data;
    }
    std::string r(32, '\0');
    put_num<uint32_t>(r, 0, vs::names::kRecordMagic);
    put_num<uint32_t>(r, 4, static_cast<uint32_t>(changes.size()));
    put_num<uint64_t>(r, 8, epoch);
    put_num<uint64_t>(r, 16, 32 + body.size());
    put_num<uint64_t>(r, 24, fnv(body));
    return r + body;
}

// Appends a record where the next one goes and moves the tail hint past it;
// the applied hint stays, as a writer that died after its flush leaves it.
inline void append_record(const fs::path &journal, const std::string &rec) {
    const JournalHead h = head_of(journal);
    write_at(journal, h.tail, rec);
    std::string tail(8, '\0');
    put_num<uint64_t>(tail, 0, (h.tail + rec.size() + 7) & ~uint64_t{7});
    write_at(journal, kTailAt, tail);
}

inline fs::path journal_path(const fs::path &root, const std::string &uid) {
    return root / "users" / ".store" / "journal" / uid;
}

}  // namespace vt

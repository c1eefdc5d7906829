// The journal: what a power loss takes from the files is made again from
// it at the next start, only from it and only inside the user's files; a
// full journal begins a new epoch after a sync; a change it does not record
// empties it first; deletion and the sweep remove journals; a writer that
// died after its flush leaves nothing a later replay would add.
#include "support.h"

#include "common/journal_view.h"

#include <sys/stat.h>

namespace vt {
namespace {

class JournalTest : public StoreTest {
protected:
    fs::path journal_of(const std::string &uid) const { return root_ / "users" / ".store" / "journal" / uid; }
    // The user's files, as the library writes them (its lock file aside).
    std::map<std::string, std::string> files_of(const std::string &uid) const {
        auto all = contents(user_dir(uid));
        all.erase(".lock");
        return all;
    }
    // Puts the user's directory back to a state: every file of it as given,
    // no other file in ciphers/ and trash/.
    void put_back(const std::string &uid, const std::map<std::string, std::string> &state) {
        for (const char *sub : {"ciphers", "trash"})
            for (const auto &e : fs::directory_iterator(user_dir(uid) / sub)) fs::remove(e.path());
        for (const auto &[rel, bytes] : state)
            if (bytes != "<dir>") spit(user_dir(uid) / rel, bytes);
    }
    void restart() {
        vault_storage_cleanup();
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    }
    std::string cipher(const std::string &cid, int v) {
        return "{\"id\":\"" + cid + "\",\"v\":" + std::to_string(v) + ",\"data\":\"" + std::string(200, 'x') + "\"}";
    }
};

// Whatever a power loss took of the changes since the journal began, the
// next start makes them again: from the state before them, from the state
// after them, and from a mixture file by file.
TEST_F(JournalTest, APowerLossLosesNoChangeTheJournalHolds) {
    struct Case {
        const char *name;
        int pick;  // 0 every file as before, 1 every file as after, 2 alternately
    } cases[] = {{"every change lost", 0}, {"every change kept", 1}, {"some lost, some kept", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = make_user(std::string(c.name).substr(0, 5) + std::to_string(c.pick) + "@example.com");
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("kept", 1).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_user_set_credentials(uid.c_str(), "h2", 600000, "k2"), 0) << last_error();  // empties the journal
        const auto before = files_of(uid);
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("kept", 2).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("new", 1).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("trashed", 1).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), "trashed", 0), 0) << last_error();
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("back", 1).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), "back", 0), 0) << last_error();
        ASSERT_EQ(vault_cipher_restore_from_trash(uid.c_str(), "back"), 0) << last_error();
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("erased", 1).c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), "erased", 1), 0) << last_error();
        ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"f1\",\"name\":\"a\"}", nullptr), 0) << last_error();
        ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"f2\",\"name\":\"b\"}", nullptr), 0) << last_error();
        ASSERT_EQ(vault_folder_delete(uid.c_str(), "f1"), 0) << last_error();
        const auto after = files_of(uid);
        struct stat trashed;
        ASSERT_EQ(stat(cipher_file(uid, "trashed", true).c_str(), &trashed), 0);

        std::map<std::string, std::string> state;
        int n = 0;
        std::set<std::string> paths;
        for (const auto &e : before) paths.insert(e.first);
        for (const auto &e : after) paths.insert(e.first);
        for (const std::string &p : paths) {
            const bool take_after = c.pick == 1 || (c.pick == 2 && n++ % 2 == 1);
            const auto &from = take_after ? after : before;
            if (from.count(p)) state[p] = from.at(p);
        }
        put_back(uid, state);
        pretend_reboot(journal_of(uid));
        restart();

        EXPECT_EQ(files_of(uid), after);
        // The purge's clock, the time a cipher went to trash, comes back too.
        struct stat again;
        ASSERT_EQ(stat(cipher_file(uid, "trashed", true).c_str(), &again), 0);
        EXPECT_EQ(again.st_mtim.tv_sec, trashed.st_mtim.tv_sec);
        EXPECT_EQ(again.st_mtim.tv_nsec, trashed.st_mtim.tv_nsec);
        // Replayed and synced: the journal starts again, in this boot.
        const JournalHead h = head_of(journal_of(uid));
        EXPECT_NE(h.boot, "00000000-0000-4000-8000-000000000000");
        EXPECT_EQ(h.tail, vs::names::kJournalHeadBytes);
        EXPECT_EQ(h.applied, vs::names::kJournalHeadBytes);
    }
}

// A journal is read back from the disk: a record that names a file outside
// the user's own (another user's, a path that climbs, the lock file) is not
// made, while the user's own change in it is.
TEST_F(JournalTest, AReplayChangesOnlyTheUsersOwnFiles) {
    const std::string uid = make_user();
    const std::string other = make_user("bob@example.com");
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c1", 1).c_str(), nullptr), 0) << last_error();
    const auto others = files_of(other);
    const JournalHead h = head_of(journal_of(uid));
    append_record(journal_of(uid), record(h.epoch, {
                                                       {1, "../" + other + "/ciphers/x.json", "{}"},
                                                       {1, "ciphers/../../../escape.json", "{}"},
                                                       {1, "ciphers/a/b.json", "{}"},
                                                       {1, ".lock", "x"},
                                                       {2, "../" + other + "/profile.json", ""},
                                                       {1, "ciphers/ok.json", "{\"id\":\"ok\"}"},
                                                   }));
    // The tail hint moved past the record: the applied one did not, as a
    // writer that died after its flush leaves them. Only a replay in a new
    // boot makes it.
    write_at(journal_of(uid), kAppliedAt, std::string(8, '\0'));
    {
        std::string applied(8, '\0');
        put_num<uint64_t>(applied, 0, head_of(journal_of(uid)).tail);
        write_at(journal_of(uid), kAppliedAt, applied);
    }
    pretend_reboot(journal_of(uid));
    restart();
    EXPECT_EQ(slurp(cipher_file(uid, "ok")), "{\"id\":\"ok\"}");
    EXPECT_EQ(files_of(other), others);
    EXPECT_FALSE(fs::exists(root_ / "escape.json"));
    EXPECT_FALSE(fs::exists(root_ / "users" / "escape.json"));
    EXPECT_FALSE(fs::exists(user_dir(uid) / "ciphers" / "a"));
    EXPECT_EQ(slurp(user_dir(uid) / ".lock").find('x'), std::string::npos);
}

// A writer that died between its flush and its files left a record the
// files do not have: the next writer clears it, so that neither it nor a
// replay after a power loss makes a change that readers never saw.
TEST_F(JournalTest, TheRecordOfAWriterThatDiedIsCleared) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c1", 1).c_str(), nullptr), 0) << last_error();
    const JournalHead h = head_of(journal_of(uid));
    append_record(journal_of(uid), record(h.epoch, {{1, "ciphers/c1.json", cipher("c1", 99)}}));
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c2", 1).c_str(), nullptr), 0) << last_error();
    EXPECT_EQ(slurp(cipher_file(uid, "c1")), cipher("c1", 1));
    pretend_reboot(journal_of(uid));
    restart();
    EXPECT_EQ(slurp(cipher_file(uid, "c1")), cipher("c1", 1));
    EXPECT_EQ(slurp(cipher_file(uid, "c2")), cipher("c2", 1));
}

// A journal that fills syncs the file system and begins a new epoch: the
// records before it are no longer replayed, and every save stands.
TEST_F(JournalTest, AFullJournalBeginsANewEpoch) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c0", 0).c_str(), nullptr), 0) << last_error();
    const uint64_t first = head_of(journal_of(uid)).epoch;
    const std::string big(1500, 'y');
    const int saves = static_cast<int>(vs::names::kJournalBytes / 1500) + 20;
    for (int i = 0; i < saves; ++i) {
        const std::string json = "{\"id\":\"c" + std::to_string(i % 40) + "\",\"i\":" + std::to_string(i) +
                                 ",\"d\":\"" + big + "\"}";
        ASSERT_EQ(vault_cipher_save(uid.c_str(), json.c_str(), nullptr), 0) << last_error();
    }
    const JournalHead h = head_of(journal_of(uid));
    EXPECT_GT(h.epoch, first);
    EXPECT_LT(h.tail, vs::names::kJournalBytes / 2);
    EXPECT_EQ(h.applied, h.tail);
    EXPECT_EQ(fs::file_size(journal_of(uid)), vs::names::kJournalBytes);
    const std::string last = "{\"id\":\"c" + std::to_string((saves - 1) % 40) + "\",\"i\":" +
                             std::to_string(saves - 1) + ",\"d\":\"" + big + "\"}";
    EXPECT_EQ(slurp(cipher_file(uid, "c" + std::to_string((saves - 1) % 40))), last);
}

// Changes the journal does not record (a change of credentials, a purge)
// empty it first; a deletion removes it; with the journal off none is made
// and the switch reports what it replaced.
TEST_F(JournalTest, ChangesOutsideItEmptyItAndADeletionRemovesIt) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c1", 1).c_str(), nullptr), 0) << last_error();
    EXPECT_GT(head_of(journal_of(uid)).tail, vs::names::kJournalHeadBytes);
    struct Case {
        const char *name;
        std::function<int()> op;
    } cases[] = {
        {"credentials", [&] { return vault_user_set_credentials(uid.c_str(), "h2", 600000, "k2"); }},
        {"purge", [&] { return vault_trash_purge(uid.c_str(), 0, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher("c1", 2).c_str(), nullptr), 0) << last_error();
        ASSERT_GT(head_of(journal_of(uid)).tail, vs::names::kJournalHeadBytes);
        ASSERT_EQ(c.op(), 0) << last_error();
        EXPECT_EQ(head_of(journal_of(uid)).tail, vs::names::kJournalHeadBytes);
    }
    ASSERT_EQ(vault_user_delete(uid.c_str()), 0) << last_error();
    EXPECT_FALSE(fs::exists(journal_of(uid)));

    const std::string plain = make_user("plain@example.com");
    EXPECT_EQ(vault_storage_set_journal(0), 1);
    ASSERT_EQ(vault_cipher_save(plain.c_str(), cipher("c1", 1).c_str(), nullptr), 0) << last_error();
    EXPECT_FALSE(fs::exists(journal_of(plain)));
    EXPECT_EQ(vault_storage_set_journal(1), 0);
    ASSERT_EQ(vault_cipher_save(plain.c_str(), cipher("c1", 2).c_str(), nullptr), 0) << last_error();
    EXPECT_TRUE(fs::exists(journal_of(plain)));
}

// The sweep removes the journal of a user no one has written for a while,
// never that of a user in use; the files stay as saved.
TEST_F(JournalTest, TheSweepRemovesJournalsNoOneWrites) {
    const std::string idle = make_user();
    const std::string busy = make_user("busy@example.com");
    ASSERT_EQ(vault_cipher_save(idle.c_str(), cipher("c1", 1).c_str(), nullptr), 0) << last_error();
    ASSERT_TRUE(fs::exists(journal_of(idle)));
    age_file(journal_of(idle), 60);
    // Enough writes of another user that a sweep comes due.
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(vault_cipher_save(busy.c_str(), cipher("c" + std::to_string(i % 5), i).c_str(), nullptr), 0)
            << last_error();
    EXPECT_FALSE(fs::exists(journal_of(idle)));
    EXPECT_TRUE(fs::exists(journal_of(busy)));
    EXPECT_EQ(slurp(cipher_file(idle, "c1")), cipher("c1", 1));
    // The user writes again: a journal is made anew.
    ASSERT_EQ(vault_cipher_save(idle.c_str(), cipher("c1", 2).c_str(), nullptr), 0) << last_error();
    EXPECT_TRUE(fs::exists(journal_of(idle)));
    EXPECT_EQ(slurp(cipher_file(idle, "c1")), cipher("c1", 2));
}

}  // namespace
}  // namespace vt

// A second process that keeps writing to a store while a test backs it up.
//   vaultctl_test_writer ROOT edit USER_ID...   cipher saves, moves to trash
//       and back, folder saves; every cipher it writes is
//       {"id":"w<n>","rev":<i>,"pad":"..."}, and round i saves cipher rev i
//       before folder "rev i".
//   vaultctl_test_writer ROOT register          one registration after another
// Prints "ready" after its first round, stops at SIGTERM after finishing the
// write in hand, then prints how many writes it made.
#include "vault_storage.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[2];
    std::signal(SIGTERM, on_term);
    if (vault_storage_init(argv[1]) != 0) {
        std::fprintf(stderr, "writer: %s\n", vault_storage_last_error());
        return 2;
    }
    std::vector<std::string> users(argv + 3, argv + argc);
    const std::string pad(300, 'x');
    long writes = 0;
    for (long i = 0; !g_stop; ++i) {
        for (const auto &u : users) {
            std::string id = "w" + std::to_string(i % 7);
            std::string doc = "{\"id\":\"" + id + "\",\"rev\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}";
            if (vault_cipher_save(u.c_str(), doc.c_str(), nullptr) != 0) {
                std::fprintf(stderr, "writer: %s\n", vault_storage_last_error());
                return 2;
            }
            ++writes;
            std::string other = "w" + std::to_string((i + 3) % 7);
            if (i % 3 == 0 && vault_cipher_delete(u.c_str(), other.c_str(), 0) == 0) ++writes;
            if (i % 3 == 1 && vault_cipher_restore_from_trash(u.c_str(), other.c_str()) == 0) ++writes;
            std::string folder = "{\"id\":\"wf" + std::to_string(i % 3) + "\",\"name\":\"rev " + std::to_string(i) + "\"}";
            if (vault_folder_save(u.c_str(), folder.c_str(), nullptr) != 0) {
                std::fprintf(stderr, "writer: %s\n", vault_storage_last_error());
                return 2;
            }
            ++writes;
        }
        if (mode == "register") {
            std::string email = "writer-" + std::to_string(i) + "@example.com";
            if (vault_user_create(email.c_str(), "h", 1, "k", nullptr) != 0) {
                std::fprintf(stderr, "writer: %s\n", vault_storage_last_error());
                return 2;
            }
            ++writes;
        }
        if (i == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    std::printf("%ld\n", writes);
    return 0;
}

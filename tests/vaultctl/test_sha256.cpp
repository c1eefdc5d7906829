// The backup manifest's digest against the published test vectors, whole and
// fed in pieces that straddle the 64-byte block and the padding boundary.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Vector {
    const char *name;
    std::string message;
    const char *digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks (448 bits)", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
    // Piece sizes: bytewise, across a block, exactly a block, and odd.
    const std::size_t pieces[] = {1, 55, 63, 64, 65, 1000};
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(vaultctl::sha256_hex(v.message.data(), v.message.size()), v.digest);
        for (std::size_t piece : pieces) {
            if (piece == 1 && v.message.size() > 10000) continue;
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            vaultctl::Sha256 s;
            for (std::size_t at = 0; at < v.message.size(); at += piece)
                s.update(v.message.data() + at, std::min(piece, v.message.size() - at));
            EXPECT_EQ(s.hex(), v.digest);
        }
    }
}

// Lengths around the padding boundary (55 and 56 bytes need one and two
// final blocks), checked against the digests of "a" repeated n times.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        std::size_t n;
        const char *digest;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        std::string m(c.n, 'a');
        EXPECT_EQ(vaultctl::sha256_hex(m.data(), m.size()), c.digest);
    }
}

// The object starts over after a digest, so one instance serves many files.
TEST(Sha256, ResetsAfterDigest) {
    vaultctl::Sha256 s;
    s.update("garbage", 7);
    s.hex();
    s.update("abc", 3);
    EXPECT_EQ(s.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

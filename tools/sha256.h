// SHA-256 (FIPS 180-4) for the backup manifest: small, self-contained and
// streaming, so that a file can be hashed while it is being copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaultctl {

class Sha256 {
public:
    Sha256();
    void update(const void *data, std::size_t len);
    // The digest as 64 lowercase hexadecimal characters. Finishes the
    // computation: the object is reset for a new message afterwards.
    std::string hex();

private:
    void block(const unsigned char *p);

    uint32_t h_[8];
    unsigned char buf_[64];
    std::size_t fill_ = 0;
    uint64_t total_ = 0;
};

// The digest of one buffer.
std::string sha256_hex(const void *data, std::size_t len);

}  // namespace vaultctl

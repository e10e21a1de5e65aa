#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vesk::updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 of the file; "Ed": over the file itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Both take the base64 text of a whole minisign file (public key or signature).
Result<PublicKey> decode_public_key(std::string_view base64_text);
Result<Signature> decode_signature(std::string_view base64_text);

// Checks the key id, the signature over the file and the signature over the trusted comment.
// A legacy signature needs the whole file in memory, so files above `max_bytes` are refused.
Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file, std::uint64_t max_bytes);
// The same for a regular file already open.
Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd, std::uint64_t max_bytes);

}  // namespace vesk::updater::minisign

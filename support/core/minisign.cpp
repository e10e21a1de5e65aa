/*
 * Decodes minisign public keys and signatures given as base64 of the whole file text, and verifies
 * a file against them with libsodium. verify_fd first requires matching key ids. It then checks
 * the signature over the file's bytes, or over their BLAKE2b digest when the signature is
 * prehashed. Finally it checks the global signature over the signature bytes followed by the
 * trusted comment. Every entry point that uses libsodium runs init_sodium first, once per process.
 */
#include "support/core/minisign.hpp"
#include "engine/unique_fd.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk::updater::minisign {
namespace {

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable randomness or CPU support: nothing works
    });
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    init_sodium();
    // Decoded base64 is at most three bytes per four characters. For 8 characters this allocates 9
    // bytes, with room to spare for 6.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Whitespace is skipped. `end` must reach the end of the text, so trailing characters that are
    // not base64 are rejected.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Splits on '\n' and drops one trailing '\r'. "a\r\nb\n" gives {"a","b"}; a blank line in
        // the middle stays as an empty string.
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(start, nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    return lines;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

Result<PublicKey> decode_public_key(std::string_view base64_text) {
    const auto file = from_base64(base64_text);
    if (!file) return Error::Other("The update public key is not valid base64");
    const auto lines =
        lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    std::optional<std::string> key_line;
    for (const auto& line : lines) {
        // The first line that is neither empty nor an untrusted comment is taken as the key line.
        if (line.rfind("untrusted comment:", 0) == 0 || line.empty()) continue;
        key_line = line;
        break;
    }
    if (!key_line) return Error::Other("The update public key holds no key");
    const auto raw = from_base64(*key_line);
    // 42 bytes is the 2-byte algorithm tag, the 8-byte key id and the 32-byte key copied below.
    if (!raw || raw->size() != 42) return Error::Other("The update public key is malformed");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return Error::Other("The update public key uses an unsupported algorithm");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> decode_signature(std::string_view base64_text) {
    const auto file = from_base64(base64_text);
    if (!file) return Error::Other("The update signature is not valid base64");
    const auto lines =
        lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    // Line order is fixed: the untrusted comment, the signature, the trusted comment, then the
    // global signature.
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
        lines[2].rfind(kTrustedPrefix, 0) != 0) {
        return Error::Other("The update signature is malformed");
    }
    const auto raw = from_base64(lines[1]);
    const auto global = from_base64(lines[3]);
    // 74 bytes is the 2-byte tag, the 8-byte key id and the 64-byte signature.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) {
        return Error::Other("The update signature is malformed");
    }
    Signature sig;
    // "ED" marks a signature over the BLAKE2b digest of the file, and "Ed" one over the file's
    // bytes.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return Error::Other("The update signature uses an unsupported algorithm");
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file, std::uint64_t max_bytes) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error::from_errno(errno);
    return verify_fd(key, sig, fd.get(), max_bytes);
}

Result<void> verify_fd(const PublicKey& key, const Signature& sig, int fd,
                       std::uint64_t max_bytes) {
    init_sodium();
    if (key.key_id != sig.key_id) {
        return Error::Other("The update signature was made with a different key");
    }
    struct stat st {};
    // The size is checked from fstat before mapping, so a file above max_bytes is never mapped.
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::Other("The update archive is not a file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return Error::Other("The update archive is too large");

    // Mapped rather than read: a legacy signature covers the whole file at once.
    const unsigned char* data = nullptr;
    void* mapping = MAP_FAILED;
    // An empty file is not mapped and is verified with null data and length zero.
    if (size > 0) {
        mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) return Error::from_errno(errno);
        data = static_cast<const unsigned char*>(mapping);
    }
    int bad = 0;
    if (sig.prehashed) {
        // The digest uses the maximum BLAKE2b length, 64 bytes, with no key.
        std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
        crypto_generichash_blake2b(digest.data(), digest.size(), data, size, nullptr, 0);
        bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                          key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
    }
    // Unmapped before the result is checked, so both outcomes release the mapping.
    if (mapping != MAP_FAILED) ::munmap(mapping, size);
    if (bad != 0) return Error::Other("The update signature does not match the archive");

    // The global signature covers the 64 signature bytes followed by the trusted comment, and is
    // checked with the same key.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                          sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0) {
        return Error::Other("The trusted comment of the update signature is not authentic");
    }
    return {};
}

}  // namespace vesk::updater::minisign

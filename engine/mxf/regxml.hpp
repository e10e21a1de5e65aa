#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/mxf/dictionary.hpp"

namespace vesk::regxml {

// Where the converter reads a file from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to `n` bytes; 0 at the end. A failure carries the error.
    virtual Result<std::size_t> read(std::uint8_t* dst, std::size_t n) = 0;
    // Total size in bytes when known.
    virtual std::optional<std::uint64_t> size() const = 0;
};

// An open file, closed when the object ends.
class FileSource final : public ByteSource {
  public:
    static Result<FileSource> open(const std::filesystem::path& path);
    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&&) = delete;
    FileSource(const FileSource&) = delete;
    ~FileSource() override;

    Result<std::size_t> read(std::uint8_t* dst, std::size_t n) override;
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::uint8_t* dst, std::size_t n) override;
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

inline constexpr std::size_t kReadBufferSize = 8192;

// Sequential reads through one fixed buffer of kReadBufferSize bytes.
class BufferedReader {
  public:
    explicit BufferedReader(ByteSource& source) : source_(source) {}
    // Fills `dst` completely; false at an early end of the source (`error()` tells whether a
    // read failed).
    bool read_exact(std::uint8_t* dst, std::size_t n);
    // Discards `n` bytes; false at an early end.
    bool skip(std::uint64_t n);
    std::uint64_t position() const { return position_; }
    const std::optional<Error>& error() const { return error_; }

  private:
    bool fill();

    ByteSource& source_;
    std::uint8_t buffer_[kReadBufferSize];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;
    std::optional<Error> error_;
};

// Converts the header metadata of the header partition into a RegXML document rooted at the
// Preface. Failures are `Error::MxfNative` "MXF to RegXML conversion: {reason}" (or the source's
// own I/O error).
Result<std::string> convert_header_metadata(ByteSource& source,
                                            const dictionary::Metadictionary& dict);

}  // namespace vesk::regxml

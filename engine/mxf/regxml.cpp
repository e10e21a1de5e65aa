/*
 * Turns the header metadata of an MXF stream into one RegXML text document. A FileSource or
 * MemorySource feeds a BufferedReader; HeaderReader finds the header partition pack, reads the
 * primer pack that maps two-byte local tags to 16-byte labels, and copies the property bytes of
 * every local set into one arena, indexing sets by their instance id. convert_header_metadata then
 * picks the first set the dictionary calls Preface, and Writer walks it depth first, following
 * strong references into other sets and writing each property according to its dictionary type.
 * Size is bounded twice: the header by kMaxHeaderBytes while reading, and the text by a limit
 * derived from the header byte count while writing.
 */
#include "engine/mxf/regxml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace vesk::regxml {

using dictionary::Metadictionary;
using dictionary::TypeDef;
using dictionary::TypeKind;
using dictionary::UL;

// ---------------------------------------------------------------------------------------------
// Byte sources

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
    // The size comes from fstat on the open descriptor, so it describes the file that is actually
    // read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it, so the reported error is the fstat
        // failure.
        const int err = errno;
        ::close(fd);
        return Error::from_errno(err);
    }
    return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    // The moved-from object gets -1, so its destructor does not close the descriptor now owned
    // here.
    other.fd_ = -1;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns the count that one read call delivered, which may be less than n, and 0 at end of file;
// BufferedReader loops for whole reads.
Result<std::size_t> FileSource::read(std::uint8_t* dst, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        // An interrupted call is simply repeated; any other errno is returned as an error.
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<std::size_t> MemorySource::read(std::uint8_t* dst, std::size_t n) {
    // Copies at most what remains after pos_ and returns 0 once the buffer is used up; pos_ is
    // assumed never to pass the buffer's size.
    const std::size_t count = std::min(n, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, count);
    pos_ += count;
    return count;
}

// Replaces the whole buffer with the next chunk from the source. After a read error the error is
// kept and every later fill fails at once, so the first failure is the one reported.
bool BufferedReader::fill() {
    if (error_) return false;
    auto got = source_.read(buffer_, sizeof buffer_);
    if (!got) {
        error_ = std::move(got).error();
        return false;
    }
    begin_ = 0;
    end_ = *got;
    // A zero-byte read means the data ended, which callers treat like a failure with no stored
    // error.
    return end_ > 0;
}

// False on a short read; bytes copied before the shortfall stay consumed. Callers tell end of data
// from an I/O error by checking error().
bool BufferedReader::read_exact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        if (begin_ == end_ && !fill()) return false;
        const std::size_t count = std::min(n, end_ - begin_);
        std::memcpy(dst, buffer_ + begin_, count);
        begin_ += count;
        position_ += count;
        dst += count;
        n -= count;
    }
    return true;
}

// Consumes n bytes through the buffer without copying them, advancing position_ just as read_exact
// does.
bool BufferedReader::skip(std::uint64_t n) {
    while (n > 0) {
        if (begin_ == end_ && !fill()) return false;
        // The chunk is clamped to what the buffer holds, so a 64-bit n never reaches the size_t
        // cast with a value above the buffer length.
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
        begin_ += count;
        position_ += count;
        n -= count;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the header metadata

namespace {

// Only the first 13 key bytes are matched while scanning; the rest of the key is read afterwards
// and byte 13 is checked separately.
constexpr std::uint8_t kPartitionPrefix[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                             0x01, 0x0d, 0x01, 0x02, 0x01, 0x01};
constexpr std::uint8_t kPrimerKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01,
                                       0x0d, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00};
constexpr std::uint64_t kMaxRunIn = 65536;
constexpr std::uint64_t kMaxPartitionPack = 65536;
// Bytes of the pack that are read into a fixed buffer; the header byte count lies inside them, and
// longer packs have their tail skipped.
constexpr std::uint64_t kMinPartitionPack = 88;
// Local tag of the property whose 16-byte value is taken as a set's instance id for resolving
// strong references.
constexpr std::uint16_t kInstanceUidTag = 0x3c0a;
constexpr int kMaxDepth = 96;
// OP-Atom header metadata is tens of kilobytes, a few hundred with a writer's private
// dictionary; more is a damaged or hostile file.
constexpr std::uint64_t kMaxHeaderBytes = 4ull << 20;
// Arrays of one-byte enumerations grow about fifty times in RegXML, and the reader parses the
// document again: the document, not only the header, needs a fixed bound.
constexpr std::uint64_t kMaxDocumentBytes = 4ull << 20;

// Every conversion failure is reported as an MxfNative error carrying this prefix.
Error conversion_error(std::string_view reason) {
    return Error::MxfNative(fmt::format("MXF to RegXML conversion: {}", reason));
}

// Big-endian unsigned value of n bytes, n at most 8; for {0x01, 0x02} and n = 2 it gives 258.
std::uint64_t be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Bytes 0 to 6 and 8 to 12 are compared; byte 7 and bytes 13 to 15 are not, so keys differing only
// there all count as fill.
bool is_fill(const UL& key) {
    static constexpr std::uint8_t prefix[] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01};
    static constexpr std::uint8_t rest[] = {0x03, 0x01, 0x02, 0x10, 0x01};
    return std::equal(std::begin(prefix), std::end(prefix), key.begin()) &&
           std::equal(std::begin(rest), std::end(rest), key.begin() + 8);
}

bool is_primer(const UL& key) {
    return std::equal(std::begin(kPrimerKey), std::end(kPrimerKey), key.begin());
}

// Only the first six key bytes are tested, so any key with this prefix is parsed as a local set.
bool is_local_set(const UL& key) {
    return key[0] == 0x06 && key[1] == 0x0e && key[2] == 0x2b && key[3] == 0x34 && key[4] == 0x02 &&
           key[5] == 0x53;
}

// One property of a set: its local tag and the place of its value bytes in the arena.
struct Item {
    std::uint16_t tag;
    std::uint32_t offset;  // into the value arena
    std::uint32_t length;
};

// A set keeps its properties as the range [first_item, first_item + item_count) of
// HeaderMetadata::items; file_offset is the position of its key, used in messages.
struct SetRecord {
    UL key;
    UL uid{};
    bool has_uid = false;
    std::uint64_t file_offset = 0;
    std::uint32_t first_item = 0;
    std::uint32_t item_count = 0;
};

// primer maps local tags to labels, keeping the first entry for a repeated tag; by_uid maps
// instance ids to indices in sets. byte_count is the declared header byte count, or for an open
// header the position where reading stopped.
struct HeaderMetadata {
    std::unordered_map<std::uint16_t, UL> primer;
    std::vector<SetRecord> sets;
    std::vector<Item> items;
    std::vector<std::uint8_t> arena;
    std::unordered_map<UL, std::size_t, dictionary::ULHash> by_uid;
    std::uint64_t byte_count = 0;
};

class HeaderReader {
  public:
    // Both members wrap the same source: reads go through reader_, while source_ is asked only for
    // the total size.
    explicit HeaderReader(ByteSource& source) : source_(source), reader_(source) {}

    Result<HeaderMetadata> read();

  private:
    // When the reader holds an I/O error, that error is reported in place of the given reason, so
    // a short read caused by a failing device is not shown as a damaged file.
    Error failure(std::string_view reason) const {
        if (reader_.error())
            return conversion_error(fmt::format("read failed: {}", reader_.error()->display()));
        return conversion_error(reason);
    }
    // BER length; absent for the indefinite form or more than eight length bytes.
    std::optional<std::uint64_t> read_length();
    Result<void> parse_primer(const std::vector<std::uint8_t>& value, std::uint64_t at);
    Result<void> parse_set(const UL& key, std::uint64_t at, std::uint64_t length);

    ByteSource& source_;
    BufferedReader reader_;
    HeaderMetadata meta_;
};

// Short form: a first byte below 0x80 is the length itself. Long form: its low seven bits count
// the big-endian bytes that follow, so 0x83 00 01 00 gives 256; 0x80 alone is rejected.
std::optional<std::uint64_t> HeaderReader::read_length() {
    std::uint8_t first = 0;
    if (!reader_.read_exact(&first, 1)) return std::nullopt;
    if (first < 0x80) return first;
    const std::size_t n = first & 0x7f;
    if (n == 0 || n > 8) return std::nullopt;
    std::uint8_t bytes[8];
    if (!reader_.read_exact(bytes, n)) return std::nullopt;
    return be(bytes, n);
}

// The value holds a 4-byte entry count and a 4-byte entry size, then entries of a 2-byte tag and a
// 16-byte label.
Result<void> HeaderReader::parse_primer(const std::vector<std::uint8_t>& value, std::uint64_t at) {
    if (value.size() < 8)
        return conversion_error(fmt::format("primer pack at byte {} is truncated", at));
    const std::uint64_t count = be(value.data(), 4);
    const std::uint64_t size = be(value.data() + 4, 4);
    // The count is below 2^32, so count * 18 cannot overflow; three entries need at least 8 + 54 =
    // 62 bytes.
    if (size != 18 || count * 18 > value.size() - 8)
        return conversion_error(fmt::format("primer pack at byte {} is malformed", at));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = value.data() + 8 + i * 18;
        UL ul;
        std::memcpy(ul.data(), entry + 2, 16);
        meta_.primer.try_emplace(static_cast<std::uint16_t>(be(entry, 2)), ul);
    }
    return {};
}

// The caller has checked that the arena plus length stays within kMaxHeaderBytes, which keeps
// every offset stored below as a 32-bit value.
Result<void> HeaderReader::parse_set(const UL& key, std::uint64_t at, std::uint64_t length) {
    const std::size_t base = meta_.arena.size();
    // The whole value is copied before parsing, so items can point into the arena; later growth
    // may move the arena, but items hold offsets, not pointers.
    meta_.arena.resize(base + length);
    if (!reader_.read_exact(meta_.arena.data() + base, length))
        return failure(fmt::format("set at byte {} is truncated", at));
    SetRecord set;
    set.key = key;
    set.file_offset = at;
    set.first_item = static_cast<std::uint32_t>(meta_.items.size());
    std::uint64_t off = 0;
    // Each property is a 2-byte tag, a 2-byte length and that many value bytes; a set of 10 bytes
    // holding one property of length 6 ends exactly at off == 10.
    while (off < length) {
        if (length - off < 4)
            return conversion_error(fmt::format("set at byte {} ends inside a property", at));
        const std::uint8_t* p = meta_.arena.data() + base + off;
        const auto tag = static_cast<std::uint16_t>(be(p, 2));
        const std::uint64_t len = be(p + 2, 2);
        if (len > length - off - 4)
            return conversion_error(
                fmt::format("property {:04x} of the set at byte {} runs past the set", tag, at));
        meta_.items.push_back(
            Item{tag, static_cast<std::uint32_t>(base + off + 4), static_cast<std::uint32_t>(len)});
        // Only the first instance id property of the right size counts; later ones stay ordinary
        // items.
        if (tag == kInstanceUidTag && len == 16 && !set.has_uid) {
            std::memcpy(set.uid.data(), p + 4, 16);
            set.has_uid = true;
        }
        off += 4 + len;
    }
    set.item_count = static_cast<std::uint32_t>(meta_.items.size() - set.first_item);
    const std::size_t index = meta_.sets.size();
    meta_.sets.push_back(set);
    // A repeated instance id keeps the first set: later ones cannot be referenced.
    if (set.has_uid) meta_.by_uid.try_emplace(set.uid, index);
    return {};
}

// Finds the header partition, then reads KLVs until the header metadata ends, building meta_ as it
// goes.
Result<HeaderMetadata> HeaderReader::read() {
    // The header partition pack, after a run-in of less than 64 KiB.
    UL key{};
    std::size_t matched = 0;
    std::uint64_t scanned = 0;
    while (matched < sizeof kPartitionPrefix) {
        std::uint8_t b = 0;
        // The run-in scan gives up after kMaxRunIn plus the prefix length bytes without a complete
        // match.
        if (!reader_.read_exact(&b, 1) || scanned > kMaxRunIn + sizeof kPartitionPrefix)
            return failure("no MXF header partition found");
        ++scanned;
        if (b == kPartitionPrefix[matched]) {
            key[matched++] = b;
        } else {
            // On a mismatch the scan starts over, keeping the current byte as a one-byte match
            // when it equals the prefix's first byte.
            matched = b == kPartitionPrefix[0] ? 1 : 0;
            key[0] = b;
        }
    }
    if (!reader_.read_exact(key.data() + matched, 16 - matched))
        return failure("partition pack is truncated");
    // The first full key must have 0x02 at byte 13, otherwise the file is rejected.
    if (key[13] != 0x02) return conversion_error("the first partition is not a header partition");
    const auto pack_length = read_length();
    if (!pack_length) return failure("partition pack has an invalid length");
    if (*pack_length < kMinPartitionPack || *pack_length > kMaxPartitionPack)
        return conversion_error(fmt::format("partition pack length {} is invalid", *pack_length));
    std::uint8_t pack[kMinPartitionPack];
    if (!reader_.read_exact(pack, sizeof pack) || !reader_.skip(*pack_length - sizeof pack))
        return failure("partition pack is truncated");
    // The 8 bytes at offset 32 of the pack are the header byte count; zero means the header was
    // written without one.
    const std::uint64_t header_byte_count = be(pack + 32, 8);
    meta_.byte_count = header_byte_count;

    const auto file_size = source_.size();
    // Without a known file size, the only bound on a KLV is the region end or the metadata limits.
    const std::uint64_t limit = file_size ? *file_size : std::numeric_limits<std::uint64_t>::max();
    // With a byte count the header metadata starts at the first KLV after the partition pack
    // that is not fill; an open header written without a count ends at the first KLV that is
    // neither fill nor metadata.
    std::optional<std::uint64_t> region_end;
    bool seen_primer = false;
    for (;;) {
        // A counted header stops exactly at its end; a KLV starting there or later belongs to the
        // body.
        if (region_end && reader_.position() >= *region_end) break;
        const std::uint64_t at = reader_.position();
        if (!reader_.read_exact(key.data(), 16)) {
            // Calling failure with an empty reason yields the stored read error, which is set on
            // this path.
            if (reader_.error()) return failure("");
            if (region_end)
                return conversion_error(fmt::format("header metadata ends early at byte {}", at));
            break;
        }
        const auto length = read_length();
        if (!length) return failure(fmt::format("KLV at byte {} has an invalid length", at));
        const std::uint64_t value_at = reader_.position();
        // Lengths are checked against the header region when its end is known, otherwise against
        // the file.
        const std::uint64_t end = region_end ? *region_end : limit;
        const bool metadata = is_primer(key) || is_local_set(key);
        // Primer packs and local sets over kMaxHeaderBytes are rejected before any allocation for
        // them.
        if (metadata && *length > kMaxHeaderBytes)
            return conversion_error(fmt::format(
                "KLV at byte {} declares {} bytes, more than any real header", at, *length));
        // The remaining room is computed with min so a value start past the end gives 0 and does
        // not wrap.
        if (*length > end - std::min(end, value_at)) {
            if (metadata || !region_end)
                return conversion_error(
                    fmt::format("KLV at byte {} declares {} bytes, past the end of the {}", at,
                                *length, region_end ? "header metadata" : "file"));
            break;  // trailing data the byte count takes in: nothing more to read
        }
        // Fill is skipped wherever it appears, before or after the primer.
        if (is_fill(key)) {
            if (!reader_.skip(*length)) return failure("fill item is truncated");
            continue;
        }
        // The first KLV after the pack that is not fill must be the primer; the byte count is
        // measured from the primer's key.
        if (!seen_primer) {
            if (!is_primer(key))
                return conversion_error("no primer pack after the header partition pack");
            if (header_byte_count > 0) {
                if (header_byte_count > kMaxHeaderBytes)
                    return conversion_error(fmt::format(
                        "header byte count {} is larger than any real header", header_byte_count));
                if (header_byte_count > limit - std::min(limit, at))
                    return conversion_error(fmt::format(
                        "header byte count {} runs past the end of the file", header_byte_count));
                // A primer at byte 200 with a byte count of 30000 gives a region ending at 30200.
                region_end = at + header_byte_count;
                if (*length > *region_end - value_at)
                    return conversion_error("primer pack runs past the header metadata");
            }
            // The primer value is read into its own buffer; only sets go into the arena.
            std::vector<std::uint8_t> value(*length);
            if (!reader_.read_exact(value.data(), value.size()))
                return failure("primer pack is truncated");
            if (auto r = parse_primer(value, at); !r) return std::move(r).error();
            seen_primer = true;
            continue;
        }
        if (is_local_set(key)) {
            // The bound is on all set bytes together, so many small sets cannot pass it either.
            if (*length >
                kMaxHeaderBytes - std::min<std::uint64_t>(kMaxHeaderBytes, meta_.arena.size()))
                return conversion_error("header metadata is larger than any real header");
            if (auto r = parse_set(key, at, *length); !r) return std::move(r).error();
            continue;
        }
        // Other KLVs inside a counted region are skipped; in an open header the first one ends the
        // metadata.
        if (!region_end) break;  // open header: the body starts here
        if (!reader_.skip(*length)) return failure(fmt::format("KLV at byte {} is truncated", at));
    }
    if (!seen_primer) return conversion_error("no primer pack after the header partition pack");
    // For an open header the position reached stands in for the byte count in the Writer's output
    // limit.
    if (!region_end) meta_.byte_count = reader_.position();
    return std::move(meta_);
}

// ---------------------------------------------------------------------------------------------
// Writing RegXML

constexpr std::string_view kGroupsNs = "http://www.smpte-ra.org/reg/395/2014";
constexpr std::string_view kElementsNs = "http://www.smpte-ra.org/reg/335/2012";
constexpr std::string_view kTypesNs = "http://www.smpte-ra.org/reg/2003/2012";

// Two lowercase hex digits per byte, high nibble first: 0x3c becomes "3c".
void append_hex(std::string& out, const std::uint8_t* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
}

// Only element text passes through here, so quotes need no escaping.
void append_code_point(std::string& out, char32_t c) {
    // Characters XML cannot carry become U+FFFD.
    const bool allowed = c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) ||
                         (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
    if (!allowed) c = 0xfffd;
    switch (c) {
        case '&':
            out += "&amp;";
            return;
        case '<':
            out += "&lt;";
            return;
        case '>':
            out += "&gt;";
            return;
        default:
            break;
    }
    text::append(out, c);
}

// UTF-16BE up to the first NUL.
void append_utf16(std::string& out, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        char32_t u = static_cast<char32_t>(p[i] << 8 | p[i + 1]);
        if (u == 0) break;
        // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        if (u >= 0xd800 && u <= 0xdbff && i + 3 < n) {
            const char32_t lo = static_cast<char32_t>(p[i + 2] << 8 | p[i + 3]);
            if (lo >= 0xdc00 && lo <= 0xdfff) {
                u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
                i += 2;
            }
        }
        // A surrogate left unpaired, high or low, is written as U+FFFD.
        if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;
        append_code_point(out, u);
    }
}

// 8-bit text up to the first NUL, decoded as UTF-8; broken sequences become U+FFFD.
void append_utf8(std::string& out, const std::uint8_t* p, std::size_t n) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(p, 0, n));
    const std::string_view bytes(reinterpret_cast<const char*>(p),
                                 nul ? static_cast<std::size_t>(nul - p) : n);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto decoded = text::decode_at(bytes, i);
        append_code_point(out, decoded.code_point);
        i += decoded.length;
    }
}

// Writes the 16 bytes as hex groups of 8, 4, 4, 4 and 12 digits after the urn:uuid: prefix.
void append_uuid(std::string& out, const std::uint8_t* p) {
    out += "urn:uuid:";
    append_hex(out, p, 4);
    out.push_back('-');
    append_hex(out, p + 4, 2);
    out.push_back('-');
    append_hex(out, p + 6, 2);
    out.push_back('-');
    append_hex(out, p + 8, 2);
    out.push_back('-');
    append_hex(out, p + 10, 6);
}

// Values that start with the same four bytes as the partition prefix are written as label URNs.
void append_auid(std::string& out, const std::uint8_t* p) {
    if (p[0] == 0x06 && p[1] == 0x0e && p[2] == 0x2b && p[3] == 0x34) {
        UL ul;
        std::memcpy(ul.data(), p, 16);
        out += dictionary::ul_urn(ul);
        return;
    }
    // A UUID stored with its halves swapped shows its variant byte (high bit set) in byte 0
    // and a byte without it in byte 8.
    if ((p[8] & 0x80) == 0) {
        std::uint8_t swapped[16];
        std::memcpy(swapped, p + 8, 8);
        std::memcpy(swapped + 8, p, 8);
        append_uuid(out, swapped);
        return;
    }
    append_uuid(out, p);
}

// The 32 bytes are written as eight groups of eight hex digits joined by dots.
void append_umid(std::string& out, const std::uint8_t* p) {
    out += "urn:smpte:umid:";
    for (int i = 0; i < 8; ++i) {
        if (i > 0) out.push_back('.');
        append_hex(out, p + i * 4, 4);
    }
}

// Sign-extends a size-byte value: for size 2, 0xfffe has its top bit set, the bits above 16 are
// filled with ones, and the result is -2.
std::int64_t signed_value(std::uint64_t v, std::size_t size) {
    if (size < 8 && (v >> (size * 8 - 1)) != 0) v |= ~0ull << (size * 8);
    return static_cast<std::int64_t>(v);
}

// Ok means text was written; Skip means the value is dropped and the caller removes its open tag;
// Fail aborts the whole document with error_.
enum class Status { Ok, Skip, Fail };

// Writes one document: emitted_ keeps each set from being written twice, and on_path_ marks the
// sets on the current chain of strong references.
class Writer {
  public:
    Writer(const Metadictionary& dict, const HeaderMetadata& meta)
        : dict_(dict), meta_(meta), emitted_(meta.sets.size()), on_path_(meta.sets.size()) {
        // A 20000-byte header allows 64 * 20000 + 1048576 = 2328576 bytes of text; headers over
        // about 49 KiB hit the 4 MiB cap instead.
        out_limit_ = std::min<std::uint64_t>(64 * meta.byte_count + (1u << 20), kMaxDocumentBytes);
    }

    // preface is the index of the root set; Skip and Fail both end the conversion here.
    Result<std::string> run(std::size_t preface) {
        out_.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(8 * meta_.byte_count, out_limit_)));
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (write_set(preface, 0, true) != Status::Ok)
            return conversion_error(error_.empty() ? "the Preface cannot be written" : error_);
        out_.push_back('\n');
        return std::move(out_);
    }

  private:
    // The first reason wins, so the innermost cause of a failure is the one reported.
    Status fail(std::string reason) {
        if (error_.empty()) error_ = std::move(reason);
        return Status::Fail;
    }

    void open_tag(std::string_view name) {
        out_ += "<r2:";
        out_ += name;
        out_.push_back('>');
    }
    void close_tag(std::string_view name) {
        out_ += "</r2:";
        out_ += name;
        out_.push_back('>');
    }

    // Checked after every property and every array item, so the text never runs far past it.
    bool over_limit() {
        if (out_.size() <= out_limit_) return false;
        fail(fmt::format("the RegXML document grows past its limit of {} bytes", out_limit_));
        return true;
    }

    Status write_set(std::size_t index, int depth, bool root = false);
    Status write_value(std::int32_t type_index, const std::uint8_t* p, std::size_t n, int depth);
    Status write_reference(const std::uint8_t* p, std::size_t n, int depth);
    // Byte size of a value of this type when it is fixed, 0 when it varies or cannot be resolved.
    std::size_t fixed_size(std::int32_t type_index, int depth = 0) const;

    const Metadictionary& dict_;
    const HeaderMetadata& meta_;
    std::vector<std::uint8_t> emitted_;
    std::vector<std::uint8_t> on_path_;
    std::string out_;
    std::uint64_t out_limit_ = 0;
    std::string error_;
};

std::size_t Writer::fixed_size(std::int32_t type_index, int depth) const {
    const TypeDef* t = dict_.resolved(type_index);
    // Past eight nested levels the size counts as unknown, which stops self-referring type
    // definitions.
    if (!t || depth > 8) return 0;
    switch (t->kind) {
        case TypeKind::Integer:
            return t->size;
        case TypeKind::Enumeration:
            return fixed_size(t->base, depth + 1);
        case TypeKind::Record: {
            std::size_t total = 0;
            for (const auto& f : t->facets) {
                const std::size_t s = fixed_size(f.type, depth + 1);
                // One member without a fixed size makes the whole record variable.
                if (s == 0) return 0;
                total += s;
            }
            return total;
        }
        case TypeKind::FixedArray:
            // An array of 4 elements of a 2-byte integer is 8 bytes; an unknown element size gives
            // 0.
            return t->size * fixed_size(t->base, depth + 1);
        case TypeKind::StrongReference:
        case TypeKind::WeakReference:
            return 16;
        default:
            return 0;
    }
}

Status Writer::write_reference(const std::uint8_t* p, std::size_t n, int depth) {
    // A reference of any size other than 16 bytes, or to an instance id no set carries, is dropped
    // without failing.
    if (n != 16) return Status::Skip;
    UL uid;
    std::memcpy(uid.data(), p, 16);
    const auto it = meta_.by_uid.find(uid);
    if (it == meta_.by_uid.end()) return Status::Skip;  // dangling reference
    return write_set(it->second, depth);
}

// Sets of groups unknown to the dictionary are dropped together with the property that refers to
// them.
Status Writer::write_set(std::size_t index, int depth, bool root) {
    const SetRecord& set = meta_.sets[index];
    const auto* group = dict_.group(set.key);
    if (!group) return Status::Skip;
    // The path check comes before the emitted check, so a set referring back to one of its
    // ancestors fails instead of being skipped quietly.
    if (on_path_[index])
        return fail(
            fmt::format("strong reference cycle through the set at byte {}", set.file_offset));
    // A set already written elsewhere is not repeated; the second reference to it writes nothing.
    if (emitted_[index]) return Status::Skip;
    if (depth > kMaxDepth) return fail("strong references are nested too deeply");
    emitted_[index] = on_path_[index] = 1;

    out_ += "<r0:";
    out_ += group->symbol;
    if (root)
        out_ += fmt::format(" xmlns:r0=\"{}\" xmlns:r1=\"{}\" xmlns:r2=\"{}\"", kGroupsNs,
                            kElementsNs, kTypesNs);
    out_.push_back('>');
    for (std::uint32_t i = 0; i < set.item_count; ++i) {
        const Item& item = meta_.items[set.first_item + i];
        const auto ul = meta_.primer.find(item.tag);
        // Properties whose tag is missing from the primer or whose label the dictionary lacks are
        // left out.
        if (ul == meta_.primer.end()) continue;
        const auto* element = dict_.element(ul->second);
        if (!element) continue;
        const std::size_t mark = out_.size();
        out_ += "<r1:";
        out_ += element->symbol;
        out_.push_back('>');
        const Status s =
            write_value(element->type, meta_.arena.data() + item.offset, item.length, depth + 1);
        if (s == Status::Fail) return s;
        if (s == Status::Skip) {
            // Cutting back to mark removes the element's open tag along with any partial text.
            out_.resize(mark);
            continue;
        }
        out_ += "</r1:";
        out_ += element->symbol;
        out_.push_back('>');
        if (over_limit()) return Status::Fail;
    }
    out_ += "</r0:";
    out_ += group->symbol;
    out_.push_back('>');
    // on_path_ is cleared only on success; after a failure the whole document is abandoned anyway.
    on_path_[index] = 0;
    return Status::Ok;
}

Status Writer::write_value(std::int32_t type_index, const std::uint8_t* p, std::size_t n,
                           int depth) {
    const TypeDef* t = dict_.resolved(type_index);
    if (!t) return Status::Skip;
    if (depth > kMaxDepth) return fail("values are nested too deeply");
    switch (t->kind) {
        case TypeKind::Integer: {
            // The value must have exactly the size of the integer type, between 1 and 8 bytes.
            if (n != t->size || n == 0 || n > 8) return Status::Skip;
            const std::uint64_t v = be(p, n);
            out_ += t->is_signed ? fmt::to_string(signed_value(v, n)) : fmt::to_string(v);
            return Status::Ok;
        }
        case TypeKind::Character:
            // A two-byte character is read as UTF-16; any other size as 8-bit text.
            if (n == 2)
                append_utf16(out_, p, n);
            else
                append_utf8(out_, p, n);
            return Status::Ok;
        case TypeKind::String: {
            const TypeDef* base = dict_.resolved(t->base);
            // Strings of the type named Character are UTF-16, all others 8-bit text.
            if (base && base->symbol == "Character")
                append_utf16(out_, p, n);
            else
                append_utf8(out_, p, n);
            return Status::Ok;
        }
        case TypeKind::Enumeration: {
            const TypeDef* base = dict_.resolved(t->base);
            if (!base) return Status::Skip;
            // An enumeration over a non-integer type is written as a value of that type.
            if (base->kind != TypeKind::Integer) return write_value(t->base, p, n, depth + 1);
            if (n != base->size || n == 0 || n > 8) return Status::Skip;
            const std::uint64_t raw = be(p, n);
            const std::string number =
                base->is_signed ? fmt::to_string(signed_value(raw, n)) : fmt::to_string(raw);
            // The value's decimal text is matched against each facet's value; without a named
            // match the number itself is written.
            for (const auto& f : t->facets) {
                if (f.value == number && !f.symbol.empty()) {
                    out_ += f.symbol;
                    return Status::Ok;
                }
            }
            out_ += number;
            return Status::Ok;
        }
        case TypeKind::Record: {
            if (t->symbol == "AUID") {
                if (n != 16) return Status::Skip;
                append_auid(out_, p);
            } else if (t->symbol == "PackageIDType") {
                if (n != 32) return Status::Skip;
                append_umid(out_, p);
            } else if (t->symbol == "Rational") {
                if (n != 8) return Status::Skip;
                // Numerator and denominator are signed 32-bit values, so ff ff ff ff 00 00 00 01
                // gives "-1/1".
                out_ +=
                    fmt::format("{}/{}", signed_value(be(p, 4), 4), signed_value(be(p + 4, 4), 4));
            } else if (t->symbol == "TimeStamp") {
                if (n != 8) return Status::Skip;
                out_ += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                    signed_value(be(p, 2), 2), p[2], p[3], p[4], p[5], p[6]);
                // The fraction byte counts units of 4 ms (1/250 s).
                if (p[7] != 0) out_ += fmt::format(".{:03}", p[7] * 4);
                out_.push_back('Z');
            } else if (t->symbol == "ProductVersionType" && n == 10 && t->facets.size() == 5) {
                // Every member, the release type too, is coded in two bytes.
                for (std::size_t k = 0; k < 5; ++k) {
                    const auto& f = t->facets[k];
                    const std::uint64_t v = be(p + 2 * k, 2);
                    std::string text = fmt::to_string(v);
                    if (const TypeDef* ft = dict_.resolved(f.type);
                        ft && ft->kind == TypeKind::Enumeration)
                        for (const auto& e : ft->facets)
                            if (e.value == text && !e.symbol.empty()) text = e.symbol;
                    open_tag(f.symbol);
                    out_ += text;
                    close_tag(f.symbol);
                }
            } else if (t->symbol == "VersionType") {
                if (n != 2) return Status::Skip;
                // Two bytes give "major.minor", so 01 03 is "1.3".
                out_ += fmt::format("{}.{}", p[0], p[1]);
            } else {
                // Members lie back to back, each with its fixed size; a member of unknown size, a
                // record running out of bytes, or bytes left over all drop the record.
                std::size_t off = 0;
                for (const auto& f : t->facets) {
                    const std::size_t size = fixed_size(f.type);
                    if (size == 0 || size > n - off) return Status::Skip;
                    open_tag(f.symbol);
                    const Status s = write_value(f.type, p + off, size, depth + 1);
                    if (s != Status::Ok) return s;
                    close_tag(f.symbol);
                    off += size;
                }
                if (off != n) return Status::Skip;
            }
            return Status::Ok;
        }
        case TypeKind::FixedArray: {
            const TypeDef* base = dict_.resolved(t->base);
            const std::size_t size = fixed_size(t->base);
            // The byte count must equal element size times element count, or the value is dropped.
            if (!base || size == 0 || t->size == 0 || n != size * t->size) return Status::Skip;
            if (t->symbol == "UUID" && n == 16) {
                append_uuid(out_, p);
            } else if (base->kind == TypeKind::Integer && size == 1) {
                append_hex(out_, p, n);
            } else {
                // Each element is wrapped in tags named after the element type.
                const std::string& name = dict_.type(t->base).symbol;
                for (std::size_t off = 0; off < n; off += size) {
                    open_tag(name);
                    const Status s = write_value(t->base, p + off, size, depth + 1);
                    if (s != Status::Ok) return s;
                    close_tag(name);
                    if (over_limit()) return Status::Fail;
                }
            }
            return Status::Ok;
        }
        case TypeKind::VariableArray:
        case TypeKind::Set: {
            const TypeDef* base = dict_.resolved(t->base);
            if (!base) return Status::Skip;
            // Byte arrays and character arrays are written without a batch header.
            if (base->kind == TypeKind::Integer && base->size == 1) {
                append_hex(out_, p, n);
                return Status::Ok;
            }
            if (base->kind == TypeKind::Character) {
                append_utf16(out_, p, n);
                return Status::Ok;
            }
            // Other arrays begin with a 4-byte count and a 4-byte item size; the division keeps
            // the check from overflowing, so 40 bytes with 2 items of 16 pass as 2 <= 32 / 16.
            if (n < 8) return Status::Skip;
            const std::uint64_t count = be(p, 4);
            const std::uint64_t size = be(p + 4, 4);
            if (size == 0 ? count != 0 : count > (n - 8) / size) return Status::Skip;
            const std::string& name = dict_.type(t->base).symbol;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint8_t* item = p + 8 + i * size;
                if (base->kind == TypeKind::StrongReference) {
                    // Referenced sets are written in place with no wrapper element, and dangling
                    // references in the batch are passed over.
                    if (write_reference(item, size, depth + 1) == Status::Fail) return Status::Fail;
                    continue;
                }
                const std::size_t mark = out_.size();
                open_tag(name);
                const Status s = write_value(t->base, item, size, depth + 1);
                if (s == Status::Fail) return s;
                if (s == Status::Skip) {
                    out_.resize(mark);
                    continue;
                }
                close_tag(name);
                if (over_limit()) return Status::Fail;
            }
            return Status::Ok;
        }
        case TypeKind::StrongReference:
            return write_reference(p, n, depth + 1);
        case TypeKind::WeakReference:
            // Weak references are written by size: 16 bytes as a label or UUID, 32 as a package
            // id, anything else as hex.
            if (n == 16)
                append_auid(out_, p);
            else if (n == 32)
                append_umid(out_, p);
            else
                append_hex(out_, p, n);
            return Status::Ok;
        case TypeKind::Rename:
        case TypeKind::Other:
            return Status::Skip;
    }
    return Status::Skip;
}

}  // namespace

// Reads the header through HeaderReader, then writes it from the first set whose group is Preface;
// later Preface sets are written only if it references them.
Result<std::string> convert_header_metadata(ByteSource& source, const Metadictionary& dict) {
    HeaderReader reader(source);
    auto meta = reader.read();
    if (!meta) return std::move(meta).error();
    for (std::size_t i = 0; i < meta->sets.size(); ++i) {
        if (const auto* group = dict.group(meta->sets[i].key);
            group && group->symbol == "Preface") {
            Writer writer(dict, *meta);
            return writer.run(i);
        }
    }
    return conversion_error("the header metadata has no Preface");
}

}  // namespace vesk::regxml

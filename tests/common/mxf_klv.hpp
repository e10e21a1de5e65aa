#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small hand-built MXF files: a header partition with a primer pack and local sets, for tests
// that need exact control over the bytes.
namespace vesk::testing::klv {

// Sixteen bytes from "urn:smpte:ul:xxxxxxxx.xxxxxxxx.xxxxxxxx.xxxxxxxx".
std::string ul(std::string_view urn);
// A distinct 16-byte instance id for `n`.
std::string uid(int n);
// A 32-byte UMID whose material number ends in `n` (0 gives the zero UMID).
std::string umid(int n);
std::string be(std::uint64_t value, int bytes);
std::string utf16(std::string_view ascii);
std::string rational(std::int32_t num, std::int32_t den);
std::string timestamp(int year, int month, int day, int hour, int minute, int second,
                      int quarter_ms = 0);
// A batch or array: item count, item size, items.
std::string batch(const std::vector<std::string>& items, std::uint32_t item_size);
// A BER length in the long form with `bytes` length bytes.
std::string ber(std::uint64_t length, int bytes = 4);
std::string klv(const std::string& key, const std::string& value);

// One local set: its group, instance id and properties as (element UL URN, value bytes).
struct LocalSet {
    std::string group;
    std::string instance;  // 16 bytes, or empty for none
    std::vector<std::pair<std::string, std::string>> properties;
};

struct FileOptions {
    std::string run_in;
    // The header byte count written in the partition pack; the real count when absent.
    std::optional<std::uint64_t> header_byte_count;
    // Bytes after the header metadata (an essence element by default).
    std::optional<std::string> body;
};

// Partition pack, primer pack (a dynamic tag per element, 3c0a for InstanceID), the sets, then
// the body.
std::string file(const std::vector<LocalSet>& sets, const FileOptions& options = {});

// A typical OP-Atom header: Preface -> ContentStorage -> a material package and a file source
// package with a picture descriptor, plus a timecode track in the material package.
struct ClipOptions {
    std::string material_name = "SHOW_A_240115_10h20m30s-02";
    std::optional<std::string> file_package_name;
    std::string coding_label = "urn:smpte:ul:060e2b34.0401010a.04010202.71130000";
    bool picture = true;
    std::int64_t essence_length = 25;
    std::pair<std::int32_t, std::int32_t> sample_rate{25, 1};
    std::uint64_t start_timecode = 90000;
    std::uint16_t fps = 25;
    std::pair<std::int32_t, std::int32_t> edit_rate{25, 1};  // of both material tracks
    std::optional<bool> drop_frame;                          // the timecode's flag, when written
    std::string modified = timestamp(2024, 3, 5, 14, 22, 31);
};
std::vector<LocalSet> clip_sets(const ClipOptions& options = {});

// A valid clip whose Preface also carries `enum_bytes` bytes of one-byte enumeration arrays
// (ChannelStatusMode), in properties of at most 60,000 bytes: header padding that grows about
// fifty times when written as RegXML.
std::string padded_header_file(std::size_t enum_bytes);

// Element and group labels used by the builders and the tests.
namespace labels {
inline constexpr const char* Preface = "urn:smpte:ul:060e2b34.027f0101.0d010101.01012f00";
inline constexpr const char* ContentStorage = "urn:smpte:ul:060e2b34.027f0101.0d010101.01011800";
inline constexpr const char* MaterialPackage = "urn:smpte:ul:060e2b34.027f0101.0d010101.01013600";
inline constexpr const char* SourcePackage = "urn:smpte:ul:060e2b34.027f0101.0d010101.01013700";
inline constexpr const char* TimelineTrack = "urn:smpte:ul:060e2b34.027f0101.0d010101.01013b00";
inline constexpr const char* Sequence = "urn:smpte:ul:060e2b34.027f0101.0d010101.01010f00";
inline constexpr const char* SourceClip = "urn:smpte:ul:060e2b34.027f0101.0d010101.01011100";
inline constexpr const char* Timecode = "urn:smpte:ul:060e2b34.027f0101.0d010101.01011400";
inline constexpr const char* CDCIDescriptor = "urn:smpte:ul:060e2b34.027f0101.0d010101.01012800";
inline constexpr const char* WAVEPCMDescriptor = "urn:smpte:ul:060e2b34.027f0101.0d010101.01014800";

inline constexpr const char* InstanceID = "urn:smpte:ul:060e2b34.01010101.01011502.00000000";
inline constexpr const char* ContentStorageObject =
    "urn:smpte:ul:060e2b34.01010102.06010104.02010000";
inline constexpr const char* Packages = "urn:smpte:ul:060e2b34.01010102.06010104.05010000";
inline constexpr const char* PackageID = "urn:smpte:ul:060e2b34.01010101.01011510.00000000";
inline constexpr const char* PackageName = "urn:smpte:ul:060e2b34.01010101.01030302.01000000";
inline constexpr const char* PackageTracks = "urn:smpte:ul:060e2b34.01010102.06010104.06050000";
inline constexpr const char* PackageLastModified =
    "urn:smpte:ul:060e2b34.01010102.07020110.02050000";
inline constexpr const char* EssenceDescription =
    "urn:smpte:ul:060e2b34.01010102.06010104.02030000";
inline constexpr const char* TrackID = "urn:smpte:ul:060e2b34.01010102.01070101.00000000";
inline constexpr const char* EditRate = "urn:smpte:ul:060e2b34.01010102.05300405.00000000";
inline constexpr const char* TrackSegment = "urn:smpte:ul:060e2b34.01010102.06010104.02040000";
inline constexpr const char* ComponentLength = "urn:smpte:ul:060e2b34.01010102.07020201.01030000";
inline constexpr const char* ComponentObjects = "urn:smpte:ul:060e2b34.01010102.06010104.06090000";
inline constexpr const char* StartTimecode = "urn:smpte:ul:060e2b34.01010102.07020103.01050000";
inline constexpr const char* ChannelStatusMode = "urn:smpte:ul:060e2b34.01010105.04020501.02000000";
inline constexpr const char* DropFrame = "urn:smpte:ul:060e2b34.01010101.04040101.05000000";
inline constexpr const char* FramesPerSecond = "urn:smpte:ul:060e2b34.01010102.04040101.02060000";
inline constexpr const char* SourcePackageID = "urn:smpte:ul:060e2b34.01010102.06010103.01000000";
inline constexpr const char* PictureCompression =
    "urn:smpte:ul:060e2b34.01010102.04010601.00000000";
inline constexpr const char* SampleRate = "urn:smpte:ul:060e2b34.01010101.04060101.00000000";
inline constexpr const char* StoredWidth = "urn:smpte:ul:060e2b34.01010101.04010502.02000000";
inline constexpr const char* StoredHeight = "urn:smpte:ul:060e2b34.01010101.04010502.01000000";
inline constexpr const char* ComponentDepth = "urn:smpte:ul:060e2b34.01010102.04010503.0a000000";
inline constexpr const char* EssenceLength = "urn:smpte:ul:060e2b34.01010101.04060102.00000000";
}  // namespace labels

}  // namespace vesk::testing::klv

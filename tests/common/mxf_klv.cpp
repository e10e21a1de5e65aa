/*
 * Encodes MXF structures as byte strings for reader tests: universal labels from URN text,
 * big-endian integers, BER lengths, batches and KLV triplets. file() joins a run-in, a header
 * partition pack, a primer pack, the header metadata and a body, giving each element label a local
 * tag the first time it is used. clip_sets() produces the linked sets of one clip, where each
 * strong reference names its target by a uid(n) instance ID. padded_header_file() enlarges that
 * set list to make big headers. Every helper returns a new string and keeps no state.
 */
#include "tests/common/mxf_klv.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vesk::testing::klv {

namespace {

// Accepts only digits and lowercase a to f; any other character, uppercase included, throws.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex digit");
}

const std::string kHeaderPartitionKey =
    ul("urn:smpte:ul:060e2b34.02050101.0d010201.01020400");  // closed, complete
const std::string kPrimerKey = ul("urn:smpte:ul:060e2b34.02050101.0d010201.01050100");

// Set keys are the group labels in their local-set coding.
std::string set_key(const std::string& group_urn) {
    // The URN is decoded first, so it must pass ul's checks; only byte 5 is then changed.
    std::string key = ul(group_urn);
    key[5] = 0x53;
    return key;
}

}  // namespace

// Dots are skipped and the other hex digits are read in pairs, so "060e2b34.0205…" yields bytes 06
// 0e 2b 34 02 05…; the result must be exactly 16 bytes or the call throws.
std::string ul(std::string_view urn) {
    const std::string_view prefix = "urn:smpte:ul:";
    if (!urn.starts_with(prefix)) throw std::invalid_argument("not a UL URN");
    urn.remove_prefix(prefix.size());
    std::string out;
    for (std::size_t i = 0; i + 1 < urn.size(); ++i) {
        if (urn[i] == '.') continue;
        out.push_back(static_cast<char>(hex(urn[i]) << 4 | hex(urn[i + 1])));
        ++i;
    }
    if (out.size() != 16) throw std::invalid_argument("UL URN of wrong length");
    return out;
}

// The first 12 bytes are fixed and the last 4 hold n big-endian, so uid(3) and uid(4) differ only
// in their final byte.
std::string uid(int n) {
    std::string out = "\xa1\x0b\x3c\x4d\x5e\x6f\x40\x11\x82\x93\xa4\xb5\x00\x00\x00\x00";
    out.replace(12, 4, be(static_cast<std::uint64_t>(n), 4));
    return out;
}

// Returns 32 bytes: a 16-byte label, 12 fixed bytes and n in four big-endian bytes; n of 0 is
// handled separately.
std::string umid(int n) {
    if (n == 0) return std::string(32, '\0');
    std::string out = ul("urn:smpte:ul:060a2b34.01010105.01010f20.13000000");
    out += "\x56\x17\x0a\x82\x41\xc0\x44\xcc\x11\xd9\x56\x8c";
    out += be(static_cast<std::uint64_t>(n), 4);
    return out;
}

// Fills from the last byte backwards, shifting 8 bits each step; bits that do not fit are dropped,
// so be(0x1234, 2) is 12 34 and be(0x1234, 1) is 34.
std::string be(std::uint64_t value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

// Big-endian UTF-16 for ASCII only: each char gets a zero high byte, so "AB" becomes 00 41 00 42.
std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Negative parts are cast to 32 bits first, so they appear in two's complement.
std::string rational(std::int32_t num, std::int32_t den) {
    return be(static_cast<std::uint32_t>(num), 4) + be(static_cast<std::uint32_t>(den), 4);
}

// Eight bytes in all: a 2-byte year, then six 1-byte fields; a value too large for its field is
// cut down by be.
std::string timestamp(int year, int month, int day, int hour, int minute, int second,
                      int quarter_ms) {
    return be(static_cast<std::uint64_t>(year), 2) + be(static_cast<std::uint64_t>(month), 1) +
           be(static_cast<std::uint64_t>(day), 1) + be(static_cast<std::uint64_t>(hour), 1) +
           be(static_cast<std::uint64_t>(minute), 1) + be(static_cast<std::uint64_t>(second), 1) +
           be(static_cast<std::uint64_t>(quarter_ms), 1);
}

// Writes the item count and the item size, 4 bytes each, then the items back to back; item_size is
// written as given and is not checked against the items.
std::string batch(const std::vector<std::string>& items, std::uint32_t item_size) {
    std::string out = be(items.size(), 4) + be(item_size, 4);
    for (const auto& item : items) out += item;
    return out;
}

// Long-form BER: the first byte is 0x80 plus the count of length bytes, so ber(64, 4) is 84 00 00
// 00 40.
std::string ber(std::uint64_t length, int bytes) {
    return std::string(1, static_cast<char>(0x80 | bytes)) + be(length, bytes);
}

std::string klv(const std::string& key, const std::string& value) {
    return key + ber(value.size()) + value;
}

std::string file(const std::vector<LocalSet>& sets, const FileOptions& options) {
    std::map<std::string, std::uint16_t> tags;
    std::vector<std::string> primer_entries;
    // Each distinct label gets one tag and one 18-byte primer entry (a 2-byte tag plus the 16-byte
    // label), in order of first use. InstanceID always gets 0x3c0a; every other label takes 0x8000
    // plus the number of tags assigned so far, so a label that follows InstanceID gets 0x8001.
    auto tag_for = [&](const std::string& element) {
        auto it = tags.find(element);
        if (it != tags.end()) return it->second;
        const std::uint16_t tag = element == labels::InstanceID
                                      ? 0x3c0a
                                      : static_cast<std::uint16_t>(0x8000 + tags.size());
        tags.emplace(element, tag);
        primer_entries.push_back(be(tag, 2) + ul(element));
        return tag;
    };
    std::string metadata;
    for (const auto& set : sets) {
        std::string value;
        // An empty instance string leaves out the InstanceID property.
        if (!set.instance.empty())
            value += be(tag_for(labels::InstanceID), 2) + be(16, 2) + set.instance;
        for (const auto& [element, bytes] : set.properties)
            value += be(tag_for(element), 2) + be(bytes.size(), 2) + bytes;
        metadata += klv(set_key(set.group), value);
    }
    // The primer is built only after all sets are encoded, because encoding them is what assigns
    // the tags.
    const std::string primer = klv(kPrimerKey, batch(primer_entries, 18));
    const std::string header = primer + metadata;

    std::string pack;
    pack += be(1, 2) + be(3, 2) + be(1, 4);  // version, KAG size
    pack += be(0, 8) + be(0, 8) + be(0, 8);  // this, previous, footer partition
    // Unless the option overrides it, this is the byte count of the primer and metadata that
    // follow the pack.
    pack += be(options.header_byte_count.value_or(header.size()), 8);
    pack += be(0, 8) + be(0, 4) + be(0, 8) + be(1, 4);  // index bytes, index SID, body offset, SID
    pack += ul("urn:smpte:ul:060e2b34.04010102.0d010201.10030000");  // OP-Atom
    // An empty essence-container batch: count 0, item size 16.
    pack += batch({}, 16);
    // Without a body option, one KLV holding 64 bytes of 0x11 follows the header.
    const std::string body = options.body.value_or(
        klv(ul("urn:smpte:ul:060e2b34.01020101.0d010301.15010501"), std::string(64, '\x11')));
    return options.run_in + klv(kHeaderPartitionKey, pack) + header + body;
}

// Sets point at each other by uid. The Preface points to ContentStorage uid(2), which lists the
// packages uid(3) and uid(4). The material tracks uid(10) and uid(11) lead to sequence uid(12)
// with timecode uid(13), and to source clip uid(14). That clip's SourcePackageID umid(2) equals
// the file package's PackageID, and the file package points at descriptor uid(20).
std::vector<LocalSet> clip_sets(const ClipOptions& o) {
    using namespace labels;
    std::vector<LocalSet> sets;
    sets.push_back({Preface, uid(1), {{ContentStorageObject, uid(2)}}});
    sets.push_back({ContentStorage, uid(2), {{Packages, batch({uid(3), uid(4)}, 16)}}});
    // Material package: a timecode track and a picture track whose clip names the file package.
    sets.push_back({MaterialPackage,
                    uid(3),
                    {{PackageID, umid(1)},
                     {PackageName, utf16(o.material_name)},
                     {PackageLastModified, o.modified},
                     {PackageTracks, batch({uid(10), uid(11)}, 16)}}});
    sets.push_back({TimelineTrack,
                    uid(10),
                    {{TrackID, be(1, 4)},
                     {EditRate, rational(o.edit_rate.first, o.edit_rate.second)},
                     {TrackSegment, uid(12)}}});
    sets.push_back({Sequence,
                    uid(12),
                    {{ComponentLength, be(static_cast<std::uint64_t>(o.essence_length), 8)},
                     {ComponentObjects, batch({uid(13)}, 16)}}});
    sets.push_back({Timecode,
                    uid(13),
                    {{ComponentLength, be(static_cast<std::uint64_t>(o.essence_length), 8)},
                     {StartTimecode, be(o.start_timecode, 8)},
                     {FramesPerSecond, be(o.fps, 2)}}});
    // DropFrame is written only when the option holds a value, so the property can also be absent.
    if (o.drop_frame) sets.back().properties.push_back({DropFrame, be(*o.drop_frame ? 1 : 0, 1)});
    sets.push_back({TimelineTrack,
                    uid(11),
                    {{TrackID, be(2, 4)},
                     {EditRate, rational(o.edit_rate.first, o.edit_rate.second)},
                     {TrackSegment, uid(14)}}});
    sets.push_back({SourceClip,
                    uid(14),
                    {{ComponentLength, be(static_cast<std::uint64_t>(o.essence_length), 8)},
                     {SourcePackageID, umid(2)}}});
    // File package with its descriptor.
    std::vector<std::pair<std::string, std::string>> package = {
        {PackageID, umid(2)}, {PackageLastModified, o.modified}, {EssenceDescription, uid(20)}};
    if (o.file_package_name)
        package.insert(package.begin() + 1, {PackageName, utf16(*o.file_package_name)});
    sets.push_back({SourcePackage, uid(4), package});
    if (o.picture) {
        // The raster and depth stay 1920x1080 and 8 bits whatever the coding label.
        sets.push_back({CDCIDescriptor,
                        uid(20),
                        {{SampleRate, rational(o.sample_rate.first, o.sample_rate.second)},
                         {EssenceLength, be(static_cast<std::uint64_t>(o.essence_length), 8)},
                         {PictureCompression, ul(o.coding_label)},
                         {StoredWidth, be(1920, 4)},
                         {StoredHeight, be(1080, 4)},
                         {ComponentDepth, be(8, 4)}}});
    } else {
        sets.push_back({WAVEPCMDescriptor,
                        uid(20),
                        {{SampleRate, rational(o.sample_rate.first, o.sample_rate.second)},
                         {EssenceLength, be(static_cast<std::uint64_t>(o.essence_length), 8)}}});
    }
    return sets;
}

// Adds ChannelStatusMode properties to the first set until enum_bytes zero bytes are carried. Each
// chunk is a batch of at most 60000 one-byte items, so its value of n+8 bytes fits the 2-byte
// local length. An enum_bytes of 130000 gives chunks of 60000, 60000 and 10000, and 0 adds
// nothing. The repeated label reuses one tag.
std::string padded_header_file(std::size_t enum_bytes) {
    auto sets = clip_sets();
    for (std::size_t left = enum_bytes; left > 0;) {
        const std::size_t n = std::min<std::size_t>(left, 60000);
        std::string value = be(n, 4) + be(1, 4) + std::string(n, '\0');
        sets.front().properties.push_back({labels::ChannelStatusMode, std::move(value)});
        left -= n;
    }
    return file(sets);
}

}  // namespace vesk::testing::klv

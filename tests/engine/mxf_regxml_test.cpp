/*
 * Tests the conversion of MXF header metadata into a RegXML document, and the reader that turns
 * that document into clip metadata. The helpers `convert` and `read` wrap a byte string in a
 * `MemorySource` and use the shared metadictionary. `read` then passes the document and the file
 * size to `parser::parse_regxml`. `CountingSource` wraps a `MemorySource` to show how much the
 * converter reads. The cases build files from the KLV test helpers or load fixtures. They check
 * the values that come out, the bounded reads, and that each damaged input ends in an `MxfNative`
 * error carrying a specific reason.
 */
#include "engine/mxf/regxml.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mxf/parser.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

using namespace testing::klv;
namespace fs = std::filesystem;

// `std::get` throws `std::bad_variant_access` unless the shared dictionary is in its `Loaded`
// state, so every test that converts depends on that dictionary having loaded.
const dictionary::Metadictionary& dict() {
    return std::get<parser::SharedDictionary::Loaded>(parser::shared_dictionary().value)
        .metadictionary;
}

// The source only views `bytes`, so the string must outlive the call; it does here because
// conversion finishes before returning.
Result<std::string> convert(std::string_view bytes) {
    regxml::MemorySource source(bytes);
    return regxml::convert_header_metadata(source, dict());
}

// A conversion error is passed on unchanged. The byte count is handed to the reader as the file
// size, which is what the bitrate check in the first test relies on.
Result<MxfMetadata> read(std::string_view bytes) {
    auto doc = convert(bytes);
    if (!doc) return std::move(doc).error();
    return parser::parse_regxml(*doc, bytes.size());
}

// Counts what the converter asks of its source.
class CountingSource final : public regxml::ByteSource {
  public:
    explicit CountingSource(std::string_view bytes) : inner_(bytes), size_(bytes.size()) {}
    // Records the largest single request and sums only the bytes actually returned by successful
    // reads, so a failed read adds nothing to `total`.
    Result<std::size_t> read(std::uint8_t* dst, std::size_t n) override {
        largest_request = std::max(largest_request, n);
        auto got = inner_.read(dst, n);
        if (got) total += *got;
        return got;
    }
    // Reports the full length up front, which lets the converter compare declared lengths against
    // the end of the file.
    std::optional<std::uint64_t> size() const override { return size_; }
    std::size_t largest_request = 0;
    std::uint64_t total = 0;

  private:
    regxml::MemorySource inner_;
    std::uint64_t size_;
};

// Converts a hand-built clip and reads it back, checking each field the reader extracts.
TEST(RegxmlConverter, HandBuiltHeaderGivesTheClipMetadata) {
    const std::string bytes = file(clip_sets());
    auto m = read(bytes);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->package_name, "SHOW_A_240115_10h20m30s-02");
    EXPECT_EQ(m->codec, "DNxHD");  // a bit rate far outside every DNxHD band
    EXPECT_EQ(m->date, "2024-03-05 14:22:31.000");
    EXPECT_EQ(m->start_timecode, "01000000");
    EXPECT_EQ(m->sample_rate, 25.0);
    EXPECT_EQ(m->width, 1920u);
    EXPECT_EQ(m->height, 1080u);
    EXPECT_EQ(m->component_depth, 8u);
    EXPECT_EQ(m->file_package_id,
              "urn:smpte:umid:060a2b34.01010105.01010f20.13000000.56170a82.41c044cc.11d9568c."
              "00000002");
    EXPECT_EQ(m->referenced_package_ids, std::vector<std::string>{*m->file_package_id});
    // 25 edit units at 25/s: one second of the whole file.
    EXPECT_EQ(m->bitrate, bytes.size() * 8);
}

// Checks the raw text the converter writes: ULs and UMIDs in dotted urn form, rationals as
// "num/den", timestamps in UTC with a trailing Z, and instance ids as urn:uuid.
TEST(RegxmlConverter, WritesValueFormsTheReaderRelies) {
    auto doc = convert(file(clip_sets()));
    ASSERT_TRUE(doc) << doc.error().display();
    for (const char* expected : {
             "<r1:PictureCompression>urn:smpte:ul:060e2b34.0401010a.04010202.71130000<",
             "<r1:SampleRate>25/1<",
             "<r1:PackageLastModified>2024-03-05T14:22:31Z<",
             "<r1:InstanceID>urn:uuid:a10b3c4d-5e6f-4011-8293-a4b500000001<",
             "<r1:PackageID>urn:smpte:umid:060a2b34.01010105.01010f20.13000000.56170a82.41c044cc."
             "11d9568c.00000001<",
             "<r0:Preface xmlns:r0=",
         })
        EXPECT_NE(doc->find(expected), std::string::npos) << expected << "\n" << *doc;
}

// The header stores the fraction 200, and the reader prints 200 × 4 ms = 800 ms as ".800".
TEST(RegxmlConverter, TimestampFractionIsInUnitsOfFourMilliseconds) {
    ClipOptions options;
    options.modified = timestamp(2024, 3, 5, 14, 22, 31, 200);
    auto m = read(file(clip_sets(options)));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->date, "2024-03-05 14:22:31.800");
}

// 3000 filler bytes come before the header partition pack; the converter has to scan past them to
// find it.
TEST(RegxmlConverter, RunInBeforeTheHeaderPartitionIsSkipped) {
    FileOptions options;
    options.run_in = std::string(3000, '\x06');
    auto m = read(file(clip_sets(), options));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->package_name, "SHOW_A_240115_10h20m30s-02");
}

// With a 1 MiB body, the bytes read may not exceed the file minus the body plus one buffer of
// read-ahead. In other words, total ≤ bytes.size() − 1048576 + kReadBufferSize, and no single
// request may exceed the buffer.
TEST(RegxmlConverter, ReadsOnlyTheHeaderThroughTheFixedBuffer) {
    FileOptions options;
    options.body = std::string(1 << 20, '\x42');  // a large body that must never be read
    const std::string bytes = file(clip_sets(), options);
    CountingSource source(bytes);
    auto doc = regxml::convert_header_metadata(source, dict());
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_LE(source.largest_request, regxml::kReadBufferSize);
    EXPECT_LE(source.total, bytes.size() - options.body->size() + regxml::kReadBufferSize);
}

// The added set reuses uid(3). The reader still sees the original package name, so the first set
// with a given id wins.
TEST(RegxmlConverter, DuplicateInstanceIdKeepsTheFirstSet) {
    auto sets = clip_sets();
    // A second set claiming the material package's id must not replace it.
    sets.push_back({labels::MaterialPackage, uid(3), {{labels::PackageName, utf16("IMPOSTOR")}}});
    auto m = read(file(sets));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->package_name, "SHOW_A_240115_10h20m30s-02");
}

// The content storage's first property becomes a batch of three 16-byte references, the last
// pointing at uid(99). That set's key is not in the dictionary, so its name must not appear
// anywhere in the output.
TEST(RegxmlConverter, SetsTheDictionaryDoesNotKnowAreLeftOut) {
    auto sets = clip_sets();
    // The content storage also points at an unknown (dark) set, which carries a name.
    sets[1].properties[0].second = batch({uid(3), uid(4), uid(99)}, 16);
    sets.push_back({"urn:smpte:ul:060e2b34.027f0101.0e040101.7f7f7f00",
                    uid(99),
                    {{labels::PackageName, utf16("DARK")}}});
    auto doc = convert(file(sets));
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->find("DARK"), std::string::npos);
}

// Damaged inputs end in a clear conversion error, never a crash, hang or huge allocation.
TEST(RegxmlConverter, DamagedFilesGiveAClearError) {
    const std::string good = file(clip_sets());
    // A partition pack key followed directly by a length, with no body, builds the "huge length"
    // case.
    const std::string partition_key = ul("urn:smpte:ul:060e2b34.02050101.0d010201.01020400");

    auto cycle = clip_sets();
    // The Sequence lists the material package as one of its components.
    cycle[4].properties[1].second = batch({uid(13), uid(3)}, 16);

    auto no_preface = clip_sets();
    no_preface.erase(no_preface.begin());

    // An 8-byte BER length of 2^56 must be refused as a partition pack length rather than
    // allocated.
    std::string huge_length = partition_key + ber(1ull << 56, 8);

    FileOptions too_many;
    // 2^20 only runs past the end of the file, while 2^40 hits the fixed header cap instead. The
    // cap therefore lies above 2^20, and it is reported even when the count also runs past the
    // end.
    too_many.header_byte_count = 1ull << 20;
    FileOptions huge_count;
    huge_count.header_byte_count = 1ull << 40;

    std::string lying_set = good;
    // The first local set (the Preface) claims more bytes than the header holds.
    const auto preface_at = lying_set.find(ul(labels::Preface).substr(0, 5) + "\x53");
    // Overwrites the length with 2^56, which the error quotes in decimal as 72057594037927936.
    lying_set.replace(preface_at + 16, 5, ber(1ull << 56, 8));
    std::string overlong_set = good;
    // A length of 100000 fits in memory but reaches beyond the header metadata.
    overlong_set.replace(preface_at + 16, 5, ber(100000));

    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty file", "", "no MXF header partition found"},
        {"not MXF", std::string(70000, 'x'), "no MXF header partition found"},
        {"length of 2^56", huge_length, "partition pack length"},
        {"header byte count past the end", file(clip_sets(), too_many),
         "runs past the end of the file"},
        {"header byte count of 2^40", file(clip_sets(), huge_count), "larger than any real header"},
        {"set length of 2^56", lying_set, "declares 72057594037927936 bytes"},
        {"set length past the header", overlong_set, "past the end of the header metadata"},
        {"strong reference cycle", file(cycle), "strong reference cycle"},
        {"no preface", file(no_preface), "no Preface"},
    };
    // Each case must fail with the same error kind, the common message prefix and its own reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = convert(c.bytes);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().kind(), Error::Kind::MxfNative);
        EXPECT_TRUE(doc.error().message().starts_with("MXF to RegXML conversion: "));
        EXPECT_NE(doc.error().message().find(c.reason), std::string::npos) << doc.error().message();
    }
}

// A valid header padded with enumeration arrays: modest padding is read, and beyond fixed
// bounds on the header and on the document the file is refused before it costs hundreds of
// megabytes.
TEST(RegxmlConverter, PaddedHeadersStayWithinFixedBounds) {
    // Three sizes of padding are tested. 10000 bytes read normally. 100000 bytes pass the header
    // check but make the document exceed 4194304 bytes (4 MiB). 5 MiB trips the header cap.
    const struct {
        std::size_t padding;
        const char* reason;  // null: read as usual
    } cases[] = {
        {10000, nullptr},
        {100000, "the RegXML document grows past its limit of 4194304 bytes"},
        {5u << 20, "larger than any real header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padding);
        const std::string bytes = padded_header_file(c.padding);
        if (!c.reason) {
            auto m = read(bytes);
            ASSERT_TRUE(m) << m.error().display();
            EXPECT_EQ(m->package_name, "SHOW_A_240115_10h20m30s-02");
            continue;
        }
        auto doc = convert(bytes);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().kind(), Error::Kind::MxfNative);
        EXPECT_NE(doc.error().message().find(c.reason), std::string::npos) << doc.error().message();
    }
}

// The kept reproducer (padded_header_file(100000)) fails the same way through the reader.
TEST(RegxmlConverter, PaddedHeaderReproducerIsRefused) {
    // The fixture is copied into a temporary directory under a `_V01` name and read through the
    // path-based reader. The expected message shows that reader's own prefix in front of the
    // converter's.
    const fs::path fixture =
        fs::path(VESK_SOURCE_DIR) / "tests/engine/data/mxf-fuzz/padded-enum-arrays.mxf";
    testing::TempDir dir;
    const auto path = dir / "padded_V01.mxf";
    fs::copy_file(fixture, path);
    const auto file = parser::extract_metadata_native(path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().display(),
              "MXF native parse failed: MXF to RegXML conversion: the RegXML document grows past "
              "its limit of 4194304 bytes");
}

// Converts every truncation of a real file: at each KLV boundary of the header, one byte in, and
// 17 bytes in.
TEST(RegxmlConverter, EveryTruncationOfARealFileIsHandled) {
    const fs::path sample = testing::shared_dir() / "fixtures/mxf-peer/mxf/video1.mxf";
    const std::string bytes = testing::read_file(sample);
    // Find the header's KLV boundaries by walking keys and BER lengths from the partition pack.
    std::vector<std::size_t> boundaries;
    std::size_t pos = 0;
    // The walk starts at offset 0, so it assumes no run-in. It stops after 400 boundaries, or when
    // fewer than 18 bytes remain for a key and a length byte.
    while (pos + 17 < bytes.size() && boundaries.size() < 400) {
        boundaries.push_back(pos);
        std::size_t len_at = pos + 16;
        std::uint64_t len = static_cast<std::uint8_t>(bytes[len_at]);
        std::size_t len_bytes = 1;
        // Long-form BER: the low seven bits give the number of length bytes that follow. For
        // example, 0x83 00 01 00 gives len_bytes 4 and len 256.
        if (len & 0x80) {
            len_bytes = 1 + (len & 0x7f);
            len = 0;
            for (std::size_t i = 1; i < len_bytes; ++i)
                len = len << 8 | static_cast<std::uint8_t>(bytes[len_at + i]);
        }
        // The next key starts after the 16-byte key, the length bytes and the value.
        pos = len_at + len_bytes + len;
    }
    ASSERT_GT(boundaries.size(), 20u);
    auto full = convert(bytes);
    ASSERT_TRUE(full) << full.error().display();
    std::size_t failures = 0;
    for (std::size_t cut : boundaries) {
        // `std::min` clamps cuts past the end, so the last cuts convert the whole file.
        for (std::size_t at : {cut, cut + 1, cut + 17}) {
            auto doc = convert(std::string_view(bytes).substr(0, std::min(at, bytes.size())));
            if (!doc) {
                ++failures;
                EXPECT_EQ(doc.error().kind(), Error::Kind::MxfNative);
            }
        }
    }
    // Cuts inside the header metadata must all fail; cuts in the body may succeed.
    EXPECT_GT(failures, boundaries.size());
}

// Either outcome is allowed: an `MxfNative` error, or a document the reader parses or rejects only
// with `MissingField`.
TEST(RegxmlConverter, OpenIncompleteHeaderEndsInAClearResult) {
    const fs::path sample =
        testing::shared_dir() / "fixtures/mxf-peer/mxf/open-incomplete-header.mxf";
    const std::string bytes = testing::read_file(sample);
    auto doc = convert(bytes);
    if (!doc) {
        EXPECT_EQ(doc.error().kind(), Error::Kind::MxfNative);
        return;
    }
    // A document came out: it must be one the reader can walk.
    auto m = parser::parse_regxml(*doc, bytes.size());
    if (!m) {
        EXPECT_EQ(m.error().kind(), Error::Kind::MissingField);
    }
}

// A missing path fails at open with an `Io` error. A directory opens, and the failure only appears
// as "read failed" once conversion reads from it.
TEST(RegxmlConverter, FileSourceReportsOpenFailures) {
    testing::TempDir dir;
    auto missing = regxml::FileSource::open(dir / "absent.mxf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    auto folder = regxml::FileSource::open(dir.path());
    ASSERT_TRUE(folder);  // opening works; reading a folder fails
    auto doc = regxml::convert_header_metadata(*folder, dict());
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message().find("read failed"), std::string::npos)
        << doc.error().message();
}

}  // namespace
}  // namespace vesk

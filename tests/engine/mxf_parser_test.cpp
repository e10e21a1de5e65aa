/*
 * Checks the MXF metadata parser at three levels: parse_regxml over small RegXML documents built
 * with the helpers below, the low-level field, rational, timecode and label helpers, and
 * extract_metadata_native over real sample, hand-built and damaged files. The file-level tests
 * compare extract_metadata_native against parse_regxml applied to converter or reference output,
 * so both paths must agree. Later tests cover concurrent first use of the shared dictionary and a
 * dictionary that failed to build.
 */
#include "engine/mxf/parser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/mxf/regxml.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A RegXML document with the given packages under a Preface (namespaced like real output).
std::string doc(const std::string& packages) {
    // The document mixes r0 and r1 prefixes bound to placeholder namespace URIs, so the parser's
    // matches must rest on local names rather than on prefixes or namespaces.
    return "<?xml version=\"1.0\"?><r0:Preface xmlns:r0=\"g\" "
           "xmlns:r1=\"e\"><r1:ContentStorageObject>"
           "<r0:ContentStorage><r1:Packages>" +
           packages + "</r1:Packages></r0:ContentStorage></r1:ContentStorageObject></r0:Preface>";
}

std::string source_package(const std::string& inner) {
    return "<r0:SourcePackage>" + inner + "</r0:SourcePackage>";
}
std::string material_package(const std::string& inner) {
    return "<r0:MaterialPackage>" + inner + "</r0:MaterialPackage>";
}
// The text is inserted without escaping, which lets callers nest XML fragments, such as whole
// descriptors, inside an element.
std::string el(const std::string& name, const std::string& text) {
    return "<r1:" + name + ">" + text + "</r1:" + name + ">";
}
std::string picture(const std::string& inner) {
    // A CDCI descriptor marks the source package as holding picture essence.
    return el("EssenceDescription", "<r0:CDCIDescriptor>" + inner + "</r0:CDCIDescriptor>");
}
std::string tape() {
    // A tape descriptor marks a source package that is not the file's own package.
    return el("EssenceDescription", "<r0:TapeDescriptor/>");
}

// The size defaults to 0. On failure the check is non-fatal and an empty MxfMetadata is returned,
// so the calling test keeps running and reports its own mismatches too.
MxfMetadata parse_ok(const std::string& xml, std::uint64_t size = 0) {
    auto m = parser::parse_regxml(xml, size);
    EXPECT_TRUE(m) << m.error().display();
    return m ? *m : MxfMetadata{};
}

// Names are trimmed and repeats dropped while order is kept: "B", " A ", "B" gives "B / A".
TEST(ParseRegxml, PackageNamesAreDistinctInDocumentOrder) {
    const auto m = parse_ok(doc(material_package(el("PackageName", "B")) +
                                source_package(el("PackageName", " A ")) +
                                source_package(el("PackageName", "B"))));
    EXPECT_EQ(m.package_name, "B / A");
}

TEST(ParseRegxml, MissingOrBlankNameIsAMissingField) {
    // An absent name and one made only of ASCII and ideographic spaces must both give the same
    // missing-field error, so blank is judged after trimming Unicode whitespace.
    for (const std::string& name : {std::string(), el("PackageName", " \t\u3000 ")}) {
        auto m = parser::parse_regxml(doc(material_package(name)), 0);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().display(), "Missing required metadata field: PackageName");
    }
}

TEST(ParseRegxml, ReferencedIdsDropZeroIdsAndRepeats) {
    const std::string zero = "urn:smpte:umid:00000000.00000000.00000000.00000000";
    const std::string a = "urn:smpte:umid:060a2b34.00000001",
                      b = "urn:smpte:umid:060a2b34.00000002";
    // The zero UMID is dropped, the leading space on a is trimmed, the second a is a repeat, and
    // "urn:x:" is dropped, which leaves {a, b}.
    const auto m = parse_ok(doc(material_package(
        el("PackageName", "M") + el("SourcePackageID", zero) + el("SourcePackageID", " " + a) +
        el("SourcePackageID", b) + el("SourcePackageID", a) + el("SourcePackageID", "urn:x:"))));
    EXPECT_EQ(m.referenced_package_ids, (std::vector<std::string>{a, b}));
}

TEST(ParseRegxml, TapePackageIsNotTheFilePackage) {
    // Both names are listed, but the file package ID, date and width come from the picture
    // package, not the tape. The date drops the "T" and "Z" and keeps milliseconds.
    const auto m =
        parse_ok(doc(source_package(el("PackageName", "TAPE") + el("PackageID", "tape-id") +
                                    el("PackageLastModified", "2020-01-01T00:00:00Z") + tape()) +
                     source_package(el("PackageName", "FILE") + el("PackageID", "file-id") +
                                    el("PackageLastModified", "2024-03-05T14:22:31.250Z") +
                                    picture(el("PictureCompression",
                                               "urn:smpte:ul:060e2b34.0401010a.04010202.71130000") +
                                            el("StoredWidth", "1280")))));
    EXPECT_EQ(m.package_name, "TAPE / FILE");
    EXPECT_EQ(m.file_package_id, "file-id");
    EXPECT_EQ(m.date, "2024-03-05 14:22:31.250");
    EXPECT_EQ(m.width, 1280u);
}

// The material package's date wins, and a timestamp with no fraction gets ".000".
TEST(ParseRegxml, MaterialDateWinsOverSourceDate) {
    const auto m = parse_ok(
        doc(material_package(el("PackageName", "M") +
                             el("PackageLastModified", "2024-01-15T10:20:30Z")) +
            source_package(el("PackageName", "M") +
                           el("PackageLastModified", "2000-01-01T00:00:00Z") + picture(""))));
    EXPECT_EQ(m.date, "2024-01-15 10:20:30.000");
}

// With a file size of 1e9 bytes, an essence length of 2500 at 25/1 is 100 s, giving 1e9 * 8 / 100
// = 80,000,000. The material track's 5000 at 25/1 is 200 s, giving 40,000,000. A zero length gives
// no bit rate and does not fall back to the track. A missing rate or unreadable length does fall
// back. A descriptor with no compression label gives none.
TEST(ParseRegxml, BitRateComesFromEssenceLengthElseMaterialTrack) {
    const std::string label =
        el("PictureCompression", "urn:smpte:ul:060e2b34.0401010a.04010202.71130000");
    const std::string track = "<r0:TimelineTrack>" + el("EditRate", "25/1") +
                              el("ComponentLength", "5000") + "</r0:TimelineTrack>";
    const struct {
        const char* name;
        std::string descriptor;
        std::optional<std::uint64_t> bitrate;
    } cases[] = {
        {"essence length", label + el("EssenceLength", "2500") + el("SampleRate", "25/1"),
         80000000},
        {"zero length ends the search", label + el("EssenceLength", "0") + el("SampleRate", "25/1"),
         std::nullopt},
        {"no sample rate: material track", label + el("EssenceLength", "2500"), 40000000},
        {"unreadable length: material track",
         label + el("EssenceLength", "x") + el("SampleRate", "25"), 40000000},
        {"sound file has none", el("EssenceLength", "2500") + el("SampleRate", "25/1"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m =
            parse_ok(doc(material_package(el("PackageName", "M") + el("PackageTracks", track)) +
                         source_package(picture(c.descriptor))),
                     1000000000);
        EXPECT_EQ(m.bitrate, c.bitrate);
    }
}

TEST(ParseRegxml, SoundFileKeepsNoPictureFields) {
    // Sample rate, width and bit rate are all present in the sound descriptor but must stay empty,
    // because they are kept only for picture essence.
    const auto m = parse_ok(doc(source_package(
        el("PackageName", "S") +
        el("EssenceDescription", "<r0:WAVEPCMDescriptor>" + el("SampleRate", "48000/1") +
                                     el("EssenceLength", "48000") + el("StoredWidth", "2") +
                                     "</r0:WAVEPCMDescriptor>"))));
    EXPECT_EQ(m.codec, std::nullopt);
    EXPECT_EQ(m.sample_rate, std::nullopt);
    EXPECT_EQ(m.width, std::nullopt);
    EXPECT_EQ(m.bitrate, std::nullopt);
}

TEST(ParseRegxml, RasterFallsBackToSampledSizes) {
    // The width falls back to the sampled size because no stored width is given. The height falls
    // back because 99999999999 is past 4294967295. The component depth accepts a leading "+".
    const auto m = parse_ok(doc(source_package(
        el("PackageName", "P") +
        picture(el("PictureEssenceCoding", "urn:smpte:ul:060e2b34.0401010a.04010202.71130000") +
                el("SampledWidth", "1440") + el("SampledHeight", "1080") +
                el("StoredHeight", "99999999999") + el("ComponentDepth", "+10")))));
    EXPECT_EQ(m.width, 1440u);
    EXPECT_EQ(m.height, 1080u);  // the stored height is too large for 32 bits
    EXPECT_EQ(m.component_depth, 10u);
}

TEST(ParseRegxml, BadDocumentsGiveTheirErrors) {
    // The 0xff byte is not valid UTF-8 and gets its own prefix, distinct from the XML parse
    // failures that follow.
    auto not_utf8 = parser::parse_regxml("<a>\xff</a>", 0);
    ASSERT_FALSE(not_utf8);
    EXPECT_TRUE(
        not_utf8.error().display().starts_with("MXF native parse failed: RegXML is not UTF-8: "));
    for (const std::string bad : {"", "<a><b></a>", "not xml"}) {
        auto m = parser::parse_regxml(bad, 0);
        ASSERT_FALSE(m) << bad;
        EXPECT_TRUE(m.error().display().starts_with("MXF native parse failed: RegXML parse: "))
            << m.error().display();
    }
}

// child_text takes only the first matching child and trims it: "  one " gives "one". It gives
// nothing when that child's first node is an element or when the text is whitespace only. No-break
// space and em space are trimmed too. local() strips the prefix, and a text node has an empty
// name.
TEST(ParserHelpers, ChildTextLooksAtTheFirstChildOnly) {
    pugi::xml_document d;
    ASSERT_TRUE(
        d.load_string("<x:r xmlns:x='n'><x:a>  one </x:a><x:a>two</x:a><b><c/>t</b><e>  </e>"
                      "<f>\u00a0nbsp\u2003</f></x:r>"));
    const auto r = d.document_element();
    EXPECT_EQ(parser::child_text(r, "a"), "one");
    EXPECT_EQ(parser::child_text(r, "b"), std::nullopt);  // first child is an element
    EXPECT_EQ(parser::child_text(r, "e"), std::nullopt);
    EXPECT_EQ(parser::child_text(r, "f"), "nbsp");
    EXPECT_EQ(parser::child_text(r, "missing"), std::nullopt);
    EXPECT_EQ(parser::local(r), "r");
    EXPECT_EQ(parser::local(r.first_child().first_child()), "");  // a text node
}

// A leading "+" and surrounding spaces are accepted up to 4294967295. One past that, a minus sign,
// trailing letters and a bare "+" are all refused.
TEST(ParserHelpers, ParseU32Field) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {{"1920", 1920u},
                 {"+7", 7u},
                 {"4294967295", 4294967295u},
                 {"4294967296", std::nullopt},
                 {"-1", std::nullopt},
                 {"12a", std::nullopt},
                 {"+", std::nullopt},
                 {" 5 ", 5u}};
    for (const auto& c : cases) {
        pugi::xml_document d;
        ASSERT_TRUE(d.load_string((std::string("<r><v>") + c.text + "</v></r>").c_str()));
        EXPECT_EQ(parser::parse_u32_field(d.document_element(), "v"), c.value) << c.text;
    }
}

// "a/b" divides, spaces around the parts and the slash are allowed, and a single number may be a
// decimal with a sign. A zero denominator, junk and empty text give nothing.
TEST(ParserHelpers, ParseRational) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"25/1", 25.0},        {"30000/1001", 30000.0 / 1001.0},
                 {" 24 ", 24.0},        {"25/0", std::nullopt},
                 {"abc", std::nullopt}, {"1/x", std::nullopt},
                 {" 50 / 2 ", 25.0},    {"+2.5", 2.5},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parser::parse_rational(c.text), c.value) << c.text;
}

// The output is HHMMSSFF, with hours allowed past two digits: 9,000,000 frames at 25 is 360,000 s,
// which gives "100000000". When the rate differs from the counting base and is not its NTSC form,
// the count is scaled by fps / rate. So 90000 frames at 50 becomes 45000 frames at 25, which is
// "00300000". A rate of 0 leaves the count as it is.
TEST(ParserHelpers, FormatTimecode) {
    const struct {
        std::uint64_t start, fps;
        double rate;
        const char* text;
        bool drop_frame = false;
    } cases[] = {
        // One hour counted at the rounded base of an NTSC rate is not rescaled.
        {108000, 30, 30000.0 / 1001.0, "01000000"},
        {86400, 24, 24000.0 / 1001.0, "01000000"},
        {216000, 60, 60000.0 / 1001.0, "01000000"},
        // Drop-frame labels: none skipped inside the first minute, two at each later minute
        // but every tenth, four at 59.94.
        {1799, 30, 30000.0 / 1001.0, "00005929", true},
        {1800, 30, 30000.0 / 1001.0, "00010002", true},
        {17982, 30, 30000.0 / 1001.0, "00100000", true},
        {1078922, 30, 30000.0 / 1001.0, "10000002", true},
        {3600, 60, 60000.0 / 1001.0, "00010004", true},
        {1800, 30, 30000.0 / 1001.0, "00010000", false},
        // A rate that has no drop-frame numbering ignores the flag.
        {1500, 25, 25.0, "00010000", true},
        {90000, 25, 25.0, "01000000"},
        {90000, 25, 50.0, "00300000"},
        {0, 24, 24000.0 / 1001.0, "00000000"},
        {2589, 25, 25.0, "00014314"},
        {9000000, 25, 25.0, "100000000"},
        {3, 25, 0.0, "00000003"},
        {1, 25, 50.0, "00000001"},  // 0.5 rounds away from zero
    };
    // Drop-frame example: 1800 frames at 30 passes the first minute's 1800 labels, and the labels
    // ;00 and ;01 of minute one are skipped, so the result is "00010002". 17982 is ten minutes,
    // 18000, minus nine skipped pairs.
    for (const auto& c : cases)
        EXPECT_EQ(parser::format_timecode(c.start, c.fps, c.rate, c.drop_frame), c.text)
            << c.start << " at " << c.fps;
}

// The timecode with 0 frames per second is skipped. The next one is scaled by the track's 50/1
// edit rate: 90000 at 25 counted at 50 is 30 minutes. The source package has no timecode, so that
// lookup gives nothing.
TEST(ParserHelpers, FindTimecodeUsesTheTrackEditRateAndSkipsZeroFps) {
    const auto timecode = [](const char* start, const char* fps) {
        return "<r0:Timecode>" + el("StartTimecode", start) + el("FramesPerSecond", fps) +
               "</r0:Timecode>";
    };
    const std::string xml = doc(material_package(
        el("PackageName", "M") +
        el("PackageTracks", "<r0:TimelineTrack>" + el("EditRate", "50/1") +
                                el("TrackSegment", timecode("100", "0") + timecode("90000", "25")) +
                                "</r0:TimelineTrack>")));
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(xml.c_str()));
    EXPECT_EQ(parser::find_timecode(d.document_element(), "MaterialPackage"), "00300000");
    EXPECT_EQ(parser::find_timecode(d.document_element(), "SourcePackage"), std::nullopt);
}

// "True" and "1" select drop-frame labels, while "False", "0" or no flag keep plain counting: 1800
// at 30 gives ";02" against "00010000".
TEST(ParserHelpers, FindTimecodeReadsTheDropFrameFlag) {
    const struct {
        std::string flag;
        const char* text;
    } cases[] = {
        {el("DropFrame", "True"), "00010002"},
        {el("DropFrame", "1"), "00010002"},
        {el("DropFrame", "False"), "00010000"},
        {el("DropFrame", "0"), "00010000"},
        {"", "00010000"},
    };
    for (const auto& c : cases) {
        const std::string xml = doc(material_package(
            el("PackageName", "M") +
            el("PackageTracks",
               "<r0:TimelineTrack>" + el("EditRate", "30000/1001") +
                   el("TrackSegment", "<r0:Timecode>" + el("StartTimecode", "1800") +
                                          el("FramesPerSecond", "30") + c.flag + "</r0:Timecode>") +
                   "</r0:TimelineTrack>")));
        pugi::xml_document d;
        ASSERT_TRUE(d.load_string(xml.c_str()));
        EXPECT_EQ(parser::find_timecode(d.document_element(), "MaterialPackage"), c.text) << c.flag;
    }
}

TEST(ParserHelpers, LabelNameLooksUpTheRegister) {
    // The two labels differ only in byte 7, the version byte. An unknown label and text that is
    // not a URN give nothing.
    EXPECT_TRUE(parser::label_name("urn:smpte:ul:060e2b34.0401010a.04010202.71130000").has_value());
    // The version byte does not matter.
    EXPECT_EQ(parser::label_name("urn:smpte:ul:060e2b34.0401017f.04010202.71130000"),
              parser::label_name("urn:smpte:ul:060e2b34.0401010a.04010202.71130000"));
    EXPECT_EQ(parser::label_name("urn:smpte:ul:060e2b34.04010101.7f7f7f7f.7f7f7f7f"), std::nullopt);
    EXPECT_EQ(parser::label_name("not a label"), std::nullopt);
}

// Our converter must extract what the independent reference RegXML of each sample says.
TEST(ExtractMetadata, PeerSamplesMatchTheirReferenceRegxml) {
    // Each reference RegXML file names its MXF sample by stem. The two results must agree on
    // success or failure and then on the metadata or the error itself, and exactly four samples
    // must be compared.
    const fs::path root = testing::shared_dir() / "fixtures/mxf-peer";
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(root / "regxml")) {
        const std::string stem = entry.path().stem().string();
        SCOPED_TRACE(stem);
        const fs::path mxf = root / "mxf" / (stem + ".mxf");
        const auto size = fs::file_size(mxf);
        testing::TempDir dir;
        // The reader also wants a track in the file name.
        const fs::path named = dir / (stem + "_V01.mxf");
        fs::copy_file(mxf, named);
        auto ours = parser::extract_metadata_native(named);
        auto reference = parser::parse_regxml(testing::read_file(entry.path()), size);
        ASSERT_EQ(ours.ok(), reference.ok())
            << (ours ? reference.error().display() : ours.error().display());
        if (ours) {
            EXPECT_EQ(ours->metadata, *reference);
        } else {
            EXPECT_EQ(ours.error(), reference.error());
        }
        ++compared;
    }
    EXPECT_EQ(compared, 4);
}

TEST(ExtractMetadata, ReadsAHandBuiltFile) {
    testing::TempDir dir;
    // The name supplies the track part and the hex part before ".mxf", which the track checks
    // below read back, while the package name comes from the file's own header metadata.
    const auto path =
        dir.write("A001_V02.0a1b2c3d.mxf", testing::klv::file(testing::klv::clip_sets()));
    auto file = parser::extract_metadata_native(path);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->path, path);
    EXPECT_EQ(file->file_name, "A001_V02.0a1b2c3d.mxf");
    EXPECT_EQ(file->track.track_identifier(), "A00");
    EXPECT_EQ(file->track.file_id, "0a1b2c3d");
    EXPECT_EQ(file->metadata.package_name, "SHOW_A_240115_10h20m30s-02");
}

// NTSC clips: the start timecode as a camera wrote it, counted at 30, 24 or 60.
TEST(ExtractMetadata, NtscStartTimecodes) {
    const struct {
        std::pair<std::int32_t, std::int32_t> rate;
        std::uint16_t fps;
        std::uint64_t start;
        std::optional<bool> drop_frame;
        const char* timecode;
    } cases[] = {
        {{30000, 1001}, 30, 108000, std::nullopt, "01000000"},
        {{24000, 1001}, 24, 86400, false, "01000000"},
        {{30000, 1001}, 30, 1799, true, "00005929"},
        {{30000, 1001}, 30, 1078922, true, "10000002"},
        {{60000, 1001}, 60, 3600, true, "00010004"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        testing::klv::ClipOptions options;
        options.edit_rate = c.rate;
        options.sample_rate = c.rate;
        options.fps = c.fps;
        options.start_timecode = c.start;
        options.drop_frame = c.drop_frame;
        const auto path =
            dir.write("clip_V01.mxf", testing::klv::file(testing::klv::clip_sets(options)));
        auto file = parser::extract_metadata_native(path);
        ASSERT_TRUE(file) << file.error().display();
        EXPECT_EQ(file->metadata.start_timecode, c.timecode) << c.start << " at " << c.fps;
    }
}

// Each failure keeps its kind and text: an absent path and a directory give OS errors 2 and 21,
// junk bytes fail in conversion, a name with no track part or with an invalid UTF-8 byte fails
// metadata parsing, and a FIFO gives error 95 at once.
TEST(ExtractMetadata, FailuresCarryTheirKinds) {
    testing::TempDir dir;
    const std::string good = testing::klv::file(testing::klv::clip_sets());
    const auto missing = parser::extract_metadata_native(dir / "absent_V01.mxf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");

    const auto junk = parser::extract_metadata_native(dir.write("junk_V01.mxf", "hello"));
    ASSERT_FALSE(junk);
    EXPECT_TRUE(
        junk.error().display().starts_with("MXF native parse failed: MXF to RegXML conversion: "));

    const auto no_track = parser::extract_metadata_native(dir.write("clip.mxf", good));
    ASSERT_FALSE(no_track);
    EXPECT_EQ(no_track.error().display(),
              "Failed to parse metadata: Cannot parse track info from filename: clip.mxf");

    const auto bad_name = parser::extract_metadata_native(dir.write("clip_V01\xff.mxf", good));
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().display(), "Failed to parse metadata: Invalid filename");

    // What is not a regular file is refused before any read; a FIFO does not wait for a writer.
    fs::create_directory(dir / "folder_V01.mxf");
    const auto folder = parser::extract_metadata_native(dir / "folder_V01.mxf");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().display(), "IO error: Is a directory (os error 21)");
    ASSERT_EQ(::mkfifo((dir / "fifo_V01.mxf").c_str(), 0600), 0);
    const auto fifo = parser::extract_metadata_native(dir / "fifo_V01.mxf");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "IO error: Operation not supported (os error 95)");
}

// A file is read with one large first read and then on demand: a header inside that read, one
// that runs past its end after a run-in, and a file shorter than it all give what the converter
// makes of the same bytes.
TEST(ExtractMetadata, ReadsHeadersWhereverTheyEndAsTheConverterDoes) {
    testing::TempDir dir;
    const auto& dict =
        std::get<parser::SharedDictionary::Loaded>(parser::shared_dictionary().value);
    testing::klv::FileOptions run_in;
    run_in.run_in = std::string(65'000, '\0');
    const std::vector<std::string> files{
        testing::klv::file(testing::klv::clip_sets()),
        testing::klv::padded_header_file(30'000),
        testing::klv::file(testing::klv::clip_sets(), run_in),
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const auto path = dir.write("clip_V01.0a1b2c3d.mxf", files[i]);
        regxml::MemorySource memory(files[i]);
        auto document = regxml::convert_header_metadata(memory, dict.metadictionary);
        ASSERT_TRUE(document) << document.error().display();
        auto expected = parser::parse_regxml(*document, files[i].size());
        ASSERT_TRUE(expected) << expected.error().display();
        auto file = parser::extract_metadata_native(path);
        ASSERT_TRUE(file) << file.error().display();
        EXPECT_EQ(file->metadata, *expected);
    }
    EXPECT_GT(files[2].size(), 64u * 1024);
}

// The first readers of a process build the shared dictionary together: one builds, the others
// wait, and all see the same dictionary.
TEST(ExtractMetadata, ConcurrentFirstReadsShareOneDictionary) {
    testing::TempDir dir;
    const auto path = dir.write("clip_V01.mxf", testing::klv::file(testing::klv::clip_sets()));
    std::vector<Result<MxfFile>> results(6, Error::Other("not run"));
    std::vector<const parser::SharedDictionary*> seen(results.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = parser::extract_metadata_native(path);
            seen[i] = &parser::shared_dictionary();
        });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().display();
        EXPECT_EQ(*results[i], *results[0]);
        EXPECT_EQ(seen[i], seen[0]);
    }
}

// A dictionary whose elements register does not parse fails every file with the registers prefix
// and the MxfNative kind. A labels register with no entries fails with the labels prefix, and a
// second read gets the same error, so the failure is kept rather than rebuilt.
TEST(ExtractMetadata, FailedDictionaryFailsEveryFileWithItsText) {
    testing::TempDir dir;
    const auto path = dir.write("clip_V01.mxf", testing::klv::file(testing::klv::clip_sets()));
    const auto broken_registers = parser::build_dictionary("<broken", "", "", "");
    auto a = parser::extract_metadata_native(path, broken_registers);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), Error::Kind::MxfNative);
    EXPECT_TRUE(a.error().message().starts_with("loading SMPTE registers: "))
        << a.error().message();

    const auto broken_labels =
        parser::build_dictionary(dictionary::embedded_elements(), dictionary::embedded_groups(),
                                 dictionary::embedded_types(), "<LabelsRegister/>");
    auto b = parser::extract_metadata_native(path, broken_labels);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().message().starts_with("loading SMPTE labels: ")) << b.error().message();
    EXPECT_EQ(parser::extract_metadata_native(path, broken_labels).error(), b.error());
}

}  // namespace
}  // namespace vesk

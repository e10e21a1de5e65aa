/*
 * Gathers summary metadata from an MXF file. It opens the file, has
 * regxml::convert_header_metadata turn the header metadata into a RegXML document through
 * HeaderSource, and then reads that document with pugixml. parse_regxml builds a single
 * ElementIndex, a document-order array of elements that records where each subtree ends. It then
 * walks that array several times: for package names, IDs and dates, for the file descriptor's
 * picture fields, for a bit rate, and for a start timecode that format_timecode renders. The
 * shared dictionary must have loaded, otherwise its failure text becomes the error. The track
 * comes from the file name, which must be non-empty UTF-8.
 */
#include "engine/mxf/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/codec.hpp"
#include "engine/mxf/regxml.hpp"
#include "engine/unique_fd.hpp"
#include "text/utf8.hpp"

namespace vesk::parser {

namespace {

// The reason a text is not UTF-8, or absent when it is.
std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Documents are nearly all ASCII: pass over it eight bytes at a time.
        if (std::uint64_t word; i + 8 <= s.size()) {
            // memcpy reads eight bytes at any alignment.
            std::memcpy(&word, s.data() + i, 8);
            // When no byte has its high bit set, all eight are ASCII. Any other word falls through
            // to the byte checks below.
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto decoded = text::decode_at(s, i);
        // The index reported is that of the first byte of the bad sequence.
        if (!decoded.valid) return fmt::format("invalid utf-8 sequence from index {}", i);
        i += decoded.length;
    }
    return std::nullopt;
}

// Accepts decimal digits only, with one optional leading plus, which from_chars would refuse, so
// it is removed first. A minus sign, spaces, trailing text or a value above the 64-bit range all
// give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_f64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    // For example, "1e999" gives infinity and "-1e-999" gives -0.0. A minus sign right after the
    // exponent marker picks zero over infinity.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as the text says.
        const bool negative = text.front() == '-';
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
        return tiny ? (negative ? -0.0 : 0.0)
                    : (negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// A double cut toward zero into an unsigned 64-bit integer, saturating at both ends.
std::uint64_t to_u64(double v) {
    // NaN also fails the v > 0 test and becomes 0.
    if (!(v > 0)) return 0;
    // 18446744073709551616 is 2^64, the first value that no longer fits.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

bool ends_with_track(std::string_view name) {
    return name.ends_with("Track");
}

// Text of an element's first child when that child is text.
std::optional<std::string_view> own_text(const pugi::xml_node& element) {
    // Only the first child counts. An element that is empty, or that starts with a child element,
    // has no own text.
    const auto first = element.first_child();
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return std::nullopt;
    return std::string_view(first.value());
}

// The trimmed text of an element; absent when it has none or only white space.
std::optional<std::string> element_text(const pugi::xml_node& element) {
    const auto text = own_text(element);
    if (!text) return std::nullopt;
    const auto trimmed = text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The elements of a subtree in document order, each with its local name and the end of its
// own subtree, so that the several walks of one document read an array instead of the tree.
class ElementIndex {
  public:
    struct Entry {
        pugi::xml_node node;
        std::string_view local;
        std::size_t end;  // one past the last element of this element's subtree
    };

    // An iterative pre-order walk. open holds the entries whose subtrees are still being walked,
    // and each one's end is set as the walk leaves it. For example, root A with children B and C
    // gives A, B, C with ends 3, 2, 3.
    explicit ElementIndex(const pugi::xml_node& root) {
        // A root that is not an element leaves the index empty.
        if (root.type() != pugi::node_element) return;
        std::vector<std::size_t> open;
        pugi::xml_node current = root;
        for (;;) {
            // Text and other non-element nodes are walked past but never recorded.
            const bool element = current.type() == pugi::node_element;
            if (element) {
                open.push_back(entries_.size());
                entries_.push_back({current, local(current), 0});
                if (current.first_child()) {
                    current = current.first_child();
                    continue;
                }
            }
            // Leave `current` and every ancestor that has no next sibling.
            for (;;) {
                if (current.type() == pugi::node_element) {
                    entries_[open.back()].end = entries_.size();
                    open.pop_back();
                }
                // The walk stops at the root before taking its sibling. By then the root's own end
                // has been set just above.
                if (current == root) return;
                if (current.next_sibling()) {
                    current = current.next_sibling();
                    break;
                }
                current = current.parent();
            }
        }
    }

    // `child_text` of the element at `k`: its children are the entries that follow it, each
    // subtree skipped as a whole.
    std::optional<std::string> child_text(std::size_t k, std::string_view local_name) const {
        // Stepping i to entries_[i].end moves from one child to the next, so grandchildren are
        // never tested. The first child with the name decides, even when its text is blank.
        for (std::size_t i = k + 1; i < entries_[k].end; i = entries_[i].end)
            if (entries_[i].local == local_name) return element_text(entries_[i].node);
        return std::nullopt;
    }
    std::optional<std::uint32_t> parse_u32_field(std::size_t k, std::string_view name) const {
        const auto text = child_text(k, name);
        const auto value = text ? parse_u64(*text) : std::nullopt;
        if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*value);
    }
    // The file descriptor under the "EssenceDescription" at `k` (its first element child unless
    // that describes a tape or an import source), or absent.
    std::optional<std::size_t> file_descriptor(std::size_t k) const {
        // An EssenceDescription with no element inside it has end == k + 1.
        if (k + 1 >= entries_[k].end) return std::nullopt;
        const auto name = entries_[k + 1].local;
        if (name == "TapeDescriptor" || name == "ImportDescriptor") return std::nullopt;
        return k + 1;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<Entry> entries_;
};

// Bytes of an open file for the converter. The first read asks for the whole header
// partition of nearly every file at once, so that a network volume answers it in one round
// trip; anything past it is read on demand.
class HeaderSource final : public regxml::ByteSource {
  public:
    static constexpr std::size_t kFirstRead = 64 * 1024;

    HeaderSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    // The first call reads up to kFirstRead bytes into a buffer, whatever n is; a smaller file
    // asks for less. Later calls drain that buffer, returning at most what is left in it, and only
    // then read the descriptor directly.
    Result<std::size_t> read(std::uint8_t* dst, std::size_t n) override {
        if (!primed_) {
            // primed_ is set before the read, so after a failed first read every later call reads
            // the descriptor directly.
            primed_ = true;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kFirstRead));
            if (want > 0) {
                first_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
                auto got = read_fd(first_.get(), want);
                if (!got) return std::move(got).error();
                first_size_ = *got;
            }
        }
        if (first_pos_ < first_size_) {
            const std::size_t count = std::min(n, first_size_ - first_pos_);
            std::memcpy(dst, first_.get() + first_pos_, count);
            first_pos_ += count;
            return count;
        }
        return read_fd(dst, n);
    }
    std::optional<std::uint64_t> size() const override { return size_; }

  private:
    Result<std::size_t> read_fd(std::uint8_t* dst, std::size_t n) {
        for (;;) {
            // A result of 0 means end of file. A call interrupted by a signal is retried.
            const ssize_t got = ::read(fd_.get(), dst, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return Error::from_errno(errno);
        }
    }

    UniqueFd fd_;
    std::uint64_t size_;
    bool primed_ = false;
    std::unique_ptr<std::uint8_t[]> first_;
    std::size_t first_size_ = 0;
    std::size_t first_pos_ = 0;
};

}  // namespace

Result<MxfFile> extract_metadata_native(const std::filesystem::path& path) {
    return extract_metadata_native(path, shared_dictionary());
}

Result<MxfFile> extract_metadata_native(const std::filesystem::path& path,
                                        const SharedDictionary& dict) {
    // One open and one fstat stand for the size query and the open: on a network volume every
    // call is a round trip. O_NONBLOCK keeps a FIFO put in the file's place from blocking.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    // What asking a folder or a device for its size says.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::from_errno(EOPNOTSUPP);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The dictionary is checked only after open and fstat, so a missing or unsuitable file reports
    // its own errno even when the dictionary failed.
    if (const auto* failure = std::get_if<std::string>(&dict.value))
        return Error::MxfNative(*failure);
    const auto& loaded = std::get<SharedDictionary::Loaded>(dict.value);

    std::string document;
    {
        // The block ends the source, which closes the descriptor before the document is parsed.
        HeaderSource source(std::move(fd), size);
        auto converted = regxml::convert_header_metadata(source, loaded.metadictionary);
        if (!converted) return std::move(converted).error();
        document = std::move(converted).value();
    }
    // The file size goes in only to compute the bit rate.
    auto metadata = parse_regxml(document, size);
    if (!metadata) return std::move(metadata).error();

    const std::string file_name = path.filename().string();
    if (file_name.empty() || utf8_error(file_name)) return Error::Metadata("Invalid filename");
    auto track = mxf::parse_track_from_filename(file_name);
    if (!track) return std::move(track).error();
    return MxfFile{path, std::move(metadata).value(), std::move(track).value(), file_name};
}

// Gives the part after the last colon, so "r0:PackageName" and "PackageName" both give
// "PackageName". Anything but an element gives an empty view.
std::string_view local(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element) return {};
    std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Looks at direct children only, and the first element with the name decides.
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view local_name) {
    for (auto child = element.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && local(child) == local_name)
            return element_text(child);
    return std::nullopt;
}

std::optional<std::uint32_t> parse_u32_field(const pugi::xml_node& element,
                                             std::string_view local_name) {
    const auto text = child_text(element, local_name);
    if (!text) return std::nullopt;
    const auto value = parse_u64(*text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// For example, "30000/1001" gives about 29.97. A zero or unreadable denominator gives nothing, and
// text without a slash is read as a plain number.
std::optional<double> parse_rational(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return parse_f64(text::trim(text));
    const auto num = parse_f64(text::trim(text.substr(0, slash)));
    const auto den = parse_f64(text::trim(text.substr(slash + 1)));
    if (!num || !den || *den == 0) return std::nullopt;
    return *num / *den;
}

std::optional<std::string> label_name(std::string_view label_urn) {
    return dictionary::label_name(label_urn);
}

// Renders the start as eight digits, hours, minutes, seconds and frames, with no separators. For
// example, start 100 with fps 25 on a 50/1 track becomes round(100 / 50 × 25) = 50, which is two
// seconds and zero frames, giving "00000200".
std::string format_timecode(std::uint64_t start, std::uint64_t fps, double edit_rate,
                            bool drop_frame) {
    const double fps_real = static_cast<double>(fps);
    // A timecode counted at the rounded base of an NTSC rate (30 for 30000/1001) is already in
    // the track's units; only a truly different rate (25 fps on a 50/1 track) is rescaled.
    if (edit_rate > 0 && std::fabs(edit_rate - fps_real) > std::numeric_limits<double>::epsilon() &&
        std::round(edit_rate) != fps_real)
        start = to_u64(std::round(static_cast<double>(start) / edit_rate * fps_real));
    // Drop-frame numbering skips the first two labels of every minute but each tenth at 30
    // frames per second (four at 60): a plain frame count is renumbered before splitting.
    if (drop_frame && fps >= 30 && fps % 30 == 0) {
        // Traced at 30 fps: dropped = 2, per_minute = 1798, per_ten_minutes = 17982. Start 1800
        // has rest 1800 and gains 2 × ((1800 − 2) / 1798) = 2, giving 1802, which is 60 s and 2
        // frames, or "00010002".
        const std::uint64_t dropped = fps / 15;
        const std::uint64_t per_minute = fps * 60 - dropped;
        const std::uint64_t per_ten_minutes = fps * 600 - 9 * dropped;
        const std::uint64_t tens = start / per_ten_minutes;
        const std::uint64_t rest = start % per_ten_minutes;
        start += 9 * dropped * tens;
        if (rest >= dropped) start += dropped * ((rest - dropped) / per_minute);
    }
    // A zero rate cannot come from find_timecode; it counts every frame as a second here.
    const std::uint64_t per_second = fps == 0 ? 1 : fps;
    const std::uint64_t frames = start % per_second;
    const std::uint64_t seconds = start / per_second;
    // Hours are not wrapped at 24. Past 99 hours the field simply grows wider.
    return fmt::format("{:02}{:02}{:02}{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60,
                       frames);
}

namespace {

// Returns the first Timecode, in document order, inside any package with this local name whose
// start and non-zero frame rate both parse. A Timecode that lacks either is skipped and the search
// goes on.
std::optional<std::string> find_timecode_in(const ElementIndex& index,
                                            std::string_view package_kind) {
    for (std::size_t p = 0; p < index.size(); ++p) {
        if (index[p].local != package_kind) continue;
        for (std::size_t i = p; i < index[p].end; ++i) {
            if (index[i].local != "Timecode") continue;
            const pugi::xml_node t = index[i].node;
            const auto start_text = index.child_text(i, "StartTimecode");
            const auto fps_text = index.child_text(i, "FramesPerSecond");
            const auto start = start_text ? parse_u64(*start_text) : std::nullopt;
            const auto fps = fps_text ? parse_u64(*fps_text) : std::nullopt;
            if (!start || !fps || *fps == 0) continue;
            double rate = static_cast<double>(*fps);
            // The walk up stops at the nearest ancestor whose name ends in Track, even when its
            // EditRate is missing or unreadable. In that case the frame rate stands in as the edit
            // rate.
            for (auto a = t; a; a = a.parent()) {
                if (a.type() != pugi::node_element || !ends_with_track(local(a))) continue;
                const auto edit = child_text(a, "EditRate");
                if (edit)
                    if (const auto r = parse_rational(*edit)) rate = *r;
                break;
            }
            // The converter writes the flag as "True"/"False", an unnamed value as its number.
            const auto drop_text = index.child_text(i, "DropFrame");
            const auto drop_number = drop_text ? parse_u64(*drop_text) : std::nullopt;
            // "False", "0" or any other text gives false. Any non-zero number gives true.
            const bool drop = drop_text && (*drop_text == "True" || drop_number.value_or(0) != 0);
            return format_timecode(*start, *fps, rate, drop);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_timecode(const pugi::xml_node& root,
                                         std::string_view package_kind) {
    return find_timecode_in(ElementIndex(root), package_kind);
}

Result<MxfMetadata> parse_regxml(std::string_view document, std::uint64_t file_size) {
    // UTF-8 is checked before pugixml parses, so the error can name the byte index.
    if (const auto bad = utf8_error(document))
        return Error::MxfNative(fmt::format("RegXML is not UTF-8: {}", *bad));
    pugi::xml_document doc;
    const auto parsed =
        doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return Error::MxfNative(
            fmt::format("RegXML parse: {} at offset {}", parsed.description(), parsed.offset));
    const pugi::xml_node root = doc.document_element();

    const ElementIndex index(root);
    MxfMetadata m;
    std::vector<std::string> names;
    std::optional<std::string> material_date;
    std::optional<std::string> source_date;
    for (std::size_t k = 0; k < index.size(); ++k) {
        const auto& p = index[k];
        const bool material = p.local == "MaterialPackage";
        if (!material && p.local != "SourcePackage") continue;
        // Every Material and Source package adds its name once, in first-seen order. Two distinct
        // names are later joined as "A / B".
        if (auto name = index.child_text(k, "PackageName")) {
            if (std::find(names.begin(), names.end(), *name) == names.end())
                names.push_back(std::move(*name));
        }
        if (material) {
            // Each MaterialPackage overwrites this value, so the last one decides, even when its
            // date is absent.
            material_date = index.child_text(k, "PackageLastModified");
            // A SourcePackageID anywhere inside the package counts, at any depth.
            for (std::size_t i = k; i < p.end; ++i) {
                if (index[i].local != "SourcePackageID") continue;
                const auto text = own_text(index[i].node);
                if (!text) continue;
                const std::string id(text::trim(*text));
                const auto colon = id.rfind(':');
                const std::string_view tail = colon == std::string::npos
                                                  ? std::string_view(id)
                                                  : std::string_view(id).substr(colon + 1);
                // An ID whose part after the last colon holds only zeros and dots, or is empty,
                // names no package and is skipped.
                if (tail.find_first_not_of("0.") == std::string_view::npos) continue;
                auto& refs = m.referenced_package_ids;
                if (std::find(refs.begin(), refs.end(), id) == refs.end()) refs.push_back(id);
            }
            continue;
        }
        bool file_package = false;
        // A SourcePackage is a file package when any EssenceDescription inside it has a file
        // descriptor. Its PackageID replaces an earlier one only when present, while its date
        // always replaces the earlier one.
        for (std::size_t i = k; i < p.end && !file_package; ++i)
            file_package = index[i].local == "EssenceDescription" && index.file_descriptor(i);
        if (file_package) {
            if (auto id = index.child_text(k, "PackageID")) m.file_package_id = std::move(id);
            source_date = index.child_text(k, "PackageLastModified");
        }
    }
    if (names.empty()) return Error::MissingField("PackageName");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) m.package_name += " / ";
        m.package_name += names[i];
    }

    std::optional<std::size_t> descriptor;
    // The first EssenceDescription in the document that has a file descriptor supplies the picture
    // fields and the essence length, whichever package it sits in.
    for (std::size_t i = 0; i < index.size() && !descriptor; ++i)
        if (index[i].local == "EssenceDescription") descriptor = index.file_descriptor(i);

    std::optional<std::string> label;
    std::optional<double> sample_rate;
    if (descriptor) {
        label = index.child_text(*descriptor, "PictureCompression");
        if (!label) label = index.child_text(*descriptor, "PictureEssenceCoding");
        if (const auto rate = index.child_text(*descriptor, "SampleRate"))
            sample_rate = parse_rational(*rate);
        // The other fields are kept only when a compression or coding label marks picture essence.
        // Stored sizes are preferred over sampled ones.
        if (label) {
            m.sample_rate = sample_rate;
            m.width = index.parse_u32_field(*descriptor, "StoredWidth");
            if (!m.width) m.width = index.parse_u32_field(*descriptor, "SampledWidth");
            m.height = index.parse_u32_field(*descriptor, "StoredHeight");
            if (!m.height) m.height = index.parse_u32_field(*descriptor, "SampledHeight");
            m.component_depth = index.parse_u32_field(*descriptor, "ComponentDepth");
        }
    }

    // Bit rate from the essence length, else from the first material track's length.
    std::optional<std::uint64_t> candidate;
    // For example, 1,000,000 bytes over 250 frames at 25/1 gives 10 s, and so 8,000,000 / 10 =
    // 800,000 bits per second.
    const double bits = static_cast<double>(file_size) * 8.0;
    bool decided = false;
    if (descriptor) {
        const auto length_text = index.child_text(*descriptor, "EssenceLength");
        const auto length = length_text ? parse_u64(*length_text) : std::nullopt;
        // Once both a length and a positive rate are readable, the track fallback is skipped, even
        // when the duration is zero and no rate results.
        if (length && sample_rate && *sample_rate > 0) {
            const double duration = static_cast<double>(*length) / *sample_rate;
            if (duration > 0) candidate = to_u64(bits / duration);
            decided = true;
        }
    }
    if (!decided) {
        std::size_t material = 0;
        while (material < index.size() && index[material].local != "MaterialPackage") ++material;
        std::size_t track = index.size();
        if (material < index.size())
            for (std::size_t i = material; i < index[material].end && track == index.size(); ++i)
                if (ends_with_track(index[i].local)) track = i;
        if (track < index.size()) {
            // Only the first element of each name counts, readable or not.
            bool rate_seen = false, length_seen = false;
            std::optional<double> rate;
            std::optional<std::uint64_t> length;
            for (std::size_t i = track; i < index[track].end; ++i) {
                const auto& e = index[i];
                if (!rate_seen && e.local == "EditRate") {
                    rate_seen = true;
                    rate = parse_rational(text::trim(own_text(e.node).value_or("")));
                } else if (!length_seen && e.local == "ComponentLength") {
                    length_seen = true;
                    length = parse_u64(text::trim(own_text(e.node).value_or("")));
                }
            }
            if (rate && length && *rate > 0) {
                const double duration = static_cast<double>(*length) / *rate;
                if (duration > 0) candidate = to_u64(bits / duration);
            }
        }
    }
    // Like the descriptor fields, the bit rate is reported only for picture essence.
    if (label) m.bitrate = candidate;

    // The material package's date is preferred. Trailing Z characters are removed, the first T
    // becomes a space, and ".000" is appended when there is no fractional part.
    if (auto date = material_date ? material_date : source_date) {
        std::string d = *date;
        while (!d.empty() && d.back() == 'Z') d.pop_back();
        if (const auto t = d.find('T'); t != std::string::npos) d[t] = ' ';
        if (d.find('.') == std::string::npos) d += ".000";
        m.date = std::move(d);
    }

    // The material package's timecode is preferred, and the source packages are searched only when
    // it has none.
    m.start_timecode = find_timecode_in(index, "MaterialPackage");
    if (!m.start_timecode) m.start_timecode = find_timecode_in(index, "SourcePackage");

    // The codec name is derived from the label together with the metadata gathered above.
    if (label) m.codec = codec::display_name(*label, m);
    return m;
}

}  // namespace vesk::parser

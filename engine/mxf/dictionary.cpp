/*
 * Turns the XML registers into lookup tables, and converts those tables to and from a flat byte
 * string. import_metadictionary reads the Types register first, so that element types and record
 * members can be stored as indexes into types_; elements, groups and labels are then keyed by
 * their UL with the version byte cleared, and group keys also have their coding byte set to 0x7f.
 * compile_dictionary writes types, elements, groups and labels in that order through
 * CompiledWriter, and CompiledReader must read them back in the same order. The reader then checks
 * every count, type index and the absence of trailing bytes before it returns anything. The public
 * lookups apply the same key normalisation, so a query with any version byte finds its entry.
 */
#include "engine/mxf/dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace vesk::dictionary {

namespace {

// Every URN that parse_ul_urn accepts starts with this text, and ul_urn writes it back.
constexpr std::string_view kUlPrefix = "urn:smpte:ul:";

// Any character other than a hex digit yields -1, and parse_ul_urn rejects the URN on it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte 8 is the registry version: the same entry is written with several versions.
UL lookup_key(UL ul) {
    // Clearing index 7 folds entries that differ only in this byte onto one key. The importers use
    // try_emplace, so the first such entry in a register is the one kept.
    ul[7] = 0;
    return ul;
}

// Sets are keyed in their local-set coding (byte 6 = 0x53); the register writes 0x7f.
UL group_lookup_key(UL ul) {
    // Only keys whose index 4 is 0x02 are rewritten. Any other key only has its version byte
    // cleared.
    if (ul[4] == 0x02) ul[5] = 0x7f;
    return lookup_key(ul);
}

TypeKind kind_from_text(std::string_view text) {
    static const std::pair<std::string_view, TypeKind> kinds[] = {
        {"Integer", TypeKind::Integer},
        {"Character", TypeKind::Character},
        {"String", TypeKind::String},
        {"Enumeration", TypeKind::Enumeration},
        {"Record", TypeKind::Record},
        {"FixedArray", TypeKind::FixedArray},
        {"VariableArray", TypeKind::VariableArray},
        {"Set", TypeKind::Set},
        {"StrongReference", TypeKind::StrongReference},
        {"WeakReference", TypeKind::WeakReference},
        {"Rename", TypeKind::Rename},
    };
    // The match is exact and case-sensitive. Any other text, including an empty TypeKind, becomes
    // Other.
    for (const auto& [name, kind] : kinds)
        if (name == text) return kind;
    return TypeKind::Other;
}

// Parses one register text and returns its <Entries> element.
Result<pugi::xml_node> load_register(pugi::xml_document& doc, std::string_view text,
                                     std::string_view root_name) {
    // Comments and processing instructions are not needed; escapes are (symbols use none, but
    // names and definitions do).
    const auto result = doc.load_buffer(
        text.data(), text.size(), pugi::parse_minimal | pugi::parse_escapes, pugi::encoding_utf8);
    // The error carries the register name, pugixml's description and the byte offset of the
    // failure.
    if (!result)
        return Error::Other(std::string(root_name) + ": " + result.description() + " at offset " +
                            std::to_string(result.offset));
    const auto root = doc.document_element();
    // Each register's root is named after it, so a file passed in another register's place fails
    // here.
    if (root_name != root.name())
        return Error::Other(std::string(root_name) + ": unexpected root element '" + root.name() +
                            "'");
    const auto entries = root.child("Entries");
    // A missing Entries gives a null node, whose first_child is also null, so it is reported the
    // same way as an empty one.
    if (!entries.first_child()) return Error::Other(std::string(root_name) + ": no entries");
    // The node points into doc, so the caller's document must outlive every use of it.
    return entries;
}

bool is_leaf(const pugi::xml_node& entry) {
    // child_value gives an empty string when Kind is absent, so such an entry is not a leaf and is
    // skipped.
    return std::strcmp(entry.child_value("Kind"), "LEAF") == 0;
}

}  // namespace

// Reads the key as two 8-byte halves in native byte order and mixes them. The maps only need it to
// agree with UL equality, and equal arrays always hash alike.
std::size_t ULHash::operator()(const UL& ul) const noexcept {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, ul.data(), 8);
    std::memcpy(&b, ul.data() + 8, 8);
    return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^
                                    (b + 0x632be59bd9b4e019ULL + (a << 6)));
}

std::optional<UL> parse_ul_urn(std::string_view text) {
    if (!text.starts_with(kUlPrefix)) return std::nullopt;
    text.remove_prefix(kUlPrefix.size());
    // The body must be 35 characters: four groups of eight hex digits plus three dots (4 × 8 + 3 =
    // 35).
    if (text.size() != 35) return std::nullopt;
    UL ul{};
    std::size_t byte = 0;
    // Because the length is fixed at 35, the loop fills exactly 16 bytes; for example, "060e2b34"
    // sets bytes 0 to 3.
    for (std::size_t i = 0; i < text.size();) {
        // Dots must sit at indexes 8, 17 and 26, where i % 9 == 8. Any other character there
        // rejects the text.
        if (i % 9 == 8) {
            if (text[i] != '.') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        ul[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return ul;
}

// Writes a dot before bytes 4, 8 and 12, which gives the same 35-character body that parse_ul_urn
// reads, in lower case.
std::string ul_urn(const UL& ul) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(kUlPrefix);
    for (std::size_t i = 0; i < ul.size(); ++i) {
        if (i > 0 && i % 4 == 0) out.push_back('.');
        out.push_back(digits[ul[i] >> 4]);
        out.push_back(digits[ul[i] & 0xf]);
    }
    return out;
}

// The query is normalised the way the importer normalised the keys, so the version byte of the
// query does not matter.
const ElementDef* Metadictionary::element(const UL& ul) const {
    const auto it = elements_.find(lookup_key(ul));
    return it == elements_.end() ? nullptr : &it->second;
}

const GroupDef* Metadictionary::group(const UL& key) const {
    const auto it = groups_.find(group_lookup_key(key));
    return it == groups_.end() ? nullptr : &it->second;
}

const TypeDef* Metadictionary::resolved(std::int32_t index) const {
    // Renames are short chains; the bound only guards against a register that loops.
    for (int hops = 0; hops < 16; ++hops) {
        // An out-of-range index gives nullptr. This covers kNoType (-1), which is reached from a
        // rename that has no base.
        if (index < 0 || static_cast<std::size_t>(index) >= types_.size()) return nullptr;
        const TypeDef& t = types_[static_cast<std::size_t>(index)];
        // For example, Rename → Rename → Integer resolves on the third hop. A chain longer than 16
        // types gives nullptr.
        if (t.kind != TypeKind::Rename) return &t;
        index = t.base;
    }
    return nullptr;
}

// A linear scan of the hash map. When two groups share a symbol, which key is returned depends on
// the map's iteration order.
std::optional<UL> Metadictionary::group_key(std::string_view symbol) const {
    for (const auto& [key, group] : groups_)
        if (group.symbol == symbol) return key;
    return std::nullopt;
}

Result<Metadictionary> import_metadictionary(std::string_view elements_text,
                                             std::string_view groups_text,
                                             std::string_view types_text) {
    Metadictionary dict;

    // Types come first because elements and record members refer to them by index, so every index
    // must be known before those entries are read.
    pugi::xml_document types_doc;
    auto types = load_register(types_doc, types_text, "TypesRegister");
    if (!types) return std::move(types).error();
    // Maps each version-cleared type UL to the position its TypeDef will take in types_. A
    // duplicate key keeps the first entry's position, and the later node is dropped.
    std::unordered_map<UL, std::int32_t, ULHash> type_index;
    std::vector<pugi::xml_node> type_nodes;
    for (auto entry : types->children("Entry")) {
        if (!is_leaf(entry)) continue;
        const auto ul = parse_ul_urn(entry.child_value("UL"));
        if (!ul) continue;
        if (!type_index.emplace(lookup_key(*ul), static_cast<std::int32_t>(type_nodes.size()))
                 .second)
            continue;
        type_nodes.push_back(entry);
    }
    // A URN that does not parse or names no known type becomes kNoType, so references never hold
    // any other out-of-range index.
    auto type_ref = [&](const char* text) -> std::int32_t {
        const auto ul = parse_ul_urn(text);
        if (!ul) return kNoType;
        const auto it = type_index.find(lookup_key(*ul));
        return it == type_index.end() ? kNoType : it->second;
    };
    dict.types_.reserve(type_nodes.size());
    // This runs in type_nodes order, so each TypeDef lands at exactly the index that type_index
    // promised. That lets a base or facet refer to a type defined later in the register.
    for (const auto& entry : type_nodes) {
        TypeDef t;
        t.symbol = entry.child_value("Symbol");
        t.kind = kind_from_text(entry.child_value("TypeKind"));
        // strtoul gives 0 for an absent or non-numeric TypeSize.
        t.size =
            static_cast<std::uint32_t>(std::strtoul(entry.child_value("TypeSize"), nullptr, 10));
        // A substring test: any qualifier text that contains isSigned sets the flag.
        t.is_signed = std::strstr(entry.child_value("TypeQualifiers"), "isSigned") != nullptr;
        t.base = type_ref(entry.child_value("BaseType"));
        for (auto facet : entry.child("Facets").children("Facet")) {
            Facet f;
            f.symbol = facet.child_value("Symbol");
            f.type = type_ref(facet.child_value("Type"));
            f.value = facet.child_value("Value");
            t.facets.push_back(std::move(f));
        }
        dict.types_.push_back(std::move(t));
    }

    pugi::xml_document elements_doc;
    auto elements = load_register(elements_doc, elements_text, "ElementsRegister");
    if (!elements) return std::move(elements).error();
    dict.elements_.reserve(4096);
    for (auto entry : elements->children("Entry")) {
        if (!is_leaf(entry)) continue;
        const auto ul = parse_ul_urn(entry.child_value("UL"));
        if (!ul) continue;
        // try_emplace keeps the first entry for a key, so another version of the same element does
        // not replace it.
        dict.elements_.try_emplace(
            lookup_key(*ul),
            ElementDef{entry.child_value("Symbol"), type_ref(entry.child_value("Type"))});
    }

    pugi::xml_document groups_doc;
    auto groups = load_register(groups_doc, groups_text, "GroupsRegister");
    if (!groups) return std::move(groups).error();
    for (auto entry : groups->children("Entry")) {
        if (!is_leaf(entry)) continue;
        const auto ul = parse_ul_urn(entry.child_value("UL"));
        if (!ul) continue;
        // Group keys are normalised with the coding rewrite as well, matching
        // Metadictionary::group.
        dict.groups_.try_emplace(group_lookup_key(*ul), GroupDef{entry.child_value("Symbol")});
    }

    // All three tables must be non-empty. A register that has entries but no usable leaves also
    // fails here.
    if (dict.elements_.empty() || dict.groups_.empty() || dict.types_.empty())
        return Error::Other("the registers define no elements, groups or types");
    return dict;
}

// The symbol is returned as a copy, so it stays valid whatever later happens to the register.
std::optional<std::string> LabelsRegister::symbol(const UL& ul) const {
    const auto it = symbols_.find(lookup_key(ul));
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

Result<LabelsRegister> import_labels(std::string_view labels_text) {
    pugi::xml_document doc;
    auto entries = load_register(doc, labels_text, "LabelsRegister");
    if (!entries) return std::move(entries).error();
    LabelsRegister labels;
    labels.symbols_.reserve(4096);
    // Unlike the other registers, every entry with a parseable UL counts here, whatever its Kind.
    for (auto entry : entries->children("Entry")) {
        const auto ul = parse_ul_urn(entry.child_value("UL"));
        if (!ul) continue;
        labels.symbols_.try_emplace(lookup_key(*ul), entry.child_value("Symbol"));
    }
    if (labels.symbols_.empty()) return Error::Other("the labels register defines no labels");
    return labels;
}

// Failures come back as text inside the SharedDictionary, prefixed by the stage that failed. The
// labels are imported only once the metadictionary has succeeded.
SharedDictionary build_dictionary(std::string_view elements, std::string_view groups,
                                  std::string_view types, std::string_view labels) {
    auto meta = import_metadictionary(elements, groups, types);
    if (!meta) return {fmt::format("loading SMPTE registers: {}", meta.error().display())};
    auto labels_register = import_labels(labels);
    if (!labels_register)
        return {fmt::format("loading SMPTE labels: {}", labels_register.error().display())};
    return {SharedDictionary::Loaded{std::move(meta).value(), std::move(labels_register).value()}};
}

namespace {

// Little-endian fields in one flat string: counts and lengths as 32 bits, then the bytes.
class CompiledWriter {
  public:
    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    // The value is written lowest byte first, so 0x01020304 becomes 04 03 02 01.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    }
    // kNoType (-1) is written as four 0xff bytes, and i32 on the reader side turns them back into
    // -1.
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    // A 32-bit length followed by the bytes, with no terminator.
    void text(std::string_view t) {
        u32(static_cast<std::uint32_t>(t.size()));
        out += t;
    }
    // The 16 key bytes are written raw, with no length prefix.
    void ul(const UL& key) { out.append(reinterpret_cast<const char*>(key.data()), key.size()); }
    std::string out;
};

// Written first and compared byte for byte on load, so any other leading bytes reject the input.
constexpr std::string_view kCompiledMagic = "VESK-SMPTE-DICTIONARY-1";

}  // namespace

// Reads what CompiledWriter wrote; any read past the end marks the whole input as damaged.
struct CompiledReader {
    std::string_view in;
    bool damaged = false;

    // Once damaged is set, every later take fails. The readers below then return zeros and empty
    // strings and the loops stop; read() acts on the flag only after all sections.
    bool take(std::size_t n, std::string_view& part) {
        if (damaged || n > in.size()) {
            damaged = true;
            return false;
        }
        part = in.substr(0, n);
        in.remove_prefix(n);
        return true;
    }
    std::uint8_t u8() {
        std::string_view p;
        return take(1, p) ? static_cast<std::uint8_t>(p[0]) : 0;
    }
    std::uint32_t u32() {
        std::string_view p;
        if (!take(4, p)) return 0;
        std::uint32_t v = 0;
        // Builds the value from the highest byte down: for the bytes 04 03 02 01 the result is
        // 0x01020304.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<std::uint8_t>(p[static_cast<std::size_t>(i)]);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::string text() {
        const std::uint32_t n = u32();
        std::string_view p;
        // A length larger than the remaining input marks the input as damaged, so no allocation
        // follows.
        return take(n, p) ? std::string(p) : std::string();
    }
    UL ul() {
        UL key{};
        std::string_view p;
        if (take(key.size(), p)) std::memcpy(key.data(), p.data(), key.size());
        return key;
    }
    // A count of records of at least `min_size` bytes each that the input can still hold.
    std::uint32_t count(std::size_t min_size) {
        // Bounds the count before anything is reserved. For example, with 100 bytes left and
        // min_size 18, any count above 5 marks damage.
        const std::uint32_t n = u32();
        if (n > in.size() / min_size) damaged = true;
        return damaged ? 0 : n;
    }

    Result<SharedDictionary::Loaded> read() {
        std::string_view magic;
        if (!take(kCompiledMagic.size(), magic) || magic != kCompiledMagic)
            return Error::Other("the compiled dictionary has no valid header");
        SharedDictionary::Loaded loaded;
        Metadictionary& dict = loaded.metadictionary;
        // The minimum size of a type is 18 bytes: a symbol length (4), kind (1), size (4), sign
        // (1), base (4) and facet count (4).
        const std::uint32_t types = count(18);
        dict.types_.reserve(types);
        for (std::uint32_t i = 0; i < types && !damaged; ++i) {
            TypeDef t;
            t.symbol = text();
            t.kind = static_cast<TypeKind>(u8());
            t.size = u32();
            t.is_signed = u8() != 0;
            t.base = i32();
            // The minimum size of a facet is 12 bytes: two text lengths and a type index.
            const std::uint32_t facets = count(12);
            t.facets.reserve(facets);
            for (std::uint32_t k = 0; k < facets && !damaged; ++k) {
                Facet f;
                f.symbol = text();
                f.type = i32();
                f.value = text();
                t.facets.push_back(std::move(f));
            }
            dict.types_.push_back(std::move(t));
        }
        // The minimum size of an element is 24 bytes: a key (16), a symbol length (4) and a type
        // (4). Groups and labels need 20.
        const std::uint32_t elements = count(24);
        dict.elements_.reserve(elements);
        for (std::uint32_t i = 0; i < elements && !damaged; ++i) {
            // The fields are read in the order compile_dictionary wrote them: key, symbol, type.
            const UL key = ul();
            std::string symbol = text();
            dict.elements_.try_emplace(key, ElementDef{std::move(symbol), i32()});
        }
        const std::uint32_t groups = count(20);
        dict.groups_.reserve(groups);
        for (std::uint32_t i = 0; i < groups && !damaged; ++i) {
            const UL key = ul();
            dict.groups_.try_emplace(key, GroupDef{text()});
        }
        const std::uint32_t labels = count(20);
        loaded.labels.symbols_.reserve(labels);
        for (std::uint32_t i = 0; i < labels && !damaged; ++i) {
            const UL key = ul();
            loaded.labels.symbols_.try_emplace(key, text());
        }
        // Indexes are checked only once every type is read, since a base or facet may point at a
        // later type. The kind is compared with Other because any byte was cast to TypeKind above.
        for (const auto& t : dict.types_) {
            const auto valid = [&](std::int32_t index) {
                return index == kNoType ||
                       (index >= 0 && static_cast<std::size_t>(index) < dict.types_.size());
            };
            bool ok = valid(t.base) && t.kind <= TypeKind::Other;
            for (const auto& f : t.facets) ok = ok && valid(f.type);
            if (!ok) damaged = true;
        }
        // An element's type must be kNoType or an index of a loaded type.
        for (const auto& [key, element] : dict.elements_)
            if (element.type != kNoType &&
                (element.type < 0 || static_cast<std::size_t>(element.type) >= dict.types_.size()))
                damaged = true;
        // Bytes left over after the labels count as damage too.
        if (damaged || !in.empty()) return Error::Other("the compiled dictionary is damaged");
        // Besides the three tables that the importer requires, the labels must be non-empty as
        // well.
        if (dict.elements_.empty() || dict.groups_.empty() || dict.types_.empty() ||
            loaded.labels.symbols_.empty())
            return Error::Other("the compiled dictionary is empty");
        return loaded;
    }
};

std::string compile_dictionary(const Metadictionary& dict, const LabelsRegister& labels) {
    CompiledWriter w;
    w.out += kCompiledMagic;
    w.u32(static_cast<std::uint32_t>(dict.types_.size()));
    // Types are written in index order, because bases, facets and elements refer to them by
    // position.
    for (const auto& t : dict.types_) {
        w.text(t.symbol);
        w.u8(static_cast<std::uint8_t>(t.kind));
        w.u32(t.size);
        w.u8(t.is_signed ? 1 : 0);
        w.i32(t.base);
        w.u32(static_cast<std::uint32_t>(t.facets.size()));
        for (const auto& f : t.facets) {
            w.text(f.symbol);
            w.i32(f.type);
            w.text(f.value);
        }
    }
    // Keys as stored (already normalised for lookup), in key order so that the same registers
    // always compile to the same bytes.
    const auto sorted = [](const auto& map) {
        std::vector<const typename std::decay_t<decltype(map)>::value_type*> entries;
        entries.reserve(map.size());
        for (const auto& entry : map) entries.push_back(&entry);
        // Sorting pointers avoids copying the entries. std::array compares its bytes
        // lexicographically, so this is the byte order of the keys.
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        return entries;
    };
    w.u32(static_cast<std::uint32_t>(dict.elements_.size()));
    for (const auto* entry : sorted(dict.elements_)) {
        w.ul(entry->first);
        w.text(entry->second.symbol);
        w.i32(entry->second.type);
    }
    w.u32(static_cast<std::uint32_t>(dict.groups_.size()));
    for (const auto* entry : sorted(dict.groups_)) {
        w.ul(entry->first);
        w.text(entry->second.symbol);
    }
    w.u32(static_cast<std::uint32_t>(labels.symbols_.size()));
    for (const auto* entry : sorted(labels.symbols_)) {
        w.ul(entry->first);
        w.text(entry->second);
    }
    return std::move(w.out);
}

// The reader's error gets the same prefix that a failed register import gets.
SharedDictionary load_compiled_dictionary(std::string_view compiled) {
    auto loaded = CompiledReader{compiled}.read();
    if (!loaded) return {fmt::format("loading SMPTE registers: {}", loaded.error().display())};
    return {std::move(loaded).value()};
}

}  // namespace vesk::dictionary

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/error.hpp"

namespace vesk::dictionary {

// A 16-byte SMPTE universal label (or any other 16-byte key).
using UL = std::array<std::uint8_t, 16>;

struct ULHash {
    std::size_t operator()(const UL& ul) const noexcept;
};

// "urn:smpte:ul:060e2b34.0401010a.04010202.71130000" -> the sixteen bytes; hex digits of either
// case. Absent for anything else.
std::optional<UL> parse_ul_urn(std::string_view text);

// The URN form with lower-case hex digits.
std::string ul_urn(const UL& ul);

enum class TypeKind {
    Integer,
    Character,
    String,
    Enumeration,
    Record,
    FixedArray,
    VariableArray,
    Set,
    StrongReference,
    WeakReference,
    Rename,
    Other,  // indirect, opaque, stream and anything unknown: not written
};

inline constexpr std::int32_t kNoType = -1;

struct Facet {
    std::string symbol;
    std::int32_t type = kNoType;  // records: the member's type
    std::string value;            // enumerations: the value as registered (number or label URN)
};

struct TypeDef {
    std::string symbol;
    TypeKind kind = TypeKind::Other;
    std::uint32_t size = 0;  // integers: bytes; fixed arrays: element count
    bool is_signed = false;
    std::int32_t base = kNoType;  // renames, arrays, sets, strings, enumerations, references
    std::vector<Facet> facets;
};

struct ElementDef {
    std::string symbol;
    std::int32_t type = kNoType;
};

struct GroupDef {
    std::string symbol;
};

class LabelsRegister;

// Names and types of the header-metadata sets and their properties, from the Elements, Groups
// and Types registers. Lookups ignore the label's version byte; set keys also match in their
// local-set coding.
class Metadictionary {
  public:
    const ElementDef* element(const UL& ul) const;
    const GroupDef* group(const UL& key) const;
    const TypeDef& type(std::int32_t index) const {
        return types_[static_cast<std::size_t>(index)];
    }
    // A type with its renames followed; absent for an unknown index.
    const TypeDef* resolved(std::int32_t index) const;
    // The key of the group with this symbol ("Preface").
    std::optional<UL> group_key(std::string_view symbol) const;

    std::size_t element_count() const { return elements_.size(); }
    std::size_t group_count() const { return groups_.size(); }
    std::size_t type_count() const { return types_.size(); }

  private:
    friend Result<Metadictionary> import_metadictionary(std::string_view, std::string_view,
                                                        std::string_view);
    friend std::string compile_dictionary(const Metadictionary&, const LabelsRegister&);
    friend struct CompiledReader;
    std::unordered_map<UL, ElementDef, ULHash> elements_;
    std::unordered_map<UL, GroupDef, ULHash> groups_;
    std::vector<TypeDef> types_;
};

// Symbols of the labels register.
class LabelsRegister {
  public:
    std::optional<std::string> symbol(const UL& ul) const;
    std::size_t size() const { return symbols_.size(); }

  private:
    friend Result<LabelsRegister> import_labels(std::string_view);
    friend std::string compile_dictionary(const Metadictionary&, const LabelsRegister&);
    friend struct CompiledReader;
    std::unordered_map<UL, std::string, ULHash> symbols_;
};

// Builds the metadictionary from the register texts; the error carries the reason.
Result<Metadictionary> import_metadictionary(std::string_view elements, std::string_view groups,
                                             std::string_view types);
Result<LabelsRegister> import_labels(std::string_view labels);

// The register dictionary of the process, or the text of the failure that stopped its build.
struct SharedDictionary {
    struct Loaded {
        Metadictionary metadictionary;
        LabelsRegister labels;
    };
    std::variant<Loaded, std::string> value;
};

// Built on first use (other threads wait), then read-only. The build reads the dictionary that
// was compiled from the registers when the program was built, not the register texts.
const SharedDictionary& shared_dictionary();

// The compiled form: the imported dictionary as a flat byte string that loads without parsing
// XML. Made by the build, loaded by `load_compiled_dictionary`.
std::string compile_dictionary(const Metadictionary& metadictionary, const LabelsRegister& labels);

// A compiled dictionary; "loading SMPTE registers: {}" when the bytes are damaged.
SharedDictionary load_compiled_dictionary(std::string_view compiled);

// Builds a dictionary from register texts: "loading SMPTE registers: {}" or
// "loading SMPTE labels: {}" on failure.
SharedDictionary build_dictionary(std::string_view elements, std::string_view groups,
                                  std::string_view types, std::string_view labels);

// Registered symbol of a label URN in the shared labels register; absent for anything that is
// no label, for a label the register does not know and when the dictionary failed to build.
std::optional<std::string> label_name(std::string_view label_urn);

// The compiled dictionary carried inside the program.
std::string_view embedded_compiled_dictionary();

// The register texts carried inside the program.
std::string_view embedded_elements();
std::string_view embedded_groups();
std::string_view embedded_types();
std::string_view embedded_labels();

}  // namespace vesk::dictionary

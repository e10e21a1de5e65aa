/*
 * Checks the SMPTE register dictionary: reading and printing UL URNs, the metadictionary the
 * program loads from its embedded registers, the compiled binary form of that dictionary, and how
 * loading and importing report damaged input. Most tests read the process-wide shared dictionary
 * through loaded(), and the compiled-form test also builds a fresh dictionary from the register
 * texts to compare against it.
 */
#include "engine/mxf/dictionary.hpp"

#include <gtest/gtest.h>

#include "engine/mxf/parser.hpp"

namespace vesk {
namespace {

using dictionary::parse_ul_urn;

// std::get throws std::bad_variant_access if the shared dictionary holds a failure string, so a
// broken embedded dictionary makes these tests fail with an exception rather than an assertion.
const parser::SharedDictionary::Loaded& loaded() {
    return std::get<parser::SharedDictionary::Loaded>(parser::shared_dictionary().value);
}

TEST(UlUrn, ParsesOnlyWellFormedLabels) {
    // The second group is written with an uppercase "0A", and the printed form below is all
    // lowercase, so a parse then print round trip normalises hex case. Byte 7 is the last byte of
    // the second group and byte 12 the first byte of the fourth.
    const auto ul = parse_ul_urn("urn:smpte:ul:060e2b34.0401010A.04010202.71130000");
    ASSERT_TRUE(ul);
    EXPECT_EQ((*ul)[7], 0x0a);
    EXPECT_EQ((*ul)[12], 0x71);
    EXPECT_EQ(dictionary::ul_urn(*ul), "urn:smpte:ul:060e2b34.0401010a.04010202.71130000");
    // Rejected in turn: empty text, a short last group, a trailing dot, dashes as separators, a
    // non-hex digit, an uppercase prefix, and a umid rather than ul prefix.
    for (const char* bad : {"", "urn:smpte:ul:060e2b34.0401010a.04010202.711300",
                            "urn:smpte:ul:060e2b34.0401010a.04010202.71130000.",
                            "urn:smpte:ul:060e2b34-0401010a-04010202-71130000",
                            "urn:smpte:ul:060e2b34.0401010a.04010202.7113000g",
                            "URN:SMPTE:UL:060e2b34.0401010a.04010202.71130000",
                            "urn:smpte:umid:060e2b34.0401010a.04010202.71130000"})
        EXPECT_FALSE(parse_ul_urn(bad)) << bad;
}

TEST(Metadictionary, EmbeddedRegistersNameSetsPropertiesAndTypes) {
    const auto& dict = loaded().metadictionary;
    EXPECT_GT(dict.element_count(), 3000u);
    EXPECT_GT(dict.group_count(), 400u);
    EXPECT_GT(dict.type_count(), 400u);

    // A set key in its local-set coding (byte 6 = 0x53) with another version byte.
    const auto key = parse_ul_urn("urn:smpte:ul:060e2b34.02530105.0d010101.01013700");
    ASSERT_TRUE(key);
    // The key's local-set coding byte and version byte differ from the register's own entry, yet
    // the group is still expected to be found, so group() must match with those bytes set aside.
    ASSERT_NE(dict.group(*key), nullptr);
    EXPECT_EQ(dict.group(*key)->symbol, "SourcePackage");

    const auto name = parse_ul_urn("urn:smpte:ul:060e2b34.01010105.01030302.01000000");
    ASSERT_TRUE(name);
    const auto* element = dict.element(*name);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->symbol, "PackageName");
    // resolved() follows the element's type reference to its type definition and gives null when
    // the reference does not resolve.
    const auto* type = dict.resolved(element->type);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->kind, dictionary::TypeKind::String);

    const auto rate = parse_ul_urn("urn:smpte:ul:060e2b34.01010101.04060101.00000000");
    ASSERT_TRUE(rate);
    EXPECT_EQ(dict.resolved(dict.element(*rate)->type)->symbol, "Rational");
}

// The dictionary the program loads is the one the registers give, entry for entry.
TEST(CompiledDictionary, HoldsWhatTheRegistersGive) {
    // The dictionary is rebuilt from the four embedded XML registers, then its compiled bytes must
    // equal both the compiled form of the loaded dictionary and the embedded compiled blob, so a
    // stale blob fails here.
    const auto from_texts =
        dictionary::build_dictionary(dictionary::embedded_elements(), dictionary::embedded_groups(),
                                     dictionary::embedded_types(), dictionary::embedded_labels());
    const auto& built = std::get<parser::SharedDictionary::Loaded>(from_texts.value);
    const std::string expected = dictionary::compile_dictionary(built.metadictionary, built.labels);
    EXPECT_EQ(dictionary::compile_dictionary(loaded().metadictionary, loaded().labels), expected);
    EXPECT_EQ(dictionary::embedded_compiled_dictionary(), expected);
}

TEST(CompiledDictionary, DamagedBytesAreReported) {
    const std::string good(dictionary::embedded_compiled_dictionary());
    std::string bad_type = good;
    // The first type's base index: after the header, the type count, the symbol's length and
    // text, its kind, size and sign. An empty dictionary is the header and four zero counts.
    const std::size_t magic = dictionary::compile_dictionary({}, {}).size() - 16;
    // The byte after the 4-byte type count is read as the length of the first type's symbol.
    const std::size_t symbol = static_cast<std::uint8_t>(good[magic + 4]);
    // Four 0x7f bytes overwrite the first type's 4-byte base index, giving an index far past the
    // type table.
    bad_type.replace(magic + 4 + 4 + symbol + 6, 4, std::string("\x7f\x7f\x7f\x7f", 4));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wrong header", "x" + good.substr(1)},
        {"cut short", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + "x"},
        {"type index out of range", bad_type},
    };
    // Every damaged case must come back as a failure string with the registers prefix, while the
    // untouched bytes must still load.
    for (const auto& c : cases) {
        const auto dict = dictionary::load_compiled_dictionary(c.bytes);
        const auto* failure = std::get_if<std::string>(&dict.value);
        ASSERT_NE(failure, nullptr) << c.name;
        EXPECT_TRUE(failure->starts_with("loading SMPTE registers: ")) << *failure;
    }
    EXPECT_TRUE(std::holds_alternative<parser::SharedDictionary::Loaded>(
        dictionary::load_compiled_dictionary(good).value));
}

TEST(Metadictionary, BrokenRegistersAreReported) {
    const struct {
        const char* name;
        std::string elements, groups, types;
        const char* reason;
    } cases[] = {
        {"not XML", "<oops", std::string(dictionary::embedded_groups()),
         std::string(dictionary::embedded_types()), "ElementsRegister: "},
        {"wrong register", std::string(dictionary::embedded_groups()),
         std::string(dictionary::embedded_groups()), std::string(dictionary::embedded_types()),
         "unexpected root element 'GroupsRegister'"},
        {"no entries", std::string(dictionary::embedded_elements()),
         std::string(dictionary::embedded_groups()), "<TypesRegister><Entries/></TypesRegister>",
         "TypesRegister: no entries"},
    };
    for (const auto& c : cases) {
        // Each case must fail, and its message must contain the expected reason text: unparseable
        // elements XML, a groups register passed where the elements register belongs, and a types
        // register with no entries.
        auto dict = dictionary::import_metadictionary(c.elements, c.groups, c.types);
        ASSERT_FALSE(dict) << c.name;
        EXPECT_NE(dict.error().message().find(c.reason), std::string::npos)
            << c.name << ": " << dict.error().message();
    }
}

}  // namespace
}  // namespace vesk

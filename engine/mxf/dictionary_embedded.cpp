// What the program carries: the registers, the dictionary compiled from them at build time,
// and the process's one dictionary.
#include <variant>

#include "engine/mxf/dictionary.hpp"

extern "C" {
// Each begin/end pair brackets one embedded blob. Its length is end minus begin, so no terminating
// byte is relied on.
extern const char vesk_compiled_dictionary_begin[];
extern const char vesk_compiled_dictionary_end[];
extern const char vesk_register_elements_begin[];
extern const char vesk_register_elements_end[];
extern const char vesk_register_groups_begin[];
extern const char vesk_register_groups_end[];
extern const char vesk_register_types_begin[];
extern const char vesk_register_types_end[];
extern const char vesk_register_labels_begin[];
extern const char vesk_register_labels_end[];
}

namespace vesk::dictionary {

const SharedDictionary& shared_dictionary() {
    // A function-local static: the first call loads it and concurrent callers wait for it. A
    // failed load is kept as the variant's text and is never tried again.
    static const SharedDictionary dict = load_compiled_dictionary(embedded_compiled_dictionary());
    return dict;
}

std::optional<std::string> label_name(std::string_view label_urn) {
    // Text that is not a UL URN gives no name, before the dictionary is even touched.
    const auto ul = parse_ul_urn(label_urn);
    if (!ul) return std::nullopt;
    const auto* loaded = std::get_if<SharedDictionary::Loaded>(&shared_dictionary().value);
    // A dictionary that failed to load gives no name rather than an error.
    if (!loaded) return std::nullopt;
    return loaded->labels.symbol(*ul);
}

// These views point straight into the embedded bytes, with no copy, and stay valid for the whole
// process.
std::string_view embedded_compiled_dictionary() {
    return {
        vesk_compiled_dictionary_begin,
        static_cast<std::size_t>(vesk_compiled_dictionary_end - vesk_compiled_dictionary_begin)};
}
std::string_view embedded_elements() {
    return {vesk_register_elements_begin,
            static_cast<std::size_t>(vesk_register_elements_end - vesk_register_elements_begin)};
}
std::string_view embedded_groups() {
    return {vesk_register_groups_begin,
            static_cast<std::size_t>(vesk_register_groups_end - vesk_register_groups_begin)};
}
std::string_view embedded_types() {
    return {vesk_register_types_begin,
            static_cast<std::size_t>(vesk_register_types_end - vesk_register_types_begin)};
}
std::string_view embedded_labels() {
    return {vesk_register_labels_begin,
            static_cast<std::size_t>(vesk_register_labels_end - vesk_register_labels_begin)};
}

}  // namespace vesk::dictionary

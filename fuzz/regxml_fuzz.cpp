// Feeds arbitrary bytes to the MXF-to-RegXML converter and, both as converter output and as
// raw text, to the RegXML walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/mxf/parser.hpp"
#include "engine/mxf/regxml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto& loaded =
        std::get<vesk::parser::SharedDictionary::Loaded>(vesk::parser::shared_dictionary().value);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vesk::regxml::MemorySource source(bytes);
    auto doc = vesk::regxml::convert_header_metadata(source, loaded.metadictionary);
    if (doc) {
        // What the converter writes must always be a document the reader can parse.
        auto metadata = vesk::parser::parse_regxml(*doc, size);
        if (!metadata && metadata.error().kind() != vesk::Error::Kind::MissingField)
            __builtin_trap();
    }
    (void)vesk::parser::parse_regxml(bytes, size);
    return 0;
}

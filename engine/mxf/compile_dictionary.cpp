// Build-time tool: imports the SMPTE registers and writes the compiled dictionary that the
// program carries, so that no process parses the registers' XML.
//   compile_dictionary <Elements.xml> <Groups.xml> <Types.xml> <Labels.xml> <output>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "engine/mxf/dictionary.hpp"

namespace {

// Reads the file as raw bytes. A path that cannot be opened leaves the stream in a failed state
// without end-of-file, which makes the result false.
bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<bool>(in) || in.eof();
}

}  // namespace

int main(int argc, char** argv) {
    // The tool needs exactly four register paths and one output path. Exit status 2 marks a usage
    // error and 1 marks any other failure.
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s ELEMENTS GROUPS TYPES LABELS OUTPUT\n", argv[0]);
        return 2;
    }
    // Filled in argument order (elements, groups, types, labels), which is the order
    // build_dictionary takes them.
    std::string texts[4];
    for (int i = 0; i < 4; ++i) {
        if (!read_file(argv[i + 1], texts[i])) {
            std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
            return 1;
        }
    }
    const auto dict = vesk::dictionary::build_dictionary(texts[0], texts[1], texts[2], texts[3]);
    // On failure the variant holds the text, already prefixed with the stage that failed, and it
    // is printed as it stands.
    if (const auto* failure = std::get_if<std::string>(&dict.value)) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    // The failure alternative returned above, so the variant must hold Loaded here.
    const auto& loaded = std::get<vesk::dictionary::SharedDictionary::Loaded>(dict.value);
    const std::string compiled =
        vesk::dictionary::compile_dictionary(loaded.metadictionary, loaded.labels);
    // trunc replaces any earlier output. The stream is tested only after close, so a failed flush
    // of buffered bytes is reported too.
    std::ofstream out(argv[5], std::ios::binary | std::ios::trunc);
    out.write(compiled.data(), static_cast<std::streamsize>(compiled.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[5]);
        return 1;
    }
    return 0;
}

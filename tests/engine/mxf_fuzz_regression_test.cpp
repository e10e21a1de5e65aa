#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mxf/parser.hpp"
#include "engine/mxf/regxml.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Inputs kept from fuzzing runs: each must end in a clear error or in a document that the
// RegXML walk reads, and the walk must survive them as raw text too.
TEST(MxfFuzzRegressions, KeptInputsEndCleanly) {
    const auto& dict = std::get<parser::SharedDictionary::Loaded>(parser::shared_dictionary().value)
                           .metadictionary;
    int count = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path(VESK_SOURCE_DIR) / "tests/engine/data/mxf-fuzz")) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = testing::read_file(entry.path());
        regxml::MemorySource source(bytes);
        auto doc = regxml::convert_header_metadata(source, dict);
        if (doc) {
            auto m = parser::parse_regxml(*doc, bytes.size());
            if (!m) {
                EXPECT_EQ(m.error().kind(), Error::Kind::MissingField) << m.error().display();
            }
        } else {
            EXPECT_EQ(doc.error().kind(), Error::Kind::MxfNative);
            EXPECT_TRUE(doc.error().message().starts_with("MXF to RegXML conversion: "));
        }
        auto raw = parser::parse_regxml(bytes, bytes.size());
        if (!raw) {
            EXPECT_TRUE(raw.error().kind() == Error::Kind::MxfNative ||
                        raw.error().kind() == Error::Kind::MissingField);
        }
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace vesk

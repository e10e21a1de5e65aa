#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/mxf_klv.hpp"

// Hand-built OP-Atom packages whose names and essence references the tests choose: names that
// hold " / " (a material package named apart from its file package) and packages that refer to
// essence files that are not there.
namespace vesk::testing::packages {

struct Clip {
    std::string material_name = "A001C001";
    // Differs from the material name in real two-name packages; the reader joins both with " / ".
    std::optional<std::string> file_package_name;
    // The UMID number of the file package this file holds.
    int own = 2;
    // The UMID numbers the material package refers to; `own` among them in a complete file.
    std::vector<int> references{2};
    bool picture = true;
};

// The sets of one file of `clip`.
std::vector<klv::LocalSet> clip_sets(const Clip& clip);

// Writes one file of `clip` as `dir/name`; returns its path.
std::filesystem::path write(const std::filesystem::path& dir, const std::string& name,
                            const Clip& clip);

// A folder with one picture and one sound file per package name, ids numbered from `first_id`.
// Each file is named "{stem}{n}_V01.{id}.mxf" / "_A01".
void write_package(const std::filesystem::path& dir, const std::string& stem,
                   const std::string& material_name,
                   const std::optional<std::string>& file_package_name, int first_id);

// A package whose material package refers to `referenced` essences of which only the picture
// file is present.
void write_incomplete_package(const std::filesystem::path& dir, const std::string& stem,
                              const std::string& material_name, int first_id, int referenced);

}  // namespace vesk::testing::packages

/*
 * Builds one OP-Atom file of a packages::Clip by taking the sets from klv::clip_sets and then
 * overwriting three values: the file package's id, the first source clip's reference and the
 * material package's track list. It also appends one timeline track and one source clip for each
 * reference after the first. write serializes those sets through klv::file. write_package writes a
 * picture file and a sound file that refer to each other, and write_incomplete_package writes only
 * the picture file of a package that refers to more essences.
 */
#include "tests/common/mxf_packages.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vesk::testing::packages {

namespace {

// The id is written as eight lower-case hex digits, so stem "X", track "V01" and id 26 give
// "X_V01.0000001a.mxf". The longest suffix is 17 characters and fits in the 32-byte buffer.
std::string file_name(const std::string& stem, const char* track, int id) {
    char name[32];
    std::snprintf(name, sizeof name, "_%s.%08x.mxf", track, static_cast<unsigned>(id));
    return stem + name;
}

// Returns a pointer into `sets`, so any later push_back on the vector may leave it dangling. Only
// the first set of that group is found.
klv::LocalSet* find_set(std::vector<klv::LocalSet>& sets, const char* group) {
    for (auto& set : sets)
        if (set.group == group) return &set;
    throw std::logic_error("clip without the expected set");
}

// The pointer lets the caller overwrite the value in place. With duplicate keys, only the first
// matching property is found.
std::string* find_property(klv::LocalSet& set, const char* element) {
    for (auto& [key, value] : set.properties)
        if (key == element) return &value;
    throw std::logic_error("set without the expected property");
}

}  // namespace

std::vector<klv::LocalSet> clip_sets(const Clip& clip) {
    using namespace klv::labels;
    klv::ClipOptions options;
    options.material_name = clip.material_name;
    options.file_package_name = clip.file_package_name;
    options.picture = clip.picture;
    std::vector<klv::LocalSet> sets = klv::clip_sets(options);

    *find_property(*find_set(sets, SourcePackage), PackageID) = klv::umid(clip.own);
    // An empty list throws here, after the package id was changed, but only in the local copy of
    // the sets.
    if (clip.references.empty()) throw std::invalid_argument("a clip refers to at least one id");
    *find_property(*find_set(sets, SourceClip), SourcePackageID) = klv::umid(clip.references[0]);

    // Every further reference is one more material track holding one source clip.
    std::vector<std::string> tracks{klv::uid(10), klv::uid(11)};
    // For references {2, 3, 5}: i=1 adds track uid(101) with TrackID 3 and clip uid(201) pointing
    // at umid(3); i=2 adds uid(102), TrackID 4 and uid(202) pointing at umid(5). The track list
    // becomes uid(10), uid(11), uid(101), uid(102). The ids stay distinct only while there are
    // fewer than 100 references.
    for (std::size_t i = 1; i < clip.references.size(); ++i) {
        const int n = static_cast<int>(i);
        tracks.push_back(klv::uid(100 + n));
        sets.push_back({TimelineTrack,
                        klv::uid(100 + n),
                        {{TrackID, klv::be(static_cast<std::uint64_t>(2 + n), 4)},
                         {EditRate, klv::rational(25, 1)},
                         {TrackSegment, klv::uid(200 + n)}}});
        sets.push_back({SourceClip,
                        klv::uid(200 + n),
                        {{ComponentLength, klv::be(25, 8)},
                         {SourcePackageID, klv::umid(clip.references[i])}}});
    }
    *find_property(*find_set(sets, MaterialPackage), PackageTracks) = klv::batch(tracks, 16);
    return sets;
}

// Any existing file of that name is truncated. The stream state is checked after the whole file
// has been written.
std::filesystem::path write(const std::filesystem::path& dir, const std::string& name,
                            const Clip& clip) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out << klv::file(clip_sets(clip));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

void write_package(const std::filesystem::path& dir, const std::string& stem,
                   const std::string& material_name,
                   const std::optional<std::string>& file_package_name, int first_id) {
    // Both files list the same two references and each owns one of them, so each material package
    // finds both essences. For first_id 7 the files are stem_V01.00000007.mxf and
    // stem_A01.00000008.mxf.
    Clip video{material_name, file_package_name, first_id, {first_id, first_id + 1}, true};
    Clip audio{material_name, file_package_name, first_id + 1, {first_id, first_id + 1}, false};
    write(dir, file_name(stem, "V01", first_id), video);
    write(dir, file_name(stem, "A01", first_id + 1), audio);
}

void write_incomplete_package(const std::filesystem::path& dir, const std::string& stem,
                              const std::string& material_name, int first_id, int referenced) {
    // The clip refers to first_id to first_id+referenced-1 but only the file for first_id is
    // written. For example, first_id 4 and referenced 3 refer to 4, 5 and 6. When referenced is 0
    // the list stays empty and clip_sets throws.
    Clip video{material_name, std::nullopt, first_id, {}, true};
    for (int i = 0; i < referenced; ++i) video.references.push_back(first_id + i);
    write(dir, file_name(stem, "V01", first_id), video);
}

}  // namespace vesk::testing::packages

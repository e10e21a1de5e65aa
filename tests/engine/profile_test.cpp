/*
 * Exercises a project profile's JSON text and how it travels through files and the settings store.
 * ProjectProfile::to_json builds an indented document with keys in a fixed order, and it fails on
 * text that is not UTF-8. from_json reads that text, or a positional array form, and answers
 * malformed input with a Json or Other error. save and load carry the same text through a file.
 * The store fixture points the memory database and HOME into a temporary folder, then moves
 * profiles out of one MemoryStore with export_profile and into another with import_profile.
 */
#include "engine/profile.hpp"

#include <gtest/gtest.h>

#include "engine/memory.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Sets mode, prefix, in_place, operation, slash_remembered, convention, both label maps and
// use_audio_labels away from the values the writer test prints for the defaults. The prefix also
// carries a non-ASCII letter and quotes, so a dropped or badly escaped field breaks the round
// trip.
ProjectSettings rich_settings() {
    ProjectSettings s;
    s.mode = "variables";
    s.prefix = "Bühne \"1\"";
    s.in_place = false;
    s.operation = "move";
    s.slash_remembered = true;
    s.convention = NameConvention{U'-', {SegmentRole::Project, SegmentRole::Camera}};
    s.audio_channel_labels = {{"A", {{"1", "Boom"}, {"2", "Lav"}}}, {"B", {{"1", "Mix"}}}};
    // The replace cases in the reader test search the compact text for the "C001":"A" pair and for
    // "Mix", so changing these values changes what those cases can find.
    s.audio_camera_keys = {{"C001", "A"}};
    s.use_audio_labels = true;
    return s;
}

// The settings object of a profile as text, for building hostile variants.
std::string settings_text(const ProjectSettings& s) {
    // dump() with no indent gives compact text with no spaces after colons or commas, which is the
    // spelling the replace helper below searches for, such as "res_marker":true.
    return s.to_json().dump();
}

TEST(ProfileJson, WriterLayout) {
    ProjectProfile defaults{1, "Show A", ProjectSettings::defaults()};
    // The whole document is compared: a two-space indent, keys in exactly this order, a missing
    // convention written as null, empty maps as {}, and no newline after the last brace.
    EXPECT_EQ(*defaults.to_json(),
              "{\n"
              "  \"version\": 1,\n"
              "  \"project\": \"Show A\",\n"
              "  \"settings\": {\n"
              "    \"mode\": \"package_name\",\n"
              "    \"pattern\": \"{prefix}_{date}_{camera}_{resolution}_{track}\",\n"
              "    \"prefix\": \"\",\n"
              "    \"res_marker\": true,\n"
              "    \"in_place\": true,\n"
              "    \"operation\": \"copy\",\n"
              "    \"slash_mode\": \"combine\",\n"
              "    \"slash_separator\": \" - \",\n"
              "    \"slash_remembered\": false,\n"
              "    \"convention\": null,\n"
              "    \"audio_channel_labels\": {},\n"
              "    \"audio_camera_keys\": {},\n"
              "    \"use_audio_labels\": false\n"
              "  }\n"
              "}");

    ProjectSettings s;
    s.prefix = "Bühne";
    s.convention = NameConvention{U'_', {SegmentRole::Project, SegmentRole::Camera}};
    s.audio_channel_labels = {{"A", {{"1", "Ton \"A\""}}}};
    auto text = *ProjectProfile{1, "Ü", s}.to_json();
    // Only these parts are searched for, so the other settings may sit anywhere. They show UTF-8
    // letters written as they are, the convention as an object with a string delimiter and ordered
    // segment names, and a quote inside a label escaped with a backslash.
    for (const char* part : {
             "  \"project\": \"Ü\",\n",
             "    \"prefix\": \"Bühne\",\n",
             "    \"convention\": {\n"
             "      \"delimiter\": \"_\",\n"
             "      \"segments\": [\n"
             "        \"Project\",\n"
             "        \"Camera\"\n"
             "      ]\n"
             "    },\n",
             "    \"audio_channel_labels\": {\n"
             "      \"A\": {\n"
             "        \"1\": \"Ton \\\"A\\\"\"\n"
             "      }\n"
             "    },\n",
         }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    }
}

TEST(ProfileJson, WriterRefusesTextThatIsNotUtf8) {
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the name is not valid UTF-8
    // and to_json must return a Json error instead of text.
    ProjectProfile profile{1, "bad \xc3", {}};
    auto text = profile.to_json();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), Error::Kind::Json);
}

TEST(ProfileJson, RoundTripsIncludingLargeLabelMaps) {
    ProjectSettings big = rich_settings();
    // 200 cameras with 50 channels each give 10,000 labels and 200 camera keys.
    for (int camera = 0; camera < 200; ++camera) {
        for (int channel = 0; channel < 50; ++channel) {
            big.audio_channel_labels["cam" + std::to_string(camera)][std::to_string(channel)] =
                "label " + std::to_string(camera * channel);
        }
        big.audio_camera_keys["C" + std::to_string(camera)] = "cam" + std::to_string(camera);
    }
    for (const auto& profile :
         {ProjectProfile{1, "Show A", ProjectSettings::defaults()},
          ProjectProfile{0, "Ü 🎬", rich_settings()}, ProjectProfile{1, "Big", big}}) {
        auto text = profile.to_json();
        ASSERT_TRUE(text.ok());
        auto back = ProjectProfile::from_json(*text);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, profile);
    }
}

TEST(ProfileJson, ReaderVersionShapeAndTypeErrors) {
    const std::string good = settings_text(rich_settings());
    auto with_settings = [](std::string settings) {
        return R"({"version":1,"project":"P","settings":)" + settings + "}";
    };
    // Replaces the first occurrence of from in the compact settings text; the EXPECT_NE reports a
    // pattern that no longer appears in the writer's output.
    auto replace = [&](std::string from, std::string to) {
        std::string s = good;
        auto pos = s.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        return with_settings(s.replace(pos, from.size(), to));
    };
    struct Case {
        std::string text;
        Error::Kind kind;
        std::string message;  // a part of the message
    };
    // The version is checked before any other field. Version 2 with no settings, and 4294967296
    // (one past the u32 range) beside a numeric project, both give the Other "newer" error rather
    // than a missing-field or type error. The array forms need exactly 3 profile elements and 13
    // settings elements. An empty message is found in any text, so those cases check only the
    // kind.
    const Case cases[] = {
        {"not json", Error::Kind::Json, "syntax error"},
        {with_settings(good) + " trailing", Error::Kind::Json, "syntax error"},
        {R"({"version":2,"project":"P"})", Error::Kind::Other,
         "profile version 2 is newer than this Vesk supports (1)"},
        {R"({"project":7,"version":4294967296})", Error::Kind::Other,
         "profile version 4294967296 is newer than this Vesk supports (1)"},
        {R"({"version":"1","project":"P","settings":)" + good + "}", Error::Kind::Json,
         "invalid type: string \"1\", expected u32"},
        {R"({"version":-1,"project":"P","settings":)" + good + "}", Error::Kind::Json,
         "expected u32"},
        {R"({"version":1,"settings":)" + good + "}", Error::Kind::Json, "missing field `project`"},
        {R"({"version":1,"version":1,"project":"P","settings":)" + good + "}", Error::Kind::Json,
         "duplicate field `version`"},
        {R"([1,"P"])", Error::Kind::Json, "struct ProjectProfile with 3 elements"},
        {"42", Error::Kind::Json, "expected struct ProjectProfile"},
        {replace(R"(,"audio_camera_keys":{"C001":"A"})", ""), Error::Kind::Json,
         "missing field `audio_camera_keys`"},
        {replace(R"("res_marker":true)", R"("res_marker":1)"), Error::Kind::Json,
         "invalid type: integer `1`, expected a boolean"},
        {replace(R"("in_place":false)", R"("in_place":"false")"), Error::Kind::Json,
         "expected a boolean"},
        {replace(R"("mode":"variables")", R"("mode":5)"), Error::Kind::Json, "expected a string"},
        {replace(R"("C001":"A")", R"("C001":["A"])"), Error::Kind::Json, "expected a string"},
        {replace(R"("audio_camera_keys":{"C001":"A"})", R"("audio_camera_keys":[])"),
         Error::Kind::Json, "expected a map"},
        {replace(R"("Mix")", "3"), Error::Kind::Json, "expected a string"},
        {replace(R"("delimiter":"-")", R"("delimiter":"--")"), Error::Kind::Json, ""},
        {replace(R"("mode":"variables")", R"("mode":"a","mode":"b")"), Error::Kind::Json,
         "duplicate field `mode`"},
        {with_settings(R"(["m","p","x",true,true,"copy","combine","-",false,null,{},{}])"),
         Error::Kind::Json, "invalid length 12, expected struct ProjectSettings with 13 elements"},
        {with_settings(R"(["m","p","x",true,true,"copy","combine","-",false,null,{},{},true,1])"),
         Error::Kind::Json, "invalid length 14"},
        {std::string(100000, '[') + std::string(100000, ']'), Error::Kind::Json, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        auto read = ProjectProfile::from_json(c.text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().display();
        EXPECT_NE(read.error().message().find(c.message), std::string::npos)
            << read.error().message();
    }
}

TEST(ProfileJson, ReaderAcceptsOptionalConventionExtraKeysAndArrayForms) {
    ProjectSettings no_convention = rich_settings();
    // Drops convention from the object entirely, adds an unknown nested key inside settings and an
    // unknown top-level key, and lists the top-level keys out of order with version 0. All of this
    // must be accepted.
    no_convention.convention.reset();
    auto settings = no_convention.to_json();
    settings.erase("convention");
    settings["unknown"] = {{"deep", {1, 2, 3}}};
    nlohmann::ordered_json doc = {
        {"extra", "ignored"}, {"settings", settings}, {"project", "P"}, {"version", 0}};

    auto read = ProjectProfile::from_json(doc.dump());
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(*read, (ProjectProfile{0, "P", no_convention}));

    // Builds the positional form: the settings values in the order to_json lists their keys,
    // inside a [version, project, settings] array.
    nlohmann::ordered_json settings_array = nlohmann::ordered_json::array();
    const auto rich = rich_settings().to_json();
    for (const auto& [key, value] : rich.items()) settings_array.push_back(value);
    nlohmann::ordered_json array_doc = {1, "Arr", settings_array};
    auto from_array = ProjectProfile::from_json(array_doc.dump());
    ASSERT_TRUE(from_array.ok()) << from_array.error().display();
    EXPECT_EQ(*from_array, (ProjectProfile{1, "Arr", rich_settings()}));

    // Null is the writer's "no convention".
    settings["convention"] = nullptr;
    doc["settings"] = settings;
    EXPECT_FALSE(ProjectProfile::from_json(doc.dump())->settings.convention.has_value());
}

TEST(ProfileFile, SaveReplacesWholeFileAndLoadReadsItBack) {
    TempDir tmp;
    // The old file is 10,000 bytes of '#', longer than the profile text, so the exact comparison
    // after save shows that none of the old content is left at the end.
    fs::path path = tmp.write("show.veskprofile.json", std::string(10000, '#'));
    ProjectProfile profile{1, "Show", rich_settings()};
    ASSERT_TRUE(profile.save(path).ok());
    EXPECT_EQ(testing::read_file(path), *profile.to_json());
    auto loaded = ProjectProfile::load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(*loaded, profile);
    // Only the profile is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ProfileFile, FailedSaveKeepsTheOldFile) {
    TempDir tmp;
    fs::path path = tmp.write("p.json", "old content");
    // 0xFF never occurs in UTF-8, so encoding fails and the existing file must keep its old
    // content.
    ProjectProfile unwritable{1, "bad \xff", {}};
    auto r = unwritable.save(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    EXPECT_EQ(testing::read_file(path), "old content");

    auto missing_folder = ProjectProfile{}.save(tmp / "no" / "such" / "p.json");
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().kind(), Error::Kind::Io);
}

TEST(ProfileFile, LoadErrors) {
    TempDir tmp;
    ProjectProfile profile{1, "P", {}};
    std::string valid = *profile.to_json();
    fs::create_directories(tmp / "folder");
    // A lone 0xE9 is not UTF-8. Like a folder, a missing file and a 65 MiB file (65 << 20 spaces),
    // it must fail as Io. An empty file and text that is not JSON reach the parser and fail as
    // Json.
    tmp.write("latin1.json", "{\"version\":1,\"project\":\"Caf\xe9\"}");
    tmp.write("empty.json", "");
    tmp.write("not_json.json", "name=value");
    tmp.write("huge.json", std::string(65u << 20, ' '));
    struct Case {
        const char* file;
        Error::Kind kind;
    };
    const Case cases[] = {
        {"missing.json", Error::Kind::Io}, {"folder", Error::Kind::Io},
        {"latin1.json", Error::Kind::Io},  {"huge.json", Error::Kind::Io},
        {"empty.json", Error::Kind::Json}, {"not_json.json", Error::Kind::Json},
    };
    for (const auto& c : cases) {
        auto loaded = ProjectProfile::load(tmp / c.file);
        ASSERT_FALSE(loaded.ok()) << c.file;
        EXPECT_EQ(loaded.error().kind(), c.kind) << c.file << ": " << loaded.error().display();
    }
    EXPECT_EQ(ProjectProfile::load(tmp / "missing.json").error().display(),
              "IO error: No such file or directory (os error 2)");
}

class ProfileStoreTest : public ::testing::Test {
  protected:
    MemoryStore open_at(const char* name) {
        auto store = MemoryStore::open_at(tmp_ / name);
        EXPECT_TRUE(store.ok());
        return std::move(store).value();
    }

    // tmp_ is declared first, so it exists before the two guards build paths from it and outlives
    // them at teardown. The guards give VESK_MEMORY_DB and HOME paths inside that folder.
    TempDir tmp_;
    EnvGuard db_{"VESK_MEMORY_DB", (tmp_ / "vesk.db").string()};
    EnvGuard home_{"HOME", (tmp_ / "home").string()};
};

TEST_F(ProfileStoreTest, ExportGivesStoredSettingsOnly) {
    auto store = open_at("a.db");
    // Before any save, the export succeeds with an empty optional. After a save, the profile
    // carries version 1 and the store key as its project name.
    EXPECT_FALSE(store.export_profile("_default")->has_value());
    ASSERT_TRUE(store.save("_default", rich_settings()).ok());
    auto exported = store.export_profile("_default");
    ASSERT_TRUE(exported.ok() && exported->has_value());
    EXPECT_EQ(**exported, (ProjectProfile{1, "_default", rich_settings()}));
}

TEST_F(ProfileStoreTest, ExportSaveLoadImportIntoAFreshDatabase) {
    auto source = open_at("source.db");
    ASSERT_TRUE(source.save("Show A", rich_settings()).ok());
    ASSERT_TRUE((*source.export_profile("Show A"))->save(tmp_ / "p.json").ok());

    auto target = open_at("target.db");
    auto loaded = ProjectProfile::load(tmp_ / "p.json");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*target.import_profile(*loaded), "Show A");
    EXPECT_EQ(**target.get("Show A"), rich_settings());
}

TEST_F(ProfileStoreTest, ImportTrimsTheNameAndReplacesExistingSettings) {
    auto store = open_at("a.db");
    ASSERT_TRUE(store.save("Show A", {}).ok());
    // Leading and trailing spaces, a tab, U+00A0 and a newline are trimmed, and the result matches
    // the existing key. Its settings are replaced instead of a second project being added.
    EXPECT_EQ(*store.import_profile({1, " \t Show A\u00a0\n", rich_settings()}), "Show A");
    EXPECT_EQ(**store.get("Show A"), rich_settings());
    EXPECT_EQ(store.list_projects()->size(), 1u);
}

TEST_F(ProfileStoreTest, ImportRefusesAnEmptyNameAndStoresNothing) {
    auto store = open_at("a.db");
    // Names that are empty or only whitespace, including U+3000, are refused with the same Other
    // error, and no project is stored.
    for (const char* name : {"", "   ", "\t\u3000\n"}) {
        auto r = store.import_profile({1, name, rich_settings()});
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), Error::Other("profile has an empty project name"));
    }
    EXPECT_TRUE(store.list_projects()->empty());
}

}  // namespace
}  // namespace vesk

/*
 * Tests the rollback journal: the JSON form of runs and histories, finding journal files in a
 * folder, recording outcomes, checking runs against the disk, and undoing runs. A folder keeps its
 * runs as a history in rollback.vesk. Single-run rollback-*.vesk files are read before it and
 * folded into it on the next append. append_run, load_history, execute_from and execute all work
 * on that folder. Undo walks runs newest first and entries last to first, marks undone entries
 * RolledBack, saves the journal, and refuses new paths that leave the journal's folder.
 */
#include "engine/rollback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/common/temp_dir.hpp"

namespace vesk::rollback {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vesk::testing::read_file;
using vesk::testing::TempDir;

// Builds an entry from its original path, new path, status and optional error, in the order the
// expectations use.
RollbackEntry entry(fs::path original, fs::path target, EntryStatus status,
                    std::optional<std::string> error = std::nullopt) {
    return {std::move(original), std::move(target), status, std::move(error)};
}

// Names of a folder's direct children, sorted so that comparisons do not depend on the order the
// directory lists them in.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- file format ---------------------------------------------------------------------------

TEST(RollbackFormat, WritesExactBytes) {
    // The paths carry a quote, a backslash and a non-ASCII letter, and the error carries a
    // newline, a tab and control byte 0x01, so all of these escapes show up in one run.
    RollbackRecord run{
        "2024-01-15T10:20:30Z",
        "move",
        {entry("/in/a \"q\".mxf", "/out/é\\b.mxf", EntryStatus::Done),
         entry("/in/b.mxf", "/out/b.mxf", EntryStatus::Failed, "line\nbreak\t\x01")}};
    const std::string run_text =
        "{\n"
        "  \"created_utc\": \"2024-01-15T10:20:30Z\",\n"
        "  \"operation\": \"move\",\n"
        "  \"entries\": [\n"
        "    {\n"
        "      \"original_path\": \"/in/a \\\"q\\\".mxf\",\n"
        "      \"new_path\": \"/out/é\\\\b.mxf\",\n"
        "      \"status\": \"Done\"\n"
        "    },\n"
        "    {\n"
        "      \"original_path\": \"/in/b.mxf\",\n"
        "      \"new_path\": \"/out/b.mxf\",\n"
        "      \"status\": \"Failed\",\n"
        "      \"error\": \"line\\nbreak\\t\\u0001\"\n"
        "    }\n"
        "  ]\n"
        "}";
    const struct {
        const char* name;
        Result<std::string> text;
        std::string expected;
    } cases[] = {
        {"empty history", to_json(RollbackHistory{}), "{\n  \"runs\": []\n}"},
        {"empty run", to_json(RollbackRecord{"2024-01-15T10:20:30Z", "copy", {}}),
         "{\n  \"created_utc\": \"2024-01-15T10:20:30Z\",\n  \"operation\": \"copy\",\n"
         "  \"entries\": []\n}"},
        {"legacy run", to_json(run), run_text},
        {"history", to_json(RollbackHistory{{run}}),
         "{\n  \"runs\": [\n    " +
             [&] {
                 // The run nested one level deeper: every line after the first gains 4 spaces.
                 std::string nested;
                 // Adds four spaces after every newline of the run text; the first line gets its
                 // indent from the literal before the lambda.
                 for (char c : run_text) {
                     nested += c;
                     if (c == '\n') nested += "    ";
                 }
                 return nested;
             }() +
             "\n  ]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.text.ok());
        EXPECT_EQ(*c.text, c.expected);
        // What is written reads back as the same value.
        if (std::string(c.name) == "history") {
            EXPECT_EQ(*parse_history(*c.text), RollbackHistory{{run}});
        }
    }
    // parse_record reads the single-run form, which is what to_json of a RollbackRecord writes.
    EXPECT_EQ(*parse_record(run_text), run);
}

TEST(RollbackFormat, InvalidUtf8PathFailsTheSave) {
    TempDir dir;
    // 0xFF cannot occur in UTF-8, so the original path cannot be written as JSON text.
    RollbackHistory history{{{"2024-01-15T10:20:30Z",
                              "move",
                              {entry("/in/\xff.mxf", "/out/a.mxf", EntryStatus::Planned)}}}};
    auto saved = save_history(dir.path(), history);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), Error::Kind::Json);
    EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
    // A failed encoding leaves neither a journal nor a temporary file in the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RollbackFormat, InvalidUtf8TextNamesTheByteThatBreaksIt) {
    // The index points at the byte where decoding fails. In "mo\xC3(e", 0xC3 at index 2 needs a
    // continuation byte, but index 3 holds '(' (0x28). In "move\xE2\x82", 0xE2 needs two
    // continuation bytes and gets only one, so the missing byte is reported at index 6, one past
    // the end, as 0x00.
    const struct {
        std::string operation;
        std::string message;
    } cases[] = {
        {"mo\xC3(e", "invalid UTF-8 byte at index 3: 0x28"},
        {"\xFFmove", "invalid UTF-8 byte at index 0: 0xFF"},
        {"move\xE2\x82", "invalid UTF-8 byte at index 6: 0x00"},  // cut short at the end
    };
    for (const auto& c : cases) {
        auto text = to_json(RollbackRecord{"2024-01-15T10:20:30Z", c.operation, {}});
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind(), Error::Kind::Json);
        EXPECT_EQ(text.error().message(), c.message);
    }
}

TEST(RollbackFormat, ReadsKeysInAnyOrderIgnoresUnknownAndNullError) {
    // Keys appear in any order, unknown keys at the top level and inside an entry are skipped, a
    // null error reads as no error, and whitespace after the document is allowed.
    const std::string text = R"({"extra": [1, {"x": 2}], "runs": [
        {"entries": [
            {"status": "RolledBack", "error": null, "new_path": "/o/a", "original_path": "/i/a",
             "note": "kept?"},
            {"new_path": "/o/b", "original_path": "/i/b", "status": "Done", "error": "boom"}
         ],
         "operation": "copy", "created_utc": "2024-01-15T10:20:30Z"}]}  )";
    auto history = parse_history(text);
    ASSERT_TRUE(history.ok()) << history.error().display();
    RollbackHistory expected{{{"2024-01-15T10:20:30Z",
                               "copy",
                               {entry("/i/a", "/o/a", EntryStatus::RolledBack),
                                entry("/i/b", "/o/b", EntryStatus::Done, "boom")}}}};
    EXPECT_EQ(*history, expected);
}

TEST(RollbackFormat, RejectsMalformedDocuments) {
    const std::string good_entry = R"({"original_path": "/i", "new_path": "/o", "status": "Done"})";
    auto history_with = [](const std::string& entry_text) {
        return R"({"runs": [{"created_utc": "t", "operation": "move", "entries": [)" + entry_text +
               "]}]}";
    };
    // Unknown keys are skipped but still may not repeat, and their values still count against the
    // nesting limit, so the deep brackets end in the depth message. Status names must match
    // exactly, so "done" is an unknown variant. A second document, or any text after the first, is
    // a syntax error.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty text", "", "unexpected end of input"},
        {"not an object", "[]", "invalid type: sequence"},
        {"missing runs", "{}", "missing field `runs`"},
        {"runs not a list", R"({"runs": {}})", "invalid type: map, expected a sequence"},
        {"repeated key", R"({"runs": [], "runs": []})", "duplicate field `runs`"},
        {"repeated unknown key", R"({"runs": [], "x": 1, "x": [2]})", "duplicate field `x`"},
        {"deep unknown value", R"({"runs": [], "x": )" + std::string(1 << 20, '['),
         "nested deeper than 16 levels"},
        {"trailing text", R"({"runs": []} x)", "syntax error"},
        {"second document", R"({"runs": []}{"runs": []})", "syntax error"},
        {"missing created_utc", R"({"runs": [{"operation": "move", "entries": []}]})",
         "missing field `created_utc`"},
        {"missing operation", R"({"runs": [{"created_utc": "t", "entries": []}]})",
         "missing field `operation`"},
        {"missing entries", R"({"runs": [{"created_utc": "t", "operation": "move"}]})",
         "missing field `entries`"},
        {"operation not text", R"({"runs": [{"created_utc": "t", "operation": 1, "entries": []}]})",
         "invalid type: integer `1`, expected a string"},
        {"missing original_path", history_with(R"({"new_path": "/o", "status": "Done"})"),
         "missing field `original_path`"},
        {"missing new_path", history_with(R"({"original_path": "/i", "status": "Done"})"),
         "missing field `new_path`"},
        {"missing status", history_with(R"({"original_path": "/i", "new_path": "/o"})"),
         "missing field `status`"},
        {"unknown status",
         history_with(R"({"original_path": "/i", "new_path": "/o", "status": "done"})"),
         "unknown variant `done`"},
        {"status not text",
         history_with(R"({"original_path": "/i", "new_path": "/o", "status": 1})"),
         "invalid type: integer `1`"},
        {"error not text",
         history_with(
             R"({"original_path": "/i", "new_path": "/o", "status": "Done", "error": false})"),
         "invalid type: boolean `false`"},
        {"path not text",
         history_with(R"({"original_path": ["/i"], "new_path": "/o", "status": "Done"})"),
         "invalid type: sequence"},
        {"entry not an object", history_with("\"x\""), "invalid type: string \"x\""},
        {"repeated entry key",
         history_with(
             R"({"original_path": "/i", "new_path": "/o", "new_path": "/p", "status": "Done"})"),
         "duplicate field `new_path`"},
        {"unterminated",
         [&] {
             // Dropping the last two characters removes the closing ] of runs and the final }, so
             // the text stops right after a complete run.
             std::string text = history_with(good_entry);
             return text.substr(0, text.size() - 2);
         }(),
         "unexpected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_history(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind(), Error::Kind::Json);
        EXPECT_THAT(parsed.error().message(), HasSubstr(c.message));
    }
    // The legacy reader is just as strict.
    auto record = parse_record(R"({"created_utc": "t", "operation": "move"})");
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message(), "missing field `entries`");
    // The unchanged entry parses, so each entry case fails only because of its own change.
    EXPECT_TRUE(parse_history(history_with(good_entry)).ok());
}

// ---- files of a folder ---------------------------------------------------------------------

TEST(RollbackFolder, FindsJournalAndLegacyFilesInByteOrder) {
    TempDir dir;
    for (const char* name :
         {"rollback.vesk", "rollback-2.vesk", "rollback-10.vesk", "rollback-.vesk",
          "rollback.vesk.bak", "Rollback.vesk", "rollback-1.VESK", "rollback-x", "xrollback.vesk",
          ".rollback.vesk.Ab12Cd.tmp"})
        dir.write(name, "");
    fs::create_directory(dir / "rollback-dir.vesk");  // the kind of entry is not examined
    fs::create_directory(dir / "sub");
    dir.write("sub/rollback.vesk", "");

    auto found = find_in_folder(dir.path());
    ASSERT_TRUE(found.ok());
    // Only names that are exactly rollback.vesk, or that start with rollback- and end with .vesk
    // (even with nothing between), are kept. Letter case counts and subfolders are not searched.
    // The list is sorted by bytes: '-' (0x2D) comes before '.' (0x2E), and "10" before "2".
    std::vector<fs::path> expected{dir / "rollback-.vesk", dir / "rollback-10.vesk",
                                   dir / "rollback-2.vesk", dir / "rollback-dir.vesk",
                                   dir / "rollback.vesk"};
    EXPECT_EQ(*found, expected);
}

TEST(RollbackFolder, UnlistableFolderFailsEveryOperation) {
    TempDir dir;
    const fs::path missing = dir / "missing";
    dir.write("file", "x");
    // A missing path and a regular file both fail each operation with Io, and append_run does not
    // create the missing folder.
    for (const fs::path& folder : {missing, dir / "file"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(find_in_folder(folder).error().kind(), Error::Kind::Io);
        EXPECT_EQ(load_history(folder).error().kind(), Error::Kind::Io);
        EXPECT_EQ(append_run(folder, {{"/a", "/b"}}, "move").error().kind(), Error::Kind::Io);
        EXPECT_EQ(execute_from(folder, 0).error().kind(), Error::Kind::Io);
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST(RollbackFolder, EmptyFolderThenFirstRun) {
    TempDir dir;
    EXPECT_TRUE(load_history(dir.path())->runs.empty());

    // An empty list of pairs still writes a run, and the first run of a folder goes into
    // rollback.vesk.
    auto path = append_run(dir.path(), {}, "copy");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, dir / "rollback.vesk");
    auto history = load_history(dir.path());
    ASSERT_EQ(history->runs.size(), 1u);
    EXPECT_EQ(history->runs[0].operation, "copy");
    EXPECT_TRUE(history->runs[0].entries.empty());
    EXPECT_THAT(read_file(*path), HasSubstr("\"entries\": []"));
    EXPECT_TRUE(verify(history->runs[0]).empty());
    // The time is UTC in the fixed form.
    EXPECT_THAT(history->runs[0].created_utc,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST(RollbackFolder, LegacyFilesLoadFirstAndAreFoldedInOnSave) {
    TempDir dir;
    RollbackRecord legacy{"2020-01-01T00:00:00Z", "copy", {entry("/l", "/l2", EntryStatus::Done)}};
    RollbackRecord first{"2021-01-01T00:00:00Z", "move", {entry("/a", "/a2", EntryStatus::Done)}};
    RollbackRecord second{"2022-01-01T00:00:00Z", "move", {}};
    dir.write("rollback-20200101.vesk", *to_json(legacy));
    dir.write("rollback.vesk", *to_json(RollbackHistory{{first, second}}));
    dir.write(".rollback.vesk.a1B2c3.tmp", "torn");  // a crash leftover of the writer

    auto history = load_history(dir.path());
    ASSERT_TRUE(history.ok()) << history.error().display();
    // Runs from the single-run file come before the runs of rollback.vesk.
    EXPECT_EQ(history->runs, (std::vector<RollbackRecord>{legacy, first, second}));

    // Pairs passed to append_run become Planned entries. Afterwards every run sits in
    // rollback.vesk and the single-run file is gone, while the temporary leftover stays in place.
    ASSERT_TRUE(append_run(dir.path(), {{"/x", "/y"}}, "move").ok());
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{".rollback.vesk.a1B2c3.tmp", "rollback.vesk"}));
    auto after = load_history(dir.path());
    ASSERT_EQ(after->runs.size(), 4u);
    EXPECT_EQ(after->runs[0], legacy);
    EXPECT_EQ(after->runs[3].entries, (std::vector{entry("/x", "/y", EntryStatus::Planned)}));
}

TEST(RollbackFolder, DamagedFileFailsTheLoadAndBlocksNewRuns) {
    TempDir dir;
    dir.write("rollback.vesk", *to_json(RollbackHistory{{{"t", "move", {}}}}));
    dir.write("rollback-1.vesk", "{\"runs\": []}");  // a history where a single run belongs
    const std::string before = read_file(dir / "rollback.vesk");

    // The single-run reader wants created_utc at its top level, so a history-shaped file under
    // that name fails the whole load. append_run then refuses to write, leaving both files as they
    // were.
    auto loaded = load_history(dir.path());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "JSON parsing error: missing field `created_utc`");
    EXPECT_FALSE(append_run(dir.path(), {{"/a", "/b"}}, "move").ok());
    EXPECT_EQ(read_file(dir / "rollback.vesk"), before);
    EXPECT_TRUE(fs::exists(dir / "rollback-1.vesk"));
}

TEST(RollbackFolder, HostileJournalFilesFailWithoutHangingOrHugeReads) {
    TempDir pipe_dir;
    // Opening a FIFO for reading blocks until a writer appears, so load_history must answer this
    // one with an Io error instead of waiting.
    ASSERT_EQ(::mkfifo((pipe_dir / "rollback.vesk").c_str(), 0600), 0);
    auto from_pipe = load_history(pipe_dir.path());
    ASSERT_FALSE(from_pipe.ok());
    EXPECT_EQ(from_pipe.error().kind(), Error::Kind::Io);

    TempDir huge_dir;
    std::ofstream(huge_dir / "rollback-1.vesk") << "{";
    fs::resize_file(huge_dir / "rollback-1.vesk", 1100u << 20);  // sparse: no real 1.1 GB
    // The file is sparsely extended to 1100 << 20 bytes, and the load must refuse it by size with
    // an Io error whose message contains "too large".
    auto from_huge = load_history(huge_dir.path());
    ASSERT_FALSE(from_huge.ok());
    EXPECT_EQ(from_huge.error().kind(), Error::Kind::Io);
    EXPECT_THAT(from_huge.error().message(), HasSubstr("too large"));
}

// ---- run records ---------------------------------------------------------------------------

TEST(RollbackRecordOps, RecordResultChangesOnlyTheFirstExactMatch) {
    RollbackRecord run{
        "t",
        "move",
        {entry("/a", "/b", EntryStatus::Planned), entry("/a", "/b", EntryStatus::Planned),
         entry("/c", "/d", EntryStatus::Failed, "old")}};
    // An error text marks the entry Failed and stores the text; the identical entry at index 1
    // stays Planned.
    record_result(run, "/a", "/b", "denied");
    EXPECT_EQ(run.entries[0], entry("/a", "/b", EntryStatus::Failed, "denied"));
    EXPECT_EQ(run.entries[1], entry("/a", "/b", EntryStatus::Planned));

    // No error marks the entry Done and clears its old error text.
    record_result(run, "/c", "/d", std::nullopt);
    EXPECT_EQ(run.entries[2], entry("/c", "/d", EntryStatus::Done));

    const RollbackRecord before = run;
    record_result(run, "/A", "/b", std::nullopt);  // letter case counts
    record_result(run, "/a", "/d", std::nullopt);
    EXPECT_EQ(run, before);

    EXPECT_EQ(run.count_status(EntryStatus::Planned), 1u);
    EXPECT_EQ(run.count_status(EntryStatus::Failed), 1u);
    EXPECT_EQ(run.count_status(EntryStatus::Done), 1u);
    EXPECT_EQ(run.count_status(EntryStatus::RolledBack), 0u);
}

TEST(RollbackRecordOps, VerifyReportsWhatDisagreesWithTheDisk) {
    TempDir dir;
    const fs::path here = dir.write("here", "x");
    const fs::path there = dir.write("there", "x");
    const fs::path gone = dir / "gone";
    const fs::path gone2 = dir / "gone2";
    const std::string h = here.string(), t = there.string(), g = gone.string(), g2 = gone2.string();
    // For a move or rename, Done means the target exists and the original does not. Each broken
    // half gives its own message, the missing target first. A copy only needs its target. Planned
    // entries are reported as never processed, and Failed and RolledBack entries are not checked.
    const struct {
        const char* operation;
        RollbackEntry entry;
        std::vector<std::string> problems;
    } cases[] = {
        {"move",
         entry(here, there, EntryStatus::Planned),
         {h + " was never processed (still Planned)"}},
        {"move", entry(gone, there, EntryStatus::Done), {}},
        {"move",
         entry(here, gone, EntryStatus::Done),
         {h + " marked Done but " + g + " does not exist",
          g + " marked Done but original " + h + " still exists"}},
        {"rename",
         entry(here, there, EntryStatus::Done),
         {t + " marked Done but original " + h + " still exists"}},
        {"copy", entry(here, there, EntryStatus::Done), {}},
        {"copy",
         entry(here, gone, EntryStatus::Done),
         {h + " marked Done but " + g + " does not exist"}},
        {"move", entry(gone, gone2, EntryStatus::Failed, "x"), {}},
        {"move", entry(here, gone2, EntryStatus::RolledBack), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.original_path + " " + c.operation);
        EXPECT_EQ(verify(RollbackRecord{"t", c.operation, {c.entry}}), c.problems);
    }
}

// ---- undo ----------------------------------------------------------------------------------

class RollbackUndo : public ::testing::Test {
  protected:
    TempDir dir;

    // Moves `from` to `to` on disk and returns the Done entry of that move.
    RollbackEntry moved(const std::string& from, const std::string& to) {
        // Renames on disk first, so the returned entry describes files that really are in that
        // state.
        fs::rename(dir / from, dir / to);
        return entry(dir / from, dir / to, EntryStatus::Done);
    }
};

TEST_F(RollbackUndo, ExecuteFromUndoesNewestRunsFirstDownToTheIndex) {
    for (const char* name : {"a", "b", "c"}) dir.write(name, name);
    const fs::path journal = dir.path();  // the media folder journals its own runs
    // Three runs; the newest moves the output of the middle one again.
    RollbackRecord oldest{"t1", "move", {moved("a", "a1")}};
    RollbackRecord middle{"t2", "move", {moved("b", "b1"), moved("c", "c1")}};
    RollbackRecord newest{"t3", "move", {moved("b1", "b2")}};
    ASSERT_TRUE(save_history(journal, {{oldest, middle, newest}}).ok());

    // Index 1 undoes the middle and newest runs, newest first. The newest run moves b2 back to b1,
    // and only then can the middle run move b1 back to b. Within a run, entries go last to first,
    // so c1 is undone before b1.
    auto results = execute_from(journal, 1);
    ASSERT_TRUE(results.ok());
    ASSERT_EQ(results->size(), 3u);
    EXPECT_EQ((*results)[0].entry.new_path, dir / "b2");
    EXPECT_EQ((*results)[1].entry.new_path, dir / "c1");  // entries last to first
    EXPECT_EQ((*results)[2].entry.new_path, dir / "b1");
    for (const auto& r : *results) {
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.entry.status, EntryStatus::RolledBack);
    }
    EXPECT_EQ(read_file(dir / "b"), "b");
    EXPECT_EQ(read_file(dir / "c"), "c");
    EXPECT_TRUE(fs::exists(dir / "a1"));  // the oldest run is left alone

    auto history = load_history(journal);
    // The outcomes are saved into the journal, and the oldest run keeps its Done entry.
    EXPECT_EQ(history->runs[0].count_status(EntryStatus::Done), 1u);
    EXPECT_EQ(history->runs[1].count_status(EntryStatus::RolledBack), 2u);
    EXPECT_EQ(history->runs[2].count_status(EntryStatus::RolledBack), 1u);

    // Undone entries are not tried again; an index past the end undoes nothing but saves.
    EXPECT_TRUE(execute_from(journal, 1)->empty());
    EXPECT_TRUE(execute_from(journal, 3)->empty());
    EXPECT_EQ(load_history(journal)->runs.size(), 3u);
}

TEST_F(RollbackUndo, OccupiedOriginalKeepsTheEntryDoneForALaterRetry) {
    dir.write("a", "mine");
    // a is renamed to a1 and a new file then takes the name a, so undoing the move would overwrite
    // it.
    std::vector<RollbackRecord> runs{{"t", "move", {moved("a", "a1")}}};
    dir.write("a", "someone else's");

    auto results = undo_runs(runs, 0);
    ASSERT_EQ(results.size(), 1u);
    const std::string text =
        "original " + (dir / "a").string() + " already exists, refusing to overwrite";
    EXPECT_EQ(results[0].failure, text);
    // The refusal text becomes the entry's error while its status stays Done, so a later undo
    // tries the entry again.
    EXPECT_EQ(runs[0].entries[0], entry(dir / "a", dir / "a1", EntryStatus::Done, text));
    EXPECT_EQ(read_file(dir / "a"), "someone else's");
    EXPECT_EQ(read_file(dir / "a1"), "mine");

    fs::remove(dir / "a");
    results = undo_runs(runs, 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());
    // Once a is free, the retry succeeds, the status becomes RolledBack and the stored error is
    // cleared.
    EXPECT_EQ(runs[0].entries[0], entry(dir / "a", dir / "a1", EntryStatus::RolledBack));
    EXPECT_EQ(read_file(dir / "a"), "mine");
}

TEST_F(RollbackUndo, EntryKindsAndTheirOutcomes) {
    const fs::path src = dir.write("src", "original");
    const fs::path copy = dir.write("copy", "original");
    const fs::path same = dir.write("same", "only file");
    const std::string missing_text = (dir / "missing").string() + " does not exist";
    // The cases share files and run in order: the first deletes copy, and later cases name copy
    // only in skipped entries. A move whose target is gone but whose original exists counts as
    // already undone. A copy onto the same file, even under another spelling, is marked RolledBack
    // without deleting that file. A move whose two paths are equal is refused because the original
    // exists.
    const struct {
        const char* name;
        std::string operation;
        RollbackEntry entry;
        std::optional<std::string> failure;  // absent: expected to succeed
        EntryStatus status_after;
    } cases[] = {
        {"copy is deleted", "copy", entry(src, copy, EntryStatus::Done), std::nullopt,
         EntryStatus::RolledBack},
        {"missing copy", "copy", entry(src, dir / "missing", EntryStatus::Done), missing_text,
         EntryStatus::Done},
        {"move already undone by an interrupted undo", "move",
         entry(src, dir / "missing", EntryStatus::Done), std::nullopt, EntryStatus::RolledBack},
        {"move whose file is nowhere", "move",
         entry(dir / "missing2", dir / "missing", EntryStatus::Done), missing_text,
         EntryStatus::Done},
        {"copy onto itself keeps the file", "copy", entry(same, same, EntryStatus::Done),
         std::nullopt, EntryStatus::RolledBack},
        {"copy onto itself via another spelling", "copy",
         entry(same, dir / "." / "same", EntryStatus::Done), std::nullopt, EntryStatus::RolledBack},
        {"unchanged move name", "move", entry(same, same, EntryStatus::Done),
         "original " + same.string() + " already exists, refusing to overwrite", EntryStatus::Done},
        {"failed entry skipped", "move", entry(src, copy, EntryStatus::Failed, "x"), std::nullopt,
         EntryStatus::Failed},
        {"rolled back entry skipped", "move", entry(src, copy, EntryStatus::RolledBack),
         std::nullopt, EntryStatus::RolledBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RollbackRecord> runs{{"t", c.operation, {c.entry}}};
        auto results = undo_runs(runs, 0);
        // Only Done entries produce a result; Failed and RolledBack entries are skipped without
        // one.
        const bool attempted = c.entry.status == EntryStatus::Done;
        ASSERT_EQ(results.size(), attempted ? 1u : 0u);
        if (attempted) {
            EXPECT_EQ(results[0].failure, c.failure);
        }
        EXPECT_EQ(runs[0].entries[0].status, c.status_after);
    }
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(read_file(src), "original");
    EXPECT_EQ(read_file(same), "only file");
}

TEST_F(RollbackUndo, UnknownOperationIsUndoneAsAMove) {
    dir.write("a", "a");
    // Operation names are compared with case, so "Copy" is not a copy run: the file is moved back
    // instead of being deleted.
    std::vector<RollbackRecord> runs{{"t", "Copy", {moved("a", "a1")}}};
    auto results = undo_runs(runs, 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok());
    EXPECT_EQ(read_file(dir / "a"), "a");
    EXPECT_FALSE(fs::exists(dir / "a1"));
}

TEST_F(RollbackUndo, PlannedMoveFoundAtItsTargetIsRestored) {
    // A run that died between its moves and its next journal save.
    for (const char* name : {"a", "b", "c"}) dir.write(name, name);
    fs::rename(dir / "a", dir / "a1");
    dir.write("c1", "unrelated");
    // a sits at a1 as its entry says, so it is restored. b never moved, and c still exists beside
    // an unrelated c1, so both stay Planned.
    std::vector<RollbackRecord> runs{{"t",
                                      "move",
                                      {entry(dir / "a", dir / "a1", EntryStatus::Planned),
                                       entry(dir / "b", dir / "b1", EntryStatus::Planned),
                                       entry(dir / "c", dir / "c1", EntryStatus::Planned)}}};
    auto results = undo_runs(runs, 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].entry, entry(dir / "a", dir / "a1", EntryStatus::RolledBack));
    EXPECT_EQ(runs[0].entries[1].status, EntryStatus::Planned);
    EXPECT_EQ(runs[0].entries[2].status, EntryStatus::Planned);
    EXPECT_EQ(read_file(dir / "a"), "a");
    EXPECT_EQ(read_file(dir / "c1"), "unrelated");

    // A copy run's Planned entries are never touched.
    std::vector<RollbackRecord> copies{
        {"t", "copy", {entry(dir / "x", dir / "c1", EntryStatus::Planned)}}};
    // x does not exist, so this entry is not restored and c1 stays.
    EXPECT_TRUE(undo_runs(copies, 0).empty());
    EXPECT_TRUE(fs::exists(dir / "c1"));
}

TEST_F(RollbackUndo, PlannedCopyIdenticalToItsOriginalIsRemoved) {
    // A copy run that died before its outcomes were saved: only a copy that is byte for byte its
    // original is ours to delete.
    const fs::path src = dir.write("src", "original bytes");
    const fs::path other = dir.write("other", "other");
    dir.write("same_size", "original bytez");
    dir.write("longer", "original bytes!");
    fs::create_hard_link(src, dir / "link");
    // A Planned copy is removed only when both files exist, are separate files and hold the same
    // bytes. same_size differs in its last byte, longer has one extra byte, and link is a hard
    // link to src, so it is the same file under a second name.
    const struct {
        const char* name;
        RollbackEntry entry;
        bool removed;
    } cases[] = {
        {"identical copy", entry(src, dir.write("copy", "original bytes"), EntryStatus::Planned),
         true},
        {"empty copy of an empty file",
         entry(dir.write("empty", ""), dir.write("empty_copy", ""), EntryStatus::Planned), true},
        {"same size, other bytes", entry(src, dir / "same_size", EntryStatus::Planned), false},
        {"other size", entry(src, dir / "longer", EntryStatus::Planned), false},
        {"the original itself", entry(src, dir / "link", EntryStatus::Planned), false},
        {"copy never made", entry(other, dir / "missing", EntryStatus::Planned), false},
        {"original gone", entry(dir / "gone", dir / "other", EntryStatus::Planned), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RollbackRecord> runs{{"t", "copy", {c.entry}}};
        auto results = undo_runs(runs, 0);
        ASSERT_EQ(results.size(), c.removed ? 1u : 0u);
        if (c.removed) {
            EXPECT_TRUE(results[0].ok());
        }
        EXPECT_EQ(runs[0].entries[0].status,
                  c.removed ? EntryStatus::RolledBack : EntryStatus::Planned);
        // The new path still exists afterwards unless it was removed or never created.
        EXPECT_EQ(fs::exists(c.entry.new_path),
                  !c.removed && c.name != std::string("copy never made"));
    }
    EXPECT_EQ(read_file(src), "original bytes");
    EXPECT_EQ(read_file(dir / "same_size"), "original bytez");
}

TEST_F(RollbackUndo, JournalPathsOutsideTheMediaAreRefused) {
    // A journal comes with its media folder and may have been made by anyone: undo touches
    // nothing outside that folder, deletes no folder, and acts on no relative or ".." path.
    const fs::path media = dir / "media";
    const fs::path outside = dir / "outside";
    const fs::path victim = dir.write("outside/victim", "keep");
    dir.write("outside/folder/inner", "keep");
    dir.write("media/sub/inner", "keep");
    fs::create_directory_symlink(outside, media / "link");
    const fs::path ours = dir.write("media/ours", "copy");
    const fs::path source = dir.write("source", "copy");
    const fs::path moved_out = dir.write("media/moved", "mine");
    std::string nul_path = (media / "ours").string();
    // Inserts a NUL before "ours", so the text cut at the NUL would name the media folder itself.
    nul_path.insert(nul_path.size() - 4, 1, '\0');

    // Only the first entry is undone. The others name a file outside media directly, through "..",
    // as a relative path, through the NUL, as a folder, or through the symlink into outside; the
    // last is a Planned entry outside.
    const std::vector<RollbackEntry> copies{
        entry(source, ours, EntryStatus::Done),  // the one entry that is undone
        entry(source, victim, EntryStatus::Done),
        entry(source, media / ".." / "outside" / "victim", EntryStatus::Done),
        entry(source, "outside/victim", EntryStatus::Done),
        entry(source, fs::path(nul_path), EntryStatus::Done),
        entry(source, media / "sub", EntryStatus::Done),
        entry(source, media / "link" / "victim", EntryStatus::Done),
        entry(source, victim, EntryStatus::Planned),
    };
    // The first two moves would restore from a path outside media or through the symlink, and are
    // refused. The third has its original outside media but its target inside, which is allowed.
    const std::vector<RollbackEntry> moves{
        entry(media / "folder", outside / "folder", EntryStatus::Done),
        entry(media / "back", media / "link" / "victim", EntryStatus::Done),
        entry(dir / "moved", moved_out, EntryStatus::Done),  // originals may be anywhere
    };
    ASSERT_TRUE(save_history(media, {{{"t1", "copy", copies}, {"t2", "move", moves}}}).ok());
    const fs::path cwd = fs::current_path();
    // Switches the working directory so that a relative path, if followed, would reach the real
    // victim. It is restored before any assertion can return early.
    fs::current_path(dir.path());  // where a relative path would lead
    auto results = execute_from(media, 0);
    fs::current_path(cwd);
    ASSERT_TRUE(results.ok()) << results.error().display();

    std::size_t failed = 0;
    for (const auto& r : *results) failed += r.ok() ? 0 : 1;
    // Seven tried copies plus three moves give 10 results. ours and moved succeed, leaving 8
    // refusals, each with its entry still Done.
    EXPECT_EQ(results->size(), 10u);  // the Planned entry outside is not even tried
    EXPECT_EQ(failed, 8u);
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_EQ(read_file(dir / "moved"), "mine");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(outside / "folder" / "inner"), "keep");
    EXPECT_EQ(read_file(media / "sub" / "inner"), "keep");
    EXPECT_FALSE(fs::exists(media / "folder"));
    EXPECT_FALSE(fs::exists(media / "back"));
    for (const auto& r : *results) {
        if (!r.ok()) {
            EXPECT_EQ(r.entry.status, EntryStatus::Done) << *r.failure;
            EXPECT_THAT(*r.failure, HasSubstr("refusing"));
        }
    }
}

TEST_F(RollbackUndo, InterruptedRunsLeaveNoTemporaryFilesBehindTheNextRunOrUndo) {
    const fs::path journal = dir / "media";
    fs::create_directory(journal);
    // Each pass recreates the leftovers: a journal temporary and a copy temporary in the dotted
    // .tmp form, a user's .tmp file without that form, and a temporary this process holds open
    // under an exclusive flock.
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "undo" : "run");
        const fs::path stale_journal = dir.write("media/.rollback.vesk.a1B2c3.tmp", "torn");
        const fs::path stale_copy = dir.write("media/.A01.mxf.Zz9Yy8.tmp", "half a copy");
        const fs::path user_file = dir.write("media/notes.tmp", "the user's");
        // A temporary file another program is still writing: open and locked.
        const fs::path busy = dir.write("media/.B01.mxf.Qq1Ww2.tmp", "being copied");
        UniqueFd busy_fd(::open(busy.c_str(), O_RDONLY | O_CLOEXEC));
        // The lock is held until busy_fd closes at the end of the pass, so cleanup must leave this
        // file in place.
        ASSERT_EQ(::flock(busy_fd.get(), LOCK_EX), 0);

        if (undo) {
            ASSERT_TRUE(execute_from(journal, 0).ok());
        } else {
            // append_run by itself leaves the copy temporary in place; it is gone after
            // remove_stale_temporaries runs on the opened journal.
            auto saved = append_run(journal, {}, "copy");  // journals, but is no run by itself
            ASSERT_TRUE(saved.ok());
            EXPECT_TRUE(fs::exists(stale_copy));
            auto journal_lock = Journal::open(journal);
            ASSERT_TRUE(journal_lock.ok());
            journal_lock->remove_stale_temporaries();
        }
        EXPECT_FALSE(fs::exists(stale_journal));
        EXPECT_FALSE(fs::exists(stale_copy));
        EXPECT_TRUE(fs::exists(user_file));
        EXPECT_TRUE(fs::exists(busy));
    }
}

TEST(RollbackFolder, ALockedFolderWaitsForItsHolder) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Another program holds the folder for a while, then leaves a mark and ends.
    const pid_t child = ::fork();
    // The child takes the folder lock and writes to the pipe only while holding it, so the
    // parent's read returns while the lock is taken. _exit skips atexit handlers and stdio
    // flushing in the forked copy of the test process.
    if (child == 0) {
        auto lock = FolderLock::acquire(dir.path());
        if (!lock.ok() || ::write(ready[1], "x", 1) != 1) ::_exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(dir / "holder-done") << "x";
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // holder-done is written just before the child exits, so finding it after execute_from returns
    // shows that the call waited for the holder.
    auto undone = execute_from(dir.path(), 0);  // waits for the holder
    ASSERT_TRUE(undone.ok());
    EXPECT_TRUE(fs::exists(dir / "holder-done"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(RollbackUndo, ExecuteRewritesALegacyFileInItsOwnForm) {
    dir.write("j/a", "a");
    dir.write("j/b", "b");
    const fs::path journal = dir / "j";
    RollbackRecord legacy{"t1", "move", {moved("j/a", "j/a1")}};
    RollbackRecord main_run{"t2", "move", {moved("j/b", "j/b1")}};
    const fs::path legacy_path = journal / "rollback-1.vesk";
    ASSERT_TRUE(save_history(journal, {{main_run}}).ok());
    // save writes one run in the single-run form to the given path, beside the history in
    // rollback.vesk.
    ASSERT_TRUE(save(legacy_path, legacy).ok());
    const std::string main_before = read_file(journal / "rollback.vesk");

    // execute on the single-run file undoes only its run and writes it back in the same form;
    // rollback.vesk stays byte for byte as it was.
    auto results = execute(legacy_path);
    ASSERT_TRUE(results.ok()) << results.error().display();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(read_file(journal / "a"), "a");
    auto rewritten = parse_record(read_file(legacy_path));
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(rewritten->entries[0].status, EntryStatus::RolledBack);
    EXPECT_EQ(read_file(journal / "rollback.vesk"), main_before);
    EXPECT_TRUE(fs::exists(journal / "b1"));

    // The main file in history form.
    results = execute(journal / "rollback.vesk");
    ASSERT_TRUE(results.ok());
    EXPECT_EQ(read_file(journal / "b"), "b");
    EXPECT_EQ(parse_history(read_file(journal / "rollback.vesk"))->runs[0].entries[0].status,
              EntryStatus::RolledBack);

    // Content that does not parse fails as Json, and a missing file fails as Io.
    dir.write("j/rollback-2.vesk", "{\"runs\": 1}");
    EXPECT_EQ(execute(journal / "rollback-2.vesk").error().kind(), Error::Kind::Json);
    EXPECT_EQ(execute(journal / "none.vesk").error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace vesk::rollback

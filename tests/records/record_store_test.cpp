// The record store on real files: what it adds to the routes' behaviour. Deleting a record
// takes the files handed in with it, and only those.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "records/record_store.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

// Members are initialised in the order they are declared: the store needs the folder's path and
// the place comes from the store, so this order must stay.
class RecordStoreTest : public ::testing::Test {
  protected:
    TempDir base;
    records::RecordStore store{base.path() / "courseware"};
    records::TaskPlace place = *store.place_of("teach", "作业上传");

    // Stores a record with one upload per content and returns its file name.
    std::string add_with_uploads(const std::string& student, const std::vector<std::string>& contents) {
        records::NewRecord record{"teach", "作业上传", student, ordered_json::object(), {}, ""};
        for (std::size_t i = 0; i < contents.size(); ++i) {
            // The content starts outside the courseware folder, so a file found among the uploads
            // later was put there by the store. Student and index keep the temporary names apart.
            const auto temporary = base.write("incoming/" + student + std::to_string(i), contents[i]);
            record.uploads.push_back({temporary, "work" + std::to_string(i) + ".txt", contents[i].size()});
        }
        return store.add(place, record);
    }

    std::vector<std::string> upload_names() const {
        std::vector<std::string> names;
        // The iterator throws if the folder does not exist, so this is for use after an upload has
        // been stored.
        for (const auto& entry : fs::directory_iterator(place.uploads_folder()))
            names.push_back(path_to_utf8(entry.path().filename()));
        // Directory order is unspecified; sorting lets the names be compared as plain lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Reads the record file itself, so the names are those written to disk and not the store's own
    // account of them.
    std::vector<std::string> saved_names(const std::string& record_name) const {
        const auto record = ordered_json::parse(testing::read_file(place.data_folder() / path_from_utf8(record_name)));
        std::vector<std::string> names;
        for (const auto& upload : records::record_uploads(record)) names.push_back(upload.saved_name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(RecordStoreTest, DeletingARecordDeletesTheFilesItListsAndNoOthers) {
    const auto first = add_with_uploads("S001", {"a", "b"});
    const auto second = add_with_uploads("S002", {"c"});
    // Taken before the removal: of the three uploads, exactly the one belonging to the second
    // record must be left.
    const auto kept = saved_names(second);
    ASSERT_EQ(upload_names().size(), 3u);

    EXPECT_EQ(store.remove(place, {first}), std::vector<std::string>{first});
    EXPECT_FALSE(fs::exists(place.data_folder() / path_from_utf8(first)));
    EXPECT_EQ(upload_names(), kept);
    EXPECT_EQ(store.list(place, {}, 0, 100).total, 1u);
}

TEST_F(RecordStoreTest, AHandEditedRecordCannotDeleteFilesElsewhere) {
    // Outside the uploads folder, a link inside it, and another task's upload: all stay.
    const auto outside = base.write("courseware/teach/roster.csv", "学号,姓名\n");
    const auto other_task = base.write("courseware/teach/uploads/别的任务/x.txt", "x");
    // No record has been added through the store in this test, so the folder is made here for the
    // link to go into.
    fs::create_directories(place.uploads_folder());
    fs::create_symlink(outside, place.uploads_folder() / "link.txt");
    // Seen from the task's uploads folder, these lead to the roster two levels up, another task's
    // upload next door, a link within, the parent folder and, for the empty name, the folder
    // itself.
    const std::vector<std::string> saved = {"../../roster.csv", "../别的任务/x.txt", "link.txt", "..", ""};
    ordered_json files = ordered_json::array();
    for (const auto& name : saved) files.push_back({{"original_name", "a.txt"}, {"saved_name", name}});
    ordered_json record = {{"student_id", "S009"}, {records::FILES_KEY, files}};
    // Written straight to disk, because a record added through the store gets its file list from
    // the store.
    base.write("courseware/teach/data/作业上传/20250101_000000_S009_00000000.json", records::record_file_text(record));

    // The record goes even though none of its listed names may be followed. It is found by its
    // name without the extension.
    EXPECT_EQ(store.remove(place, {"20250101_000000_S009_00000000"}).size(), 1u);
    EXPECT_EQ(testing::read_file(outside), "学号,姓名\n");
    EXPECT_TRUE(fs::exists(other_task));
    // This looks at the link itself, so it would notice a deleted link even with the roster still
    // in place.
    EXPECT_TRUE(fs::is_symlink(place.uploads_folder() / "link.txt"));
}

TEST_F(RecordStoreTest, ReservedKeysComeFromTheStoreOnly) {
    ordered_json extras = {{"answer", "B"},
                           {records::FILES_KEY, ordered_json::array({{{"saved_name", "../../roster.csv"}}})},
                           {records::SERVER_TIMESTAMP_KEY, "1999-01-01T00:00:00"}};
    const auto name = store.add(place, {"teach", "作业上传", "S001", extras, {}, ""});
    const auto record = ordered_json::parse(testing::read_file(place.data_folder() / path_from_utf8(name)));
    // The record was added without uploads, so the store's own list is empty and the list sent in
    // the extras is gone.
    EXPECT_EQ(record[records::FILES_KEY], ordered_json::array());
    // The time of adding is not known beforehand, so the check is only that the value sent was not
    // kept.
    EXPECT_NE(record[records::SERVER_TIMESTAMP_KEY], "1999-01-01T00:00:00");
    EXPECT_EQ(record["answer"], "B");
}

}  // namespace
}  // namespace tavrin

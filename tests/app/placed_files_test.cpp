// The rule that keeps what the teacher changed, as both the program's restoration and the
// build's copy step (cmake/CopyResources.cmake) apply it to the same shipped files.
#include "app/placed_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/restoration.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PlacedFiles, HashIsSha256OfTheContent) {
    TempDir dir;
    EXPECT_EQ(file_sha256(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(file_sha256(dir.path() / "missing"), std::runtime_error);
}

TEST(PlacedFiles, SampleRecordsAndUploadsAreTheCoursewaresDataAndUploadsFolders) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"我的课件/teach/data/测验/a.json", true},
        {"我的课件/teach/uploads/测验/a.txt", true},
        {"我的课件/teach/课堂/data/a.json", true},
        {"我的课件/teach/data", false},  // a file named "data"
        {"我的课件/teach/课堂/页面.html", false},
        {"web/data/accounts.json", false},
        {"config.ini", false},
    };
    for (const auto& [relative, expected] : cases) {
        EXPECT_EQ(is_sample_record_or_upload(relative), expected) << relative;
    }
}

TEST(PlacedFiles, DamagedRecordLinesCountAsNeverPlaced) {
    TempDir dir;
    const std::string hash(64, 'a');
    dir.write("data/placed-files.txt",
              "# comment\n" + hash + " good.html\nshort bad.html\n" + std::string(64, 'G') + " upper.html\n");
    const PlacedFiles placed(dir.path());
    EXPECT_EQ(placed.hash_of("good.html"), hash);
    EXPECT_FALSE(placed.hash_of("bad.html"));
    EXPECT_FALSE(placed.hash_of("upper.html"));
}

// Places the shipped files into a folder, once with the program's restoration and once with the
// build's copy step, and checks that both keep and update the same files.
enum class Placer { restoration, build_copy_step };

class KeepWhatTheTeacherChanged : public ::testing::TestWithParam<Placer> {
  protected:
    void SetUp() override {
        resources.write("config.ini", "[TEXT]\nmodel = shipped\n");
        resources.write("index.html", "<p>home</p>");
        resources.write("我的课件/teach/课堂/页面.html", "<p>lesson</p>");
        resources.write("我的课件/teach/课堂/讲义.html", "<p>notes</p>");
        resources.write("我的课件/teach/课堂/.task.json", "{}");
        resources.write("我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json", "{\"name\":\"S1\"}");
        resources.write("我的课件/teach/uploads/课堂/20250101_000000_0000abcd.txt", "upload");
    }

    void place() {
        if (GetParam() == Placer::restoration) {
            ::testing::internal::CaptureStdout();
            initialize_folders(AppPaths{RunKind::packaged, folder.path(), resources.path(), folder.path()});
            ::testing::internal::GetCapturedStdout();
            return;
        }
        const std::string command = "cmake -DSOURCE='" + resources.path().string() + "' -DDEST='" +
                                    folder.path().string() + "' -P '" + TAVRIN_SOURCE_DIR +
                                    "/cmake/CopyResources.cmake' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string placed(std::string_view relative) const {
        return testing::read_file(folder.path() / path_from_utf8(relative));
    }

    TempDir resources;
    TempDir folder;
};

TEST_P(KeepWhatTheTeacherChanged, SecondPlacementKeepsChangesUpdatesUntouchedFilesAndKeepsDeletions) {
    place();
    EXPECT_EQ(placed("我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json"), "{\"name\":\"S1\"}");
    EXPECT_EQ(placed("我的课件/teach/课堂/.task.json"), "{}");

    // The teacher saves a key, edits one page, deletes another page, a sample record and a
    // sample upload; a newer version ships changes to every file.
    folder.write("config.ini", "[TEXT]\napi_key = sk-teacher\n");
    folder.write("我的课件/teach/课堂/讲义.html", "<p>my notes</p>");
    fs::remove(folder.path() / "index.html");
    fs::remove(folder.path() / "我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json");
    fs::remove(folder.path() / "我的课件/teach/uploads/课堂/20250101_000000_0000abcd.txt");
    resources.write("config.ini", "[TEXT]\nmodel = newer\n");
    resources.write("index.html", "<p>newer home</p>");
    resources.write("我的课件/teach/课堂/页面.html", "<p>newer lesson</p>");
    resources.write("我的课件/teach/课堂/讲义.html", "<p>newer notes</p>");
    resources.write("我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json", "{\"name\":\"S1 newer\"}");
    resources.write("我的课件/teach/data/课堂/20250102_000000_S2_0000beef.json", "{\"name\":\"S2\"}");
    place();

    EXPECT_EQ(placed("config.ini"), "[TEXT]\napi_key = sk-teacher\n");
    EXPECT_EQ(placed("我的课件/teach/课堂/讲义.html"), "<p>my notes</p>");
    EXPECT_EQ(placed("我的课件/teach/课堂/页面.html"), "<p>newer lesson</p>");
    EXPECT_EQ(placed("index.html"), "<p>newer home</p>");
    EXPECT_FALSE(fs::exists(folder.path() / "我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json"));
    EXPECT_FALSE(fs::exists(folder.path() / "我的课件/teach/uploads/课堂/20250101_000000_0000abcd.txt"));
    // A sample record that was never placed arrives once.
    EXPECT_EQ(placed("我的课件/teach/data/课堂/20250102_000000_S2_0000beef.json"), "{\"name\":\"S2\"}");

    // Once the teacher's page equals what is shipped again, it follows later versions.
    folder.write("我的课件/teach/课堂/讲义.html", "<p>newer notes</p>");
    place();
    resources.write("我的课件/teach/课堂/讲义.html", "<p>newest notes</p>");
    place();
    EXPECT_EQ(placed("我的课件/teach/课堂/讲义.html"), "<p>newest notes</p>");
}

TEST_P(KeepWhatTheTeacherChanged, FilesPresentBeforeTheRecordAreKeptUnlessEqual) {
    // A folder filled before the record existed: a saved configuration and an unchanged page.
    folder.write("config.ini", "[TEXT]\napi_key = sk-teacher\n");
    folder.write("我的课件/teach/课堂/页面.html", "<p>lesson</p>");
    place();
    resources.write("config.ini", "[TEXT]\nmodel = newer\n");
    resources.write("我的课件/teach/课堂/页面.html", "<p>newer lesson</p>");
    place();
    EXPECT_EQ(placed("config.ini"), "[TEXT]\napi_key = sk-teacher\n");
    EXPECT_EQ(placed("我的课件/teach/课堂/页面.html"), "<p>newer lesson</p>");
}

INSTANTIATE_TEST_SUITE_P(BothPlacers, KeepWhatTheTeacherChanged,
                         ::testing::Values(Placer::restoration, Placer::build_copy_step),
                         [](const auto& info) {
                             return info.param == Placer::restoration ? std::string("Restoration")
                                                                      : std::string("BuildCopyStep");
                         });

}  // namespace
}  // namespace tavrin

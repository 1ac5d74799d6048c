/*
 * Runs initialize_folders on two temporary folders, one standing for the shipped resources and one
 * for the folder to be filled, then checks both the printed lines and the files on disk. A call on
 * the same pair of folders after the first plays a later start of the program, so the tests change
 * one side between calls and look at what the next call restores, updates or leaves alone. The
 * order of calls matters: a deletion or an edit means something only after a first call has placed
 * the files.
 */
#include "app/restoration.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin {
namespace {

using testing::TempDir;

class RestorationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources.write("index.html", "<p>home</p>");
        // The shipped configuration lies under web/data here but is expected at the top of the
        // filled folder, as config.ini.
        resources.write("web/data/config.ini", "[TEXT]\nmodel = shipped\n");
        resources.write("我的课件/teach/课堂/index.html", "<p>lesson</p>");
        resources.write("我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json", "{}");
        // A folder without files, which a copy that walks files alone would lose.
        std::filesystem::create_directories(resources.path() / "我的课件/empty");
    }

    std::string restore(RunKind kind) {
        ::testing::internal::CaptureStdout();
        initialize_folders(AppPaths{kind, base.path(), resources.path(), base.path()});
        return ::testing::internal::GetCapturedStdout();
    }

    TempDir resources;
    TempDir base;
};

TEST_F(RestorationTest, FirstStartCopiesSecondSkipsDeletedFilesComeBack) {
    const auto first = restore(RunKind::packaged);
    EXPECT_NE(first.find("[OK] 恢复 index.html：" + (base.path() / "index.html").string()),
              std::string::npos);
    EXPECT_NE(first.find("[OK] 恢复 config.ini：" + (base.path() / "config.ini").string()),
              std::string::npos);
    EXPECT_NE(first.find("[OK] 恢复 我的课件：" + (base.path() / "我的课件/teach/课堂/index.html").string()),
              std::string::npos);
    // Empty folders are created too, not just the parents of copied files.
    EXPECT_TRUE(std::filesystem::is_directory(base.path() / "我的课件/empty"));
    EXPECT_EQ(testing::read_file(base.path() / "config.ini"), "[TEXT]\nmodel = shipped\n");
    // The copy carries the modification time of its source, not the time of copying.
    EXPECT_EQ(std::filesystem::last_write_time(base.path() / "index.html"),
              std::filesystem::last_write_time(resources.path() / "index.html"));

    const auto second = restore(RunKind::packaged);
    EXPECT_NE(second.find("[跳过] index.html 已存在，保留现有文件"), std::string::npos);
    EXPECT_NE(second.find("[跳过] config.ini 已存在，保留用户配置: "), std::string::npos);
    // With nothing changed on either side, a second start may report no copy at all, so a single
    // needless rewrite reported as [OK] fails here.
    EXPECT_EQ(second.find("[OK]"), std::string::npos);

    // A deleted page comes back; a deleted sample record stays deleted; an edited page keeps
    // its edits.
    std::filesystem::remove(base.path() / "我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json");
    std::filesystem::remove(base.path() / "index.html");
    base.write("我的课件/teach/课堂/index.html", "<p>edited</p>");
    const auto third = restore(RunKind::packaged);
    EXPECT_NE(third.find("[OK] 恢复 index.html："), std::string::npos);
    // The deleted sample must be missing from the output as well as from the disk; the page
    // deleted in the same step does come back.
    EXPECT_EQ(third.find("20250101_000000_S1_0000abcd.json"), std::string::npos);
    EXPECT_FALSE(
        std::filesystem::exists(base.path() / "我的课件/teach/data/课堂/20250101_000000_S1_0000abcd.json"));
    EXPECT_EQ(testing::read_file(base.path() / "我的课件/teach/课堂/index.html"), "<p>edited</p>");
}

TEST_F(RestorationTest, NewerShippedFilesReachOnlyUnchangedCopies) {
    // This first call is needed so that the files count as placed and unchanged when newer ones
    // are shipped.
    restore(RunKind::packaged);
    base.write("config.ini", "[TEXT]\napi_key = sk-teacher\n");
    resources.write("web/data/config.ini", "[TEXT]\nmodel = newer\n");
    resources.write("index.html", "<p>newer home</p>");
    resources.write("我的课件/teach/课堂/index.html", "<p>newer lesson</p>");

    const auto output = restore(RunKind::packaged);
    EXPECT_NE(output.find("[OK] 更新 index.html：" + (base.path() / "index.html").string()),
              std::string::npos);
    EXPECT_NE(output.find("[OK] 更新 我的课件：" + (base.path() / "我的课件/teach/课堂/index.html").string()),
              std::string::npos);
    EXPECT_NE(output.find("[跳过] config.ini 已存在，保留用户配置: "), std::string::npos);
    EXPECT_EQ(testing::read_file(base.path() / "index.html"), "<p>newer home</p>");
    EXPECT_EQ(testing::read_file(base.path() / "config.ini"), "[TEXT]\napi_key = sk-teacher\n");
}

TEST_F(RestorationTest, MissingSourcesAreNoticed) {
    // The fixture has already filled its own resources, so this test passes a second, empty folder
    // in their place.
    TempDir empty_resources;
    ::testing::internal::CaptureStdout();
    initialize_folders(AppPaths{RunKind::packaged, base.path(), empty_resources.path(), base.path()});
    const auto output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("[提示] 打包资源中未找到 config.ini，跳过恢复"), std::string::npos);
    EXPECT_NE(output.find("[提示] 打包资源中未找到 我的课件 目录: " +
                          (empty_resources.path() / "我的课件").string()),
              std::string::npos);
}

TEST_F(RestorationTest, DevelopmentRunCopiesNothing) {
    EXPECT_EQ(restore(RunKind::development), "");
    // Not even a record of placed files may appear in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

}  // namespace
}  // namespace tavrin

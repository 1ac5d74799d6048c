// Lookups beneath a published folder, by the kernel and by path: both follow the same rule.
#include "app/root_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/paths.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test runs once per resolution method on the same tree, so a difference between the kernel
// lookup and the portable one shows up as a failure of one of them.
class RootFolderTest : public ::testing::TestWithParam<ResolutionMethod> {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, which matters because root would
        // still be null there.
        if (GetParam() == ResolutionMethod::kernel && !kernel_resolution_available()) {
            GTEST_SKIP() << "this kernel does not resolve beneath a folder";
        }
        base.write("root/teach/index.html", "teach");
        base.write("root/shared/page.html", "shared");
        base.write("outside/secret.html", "SECRET outside");
        // The name root2 begins with the name of the published folder. A check that only compares
        // path text would take root2/secret.html for something beneath root.
        base.write("root2/secret.html", "SECRET sibling");
        base.write("secret.txt", "SECRET base");
        const auto teach = base.path() / "root/teach";
        // Links that lead out: absolute and relative, to a folder and to a file.
        fs::create_directory_symlink(base.path() / "outside", teach / "link");
        // The target is read from the folder that holds the link: from root/teach two steps up
        // lead to the base folder, and from there to outside.
        fs::create_directory_symlink("../../outside", teach / "relative_out");
        fs::create_symlink("../../secret.txt", teach / "secret_link.txt");
        fs::create_directory_symlink("../../root2", teach / "sibling");
        // Links that stay inside: relative and absolute, to a folder and to a file.
        fs::create_directory_symlink("../shared", teach / "alias");
        // An absolute target is accepted when it lies inside: the place a link leads to decides,
        // not the way it is written.
        fs::create_directory_symlink(base.path() / "root/shared", teach / "absolute_alias");
        fs::create_symlink("../shared/page.html", teach / "page_link.html");
        // The two links point at each other. The first is created while its target does not exist
        // yet, which a symbolic link allows.
        fs::create_symlink("loop_b", teach / "loop_a");
        fs::create_symlink("loop_a", teach / "loop_b");
        root = open_root_folder(base.path() / "root", GetParam());
    }

    // Found entries carry canonical paths, so the expected path starts from the canonical root;
    // the temporary folder may itself be reached through a link.
    fs::path real(const std::string& relative) const {
        return fs::canonical(base.path() / "root") / path_from_utf8(relative);
    }

    TempDir base;
    std::shared_ptr<const RootFolder> root;
};

TEST_P(RootFolderTest, PathsThatLeaveTheFolderFindNothing) {
    // A leading slash means the published folder, so /etc/passwd is looked up as etc/passwd
    // beneath it and is not there. The explicit length keeps the zero byte inside its string;
    // without it the string would end at "teach", which exists. A slash after a regular file finds
    // nothing, though "teach/" finds the folder. "missing/../teach/link/secret.html" shrinks to a
    // path that leaves through a link.
    const std::vector<std::string> refused = {
        "..",
        "../secret.txt",
        "/../secret.txt",
        "teach/../../secret.txt",
        "missing/../../secret.txt",
        "missing/../teach/link/secret.html",
        "teach/link/secret.html",
        "teach/link",
        "teach/relative_out/secret.html",
        "teach/relative_out",
        "teach/secret_link.txt",
        "teach/sibling/secret.html",
        "../root2/secret.html",
        "..\\secret.txt",
        std::string("teach\0/index.html", 18),
        "/etc/passwd",
        "//etc/passwd",
        "teach/missing.html",
        "teach/index.html/",
        "teach/loop_a",
    };
    for (const auto& relative : refused) {
        const auto found = root->find(relative);
        EXPECT_FALSE(found) << relative << " -> " << (found ? found->path.string() : "");
    }
}

TEST_P(RootFolderTest, PathsInsideTheFolderFindTheRealEntry) {
    struct Case {
        std::string relative;
        EntryKind kind;
        std::string real;
    };
    // The third field is the entry's place below the root after links are followed, so
    // teach/alias/page.html is expected as shared/page.html.
    const std::vector<Case> cases = {
        {"", EntryKind::directory, ""},
        {"/", EntryKind::directory, ""},
        {"teach", EntryKind::directory, "teach"},
        {"teach/", EntryKind::directory, "teach"},
        {"teach/index.html", EntryKind::regular_file, "teach/index.html"},
        {"//teach/./index.html", EntryKind::regular_file, "teach/index.html"},
        // ".." is applied before links are followed, even across a missing folder.
        {"teach/missing/../index.html", EntryKind::regular_file, "teach/index.html"},
        {"teach/alias/page.html", EntryKind::regular_file, "shared/page.html"},
        {"teach/alias", EntryKind::directory, "shared"},
        {"teach/absolute_alias/page.html", EntryKind::regular_file, "shared/page.html"},
        {"teach/page_link.html", EntryKind::regular_file, "shared/page.html"},
    };
    for (const auto& c : cases) {
        const auto found = root->find(c.relative);
        ASSERT_TRUE(found) << c.relative;
        EXPECT_EQ(found->kind, c.kind) << c.relative;
        // The root itself is compared without real(), because joining an empty path would add a
        // trailing slash and make the two paths unequal.
        EXPECT_EQ(found->path, c.real.empty() ? fs::canonical(base.path() / "root") : real(c.real))
            << c.relative;
    }
    const auto page = root->find("teach/alias/page.html");
    ASSERT_TRUE(page);
    // Six bytes is the length of "shared", the content of the file behind the alias.
    EXPECT_EQ(page->size, 6u);
    EXPECT_NE(page->inode, 0u);
}

TEST_P(RootFolderTest, FolderCreatedOrReplacedLaterIsLookedUpAfresh) {
    // Opening a folder that does not exist yet succeeds; lookups just find nothing until it
    // appears.
    const auto missing = open_root_folder(base.path() / "later", GetParam());
    EXPECT_FALSE(missing->find("page.html"));
    base.write("later/page.html", "first");
    auto found = missing->find("page.html");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 5u);

    // The teacher swaps the whole folder for another one of the same name.
    fs::rename(base.path() / "later", base.path() / "earlier");
    base.write("later/page.html", "second!");
    found = missing->find("page.html");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, 7u);
    EXPECT_EQ(found->path, fs::canonical(base.path() / "later/page.html"));
}

TEST_P(RootFolderTest, AFileIsReadThroughTheHandleOfTheLookupThatJudgedIt) {
    // This local root hides the fixture's member of the same name.
    const auto root = open_root_folder(base.path() / "root", GetParam());
    const auto found = root->find("shared/page.html");
    ASSERT_TRUE(found);
    const bool kernel = GetParam() == ResolutionMethod::kernel && kernel_resolution_available();
    ASSERT_EQ(found->open_file != nullptr, kernel) << "a handle where the kernel looked the path up";
    EXPECT_FALSE(root->find("shared")->open_file) << "folders are not held open";
    if (!kernel) return;
    // The page is swapped for a link to a file outside after the lookup: what is read is still
    // the page that was judged.
    const auto page = base.path() / "root/shared/page.html";
    // Removing the name and creating a link there changes only the folder's entry; the open
    // descriptor still refers to the old file.
    fs::remove(page);
    fs::create_symlink(base.path() / "secret.txt", page);
    char text[32] = {};
    // The read must return exactly the 6 bytes of "shared". The buffer starts zeroed, so the text
    // is terminated when it is turned into a string.
    ASSERT_EQ(::pread(found->open_file->descriptor(), text, sizeof text, 0), 6);
    EXPECT_EQ(std::string(text), "shared");
}

INSTANTIATE_TEST_SUITE_P(BothMethods, RootFolderTest,
                         ::testing::Values(ResolutionMethod::kernel, ResolutionMethod::portable),
                         [](const ::testing::TestParamInfo<ResolutionMethod>& info) {
                             return info.param == ResolutionMethod::kernel ? "Kernel" : "Portable";
                         });

}  // namespace
}  // namespace tavrin

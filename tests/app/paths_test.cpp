/*
 * Builds small program folders, with or without the marker file of a packaged build and with or
 * without write permission, and checks which folders detect_app_paths picks. Write permission is
 * given back after each detection, because the temporary folders must be able to delete their
 * contents.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Where the teacher's files go, by the kind of program folder.
TEST(AppPathsDetection, ReadOnlyPackagedFolderUsesThePerUserFolder) {
    struct Case {
        const char* name;
        bool packaged;
        bool read_only;
        bool per_user;
    };
    // Only a packaged and read-only folder leads to the per-user one; either property alone keeps
    // the files beside the program.
    const Case cases[] = {
        {"portable folder", true, false, false},
        {"system install", true, true, true},
        {"read-only build tree", false, true, false},
        {"build tree", false, false, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir program;
        TempDir home;
        // The marker must be written first, since the folder may lose its write permission next.
        if (item.packaged) program.write("resources/.tavrin-packaged", "");
        if (item.read_only)
            fs::permissions(program.path(),
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        const auto paths = detect_app_paths(program.path(), std::nullopt, home.path());
        // Done before the checks, so the folder can be removed whatever they find.
        fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::add);

        EXPECT_EQ(paths.kind, item.packaged ? RunKind::packaged : RunKind::development);
        EXPECT_EQ(paths.resource_dir, item.packaged ? program.path() / "resources" : program.path());
        EXPECT_EQ(paths.base_dir, item.per_user ? home.path() / "Tavrin" : program.path());
        EXPECT_EQ(paths.executable_dir, paths.base_dir);
        EXPECT_FALSE(fs::exists(home.path() / "Tavrin"));  // made by restoration, not here
    }
}

TEST(AppPathsDetection, SystemInstallWithoutHomeIsRefused) {
    TempDir program;
    program.write("resources/.tavrin-packaged", "");
    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::remove);
    // An empty home path leaves no place for the teacher's files, so detection throws rather than
    // choose a folder that cannot be written.
    EXPECT_THROW(detect_app_paths(program.path(), std::nullopt, fs::path()), std::runtime_error);
    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::add);
}

TEST(AppPathsDetection, NamedFolderWinsOverThePerUserFolder) {
    TempDir program;
    TempDir home;
    TempDir named;
    program.write("resources/.tavrin-packaged", "");
    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::remove);
    // The second argument, empty in the tests above, names the folder for the files. Resources
    // still come from the program folder.
    const auto paths = detect_app_paths(program.path(), named.path(), home.path());
    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(paths.base_dir, named.path());
    EXPECT_EQ(paths.resource_dir, program.path() / "resources");
}

}  // namespace
}  // namespace tavrin

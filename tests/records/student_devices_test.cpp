// Device bindings: one device per student of a teacher, kept across restarts.
#include <gtest/gtest.h>

#include "records/student_devices.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using records::DeviceBinding;
using Outcome = records::StudentDevices::Outcome;

TEST(StudentDevices, OneDevicePerStudentKeptAcrossRestarts) {
    testing::TempDir folder;
    const auto file = folder.path() / "data" / "student_devices.json";
    const auto phone = records::device_key(records::new_device_token());
    const auto other = records::device_key(records::new_device_token());
    DeviceBinding in_force;
    {
        // This object is gone before the file is opened again, so what is read below comes from
        // disk.
        records::StudentDevices devices(file);
        EXPECT_EQ(devices.bind({phone, "teach", "0301", "李四", ""}, in_force), Outcome::bound);
        EXPECT_EQ(devices.bind({other, "teach", "0301", "李四", ""}, in_force), Outcome::taken_by_another_device);
        // The phone already belongs to 0301, so asking for 0302 changes nothing, and in_force
        // reports the binding that stands.
        EXPECT_EQ(devices.bind({phone, "teach", "0302", "王五", ""}, in_force), Outcome::already_this_device);
        EXPECT_EQ(in_force.student_id, "0301");
        // Another teacher's class is another binding.
        EXPECT_EQ(devices.bind({phone, "其他老师", "0302", "王五", ""}, in_force), Outcome::bound);
    }
    records::StudentDevices again(file);
    ASSERT_TRUE(again.binding(phone, "teach"));
    EXPECT_EQ(again.binding(phone, "teach")->student_name, "李四");
    EXPECT_EQ(again.of_teacher("teach").size(), 1u);
    EXPECT_TRUE(again.release("teach", "0301"));
    // Nothing is left to release the second time, which the return value tells.
    EXPECT_FALSE(again.release("teach", "0301"));
    // A new object reads the file once more, which shows that the release was saved and the number
    // is free for another device.
    EXPECT_EQ(records::StudentDevices(file).bind({other, "teach", "0301", "李四", ""}, in_force), Outcome::bound);
}

TEST(StudentDevices, TokensAreCheckedAndNeverStored) {
    const auto token = records::new_device_token();
    EXPECT_TRUE(records::is_device_token(token));
    EXPECT_NE(records::new_device_token(), token);
    // A token is 32 lower-case hex digits. The rows are empty, too short, in upper case, with a
    // letter past f, and one character too long.
    for (const auto* bad : {"", "abc", "ABCDEF0123456789ABCDEF0123456789", "0123456789abcdef0123456789abcdeg",
                            "0123456789abcdef0123456789abcdef0"}) {
        EXPECT_FALSE(records::is_device_token(bad)) << bad;
    }
    EXPECT_NE(records::device_key(token), token);
    // The key must come out the same each time, or a returning device would not find its binding.
    EXPECT_EQ(records::device_key(token), records::device_key(token));
}

}  // namespace
}  // namespace tavrin

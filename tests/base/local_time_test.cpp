#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavrin {
namespace {

// Local time in a fixed zone for the length of a test.
class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) saved_ = zone;
        // A zone written out in full (eight hours east of UTC), so that no zone files are needed.
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, WritesTheLocalTimeInEachForm) {
    using namespace std::chrono;
    const auto whole = system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(iso_local_timestamp(whole), "2023-11-15T06:13:20");
    EXPECT_EQ(iso_local_timestamp(whole + microseconds(42)), "2023-11-15T06:13:20.000042");
    EXPECT_EQ(name_timestamp(whole + milliseconds(999)), "20231115_061320");
    EXPECT_EQ(local_time_text(whole, "%Y-%m-%d"), "2023-11-15");
    // Before 1970 the fraction still counts forward from the whole second.
    EXPECT_EQ(iso_local_timestamp(system_clock::from_time_t(-1) + milliseconds(500)), "1970-01-01T07:59:59.500000");
}

}  // namespace
}  // namespace tavrin

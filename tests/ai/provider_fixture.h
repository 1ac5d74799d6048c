// A fake provider with the process-wide settings pointing at it; the settings are put back
// when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/fake_provider.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

class ProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = current_settings();
        replace_settings(settings_for(provider_.base_url()));
    }
    void TearDown() override { replace_settings(saved_); }

    static Settings settings_for(const std::string& base_url) {
        Settings settings;
        settings.text = {base_url, "text-key", "text-model"};
        settings.image = {base_url, "image-key", "image-model"};
        settings.video = {base_url, "video-key", "video-model"};
        settings.vision = {base_url, "vision-key", "vision-model"};
        settings.base_url = settings.text.base_url;
        settings.api_key = settings.text.api_key;
        return settings;
    }

    FakeProvider provider_;
    TempDir temp_;

  private:
    Settings saved_;
};

}  // namespace tavrin::testing

// A fresh workbench window over a temporary application folder, with the scripted desktop and
// a server that listens on free ports of 127.0.0.1 only.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/config.h"
#include "support/fake_provider.h"
#include "support/scripted_platform.h"
#include "support/temp_dir.h"
#include "ui/ai_media_generator_app.h"

namespace tavrin::testing {

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Handles events until `done` holds; fails the test after a generous limit.
    void wait_for(const std::function<bool()>& done);
    std::filesystem::path courseware() const;

    TempDir base;
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
    std::unique_ptr<ui::AIMediaGeneratorApp> window;
    ui::WorkbenchEnvironment environment;
    // Builds the window; tests may adjust `environment` first.
    void create_window();
};

// The same with every AI service pointed at a fake provider on 127.0.0.1; the settings in force
// before are put back afterwards. A test's SetUp calls create_window() after this one's.
class ProviderWindowTest : public WindowTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    FakeProvider provider;
    Settings saved_settings;
};

// The text of a status label without the "状态: " prefix; the page tab's for a window.
QString status_text(const QLabel* label);
QString status_text(const ui::AIMediaGeneratorApp& window);

}  // namespace tavrin::testing

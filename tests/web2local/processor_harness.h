// A processor with a temporary output folder whose log lines are collected for the test.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "web2local/web_page_processor.h"

namespace tavrin::web2local::testing {

struct ProcessorHarness {
    explicit ProcessorHarness(WebPageOptions options = {}, std::string input = "https://a.b/app/index.html")
        : processor(std::move(input), (dir.path() / "out").string(), quick(std::move(options)),
                    [this](std::string_view line) { lines.emplace_back(line); }) {}

    static WebPageOptions quick(WebPageOptions options) {
        options.network.idle_timeout = std::chrono::milliseconds(3000);
        options.network.transfer_timeout = std::chrono::milliseconds(20000);
        // The fixture sites are on 127.0.0.1, which the production policy refuses.
        options.network.address_policy = AddressPolicy::permissive();
        return options;
    }

    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string log_text() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
    std::filesystem::path output() const { return dir.path() / "out"; }

    tavrin::testing::TempDir dir;
    std::vector<std::string> lines;
    WebPageProcessor processor;
};

}  // namespace tavrin::web2local::testing

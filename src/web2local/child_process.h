// Running a child program with a working folder, added environment variables, captured
// output and a time-out after which the child and everything it started are killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::web2local {

struct ChildRun {
    std::vector<std::string> arguments;  // arguments[0] is the program, looked up in PATH
    std::filesystem::path working_directory;
    std::vector<std::pair<std::string, std::string>> added_environment;
    std::chrono::milliseconds timeout{90000};
};

struct ChildOutcome {
    bool started = false;
    bool timed_out = false;
    int exit_status = -1;
    std::string standard_output;
    std::string standard_error;
    std::string error;  // why it could not be started, or the time-out
};

ChildOutcome run_child(const ChildRun& run);

}  // namespace tavrin::web2local

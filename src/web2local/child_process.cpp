#include "web2local/child_process.h"

#include <cstring>
#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>

namespace tavrin::web2local {
namespace {

namespace bp = boost::process;

// The program's path: as given when it names a folder, else looked up in PATH.
boost::filesystem::path program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return bp::search_path(program);
}

std::string start_failure(int code, const std::string& program) {
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + program + "'";
}

}  // namespace

ChildOutcome run_child(const ChildRun& run) {
    ChildOutcome outcome;
    if (run.arguments.empty()) {
        outcome.error = "no program";
        return outcome;
    }
    const auto program = program_path(run.arguments[0]);
    std::error_code error;
    if (program.empty() || !boost::filesystem::exists(program)) {
        outcome.error = start_failure(ENOENT, run.arguments[0]);
        return outcome;
    }
    const std::vector<std::string> arguments(run.arguments.begin() + 1, run.arguments.end());
    bp::environment environment = boost::this_process::environment();
    for (const auto& [name, value] : run.added_environment) environment[name] = value;

    boost::asio::io_context io;
    std::future<std::string> standard_output;
    std::future<std::string> standard_error;
    // Its own process group, so that a time-out also ends the browser that the child started.
    bp::group group;
    bp::child child(program, bp::args(arguments), bp::start_dir(run.working_directory.string()), environment,
                    bp::std_in<bp::null, bp::std_out> standard_output, bp::std_err > standard_error, io,
                    group, error);
    if (error) {
        outcome.error = start_failure(error.value(), run.arguments[0]);
        return outcome;
    }
    outcome.started = true;
    // The output pipes and the child's end are the io's only work: run_for returns early when
    // all of them are done.
    io.run_for(run.timeout);
    if (!io.stopped()) {
        outcome.timed_out = true;
        outcome.error = "Command '" + run.arguments[0] + "' timed out after " +
                        std::to_string(run.timeout.count() / 1000) + " seconds";
    }
    // Whatever the child left behind in its group (a browser) ends with it.
    group.terminate(error);
    if (outcome.timed_out) {
        io.restart();
        io.run_for(std::chrono::seconds(5));
    }
    child.wait(error);
    outcome.exit_status = child.exit_code();
    const auto collect = [](std::future<std::string>& future, std::string& sink) {
        if (future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            try {
                sink = future.get();
            } catch (const std::exception&) {
                sink.clear();
            }
        }
    };
    collect(standard_output, outcome.standard_output);
    collect(standard_error, outcome.standard_error);
    return outcome;
}

}  // namespace tavrin::web2local

#include "web2local/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace tavrin::web2local {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
};

bool open_pipe(Pipe& pipe_pair) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    pipe_pair.read_end = ends[0];
    pipe_pair.write_end = ends[1];
    return true;
}

}  // namespace

ChildOutcome run_child(const ChildRun& run) {
    ChildOutcome outcome;
    if (run.arguments.empty()) {
        outcome.error = "no program";
        return outcome;
    }
    // The environment of this process with the added variables replacing same-named ones.
    std::map<std::string, std::string> added(run.added_environment.begin(), run.added_environment.end());
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos && added.count(text.substr(0, equals)) != 0) continue;
        environment.push_back(text);
    }
    for (const auto& [name, value] : added) environment.push_back(name + "=" + value);
    std::vector<char*> environment_pointers;
    for (auto& entry : environment) environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);
    std::vector<std::string> arguments = run.arguments;
    std::vector<char*> argument_pointers;
    for (auto& argument : arguments) argument_pointers.push_back(argument.data());
    argument_pointers.push_back(nullptr);

    Pipe output;
    Pipe errors;
    if (!open_pipe(output) || !open_pipe(errors)) {
        outcome.error = std::strerror(errno);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, errors.write_end, 2);
    const std::string folder = run.working_directory.string();
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a time-out also ends the browser that the child started.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argument_pointers[0], &actions, &attributes,
                                     argument_pointers.data(), environment_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        outcome.error = std::string("[Errno ") + std::to_string(spawned) + "] " + std::strerror(spawned) +
                        ": '" + run.arguments[0] + "'";
        return outcome;
    }
    outcome.started = true;
    close(output.write_end);
    output.write_end = -1;
    close(errors.write_end);
    errors.write_end = -1;

    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    pollfd descriptors[2] = {{output.read_end, POLLIN, 0}, {errors.read_end, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.standard_output, &outcome.standard_error};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        const int ready = poll(descriptors, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (int index = 0; index < 2; ++index) {
            if (descriptors[index].fd < 0 || descriptors[index].revents == 0) continue;
            const ssize_t count = read(descriptors[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                descriptors[index].fd = -1;
                --open_count;
            }
        }
    }
    if (outcome.timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        outcome.error = "Command '" + run.arguments[0] + "' timed out after " +
                        std::to_string(run.timeout.count() / 1000) + " seconds";
    }
    // Wait for the child to end without reaping it, so its process group id cannot be reused
    // yet; then end whatever it left behind in the group (a browser), then reap it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    return outcome;
}

}  // namespace tavrin::web2local

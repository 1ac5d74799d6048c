// Figures of the class results routes:
//   export  — "/api/submissions/export" of a task of R records (default 10,000) as XLSX and as
//             CSV: time and peak memory, each in a child process of its own (its peak resident
//             size beside that of an idle child, the anchor); then the same for a quiz scored by
//             the server, exported as its gradebook (a roster of R/4 students with four
//             attempts each, a teacher's mark in every other record), beside the plain export
//             of the same run (the anchor of time).
//   events  — N keep-alive clients (default 64) posting submissions for S seconds (default 10)
//             over real HTTP, first without event streams (the anchor), then with E streams
//             (default 200) open on the task: submissions per second and their ratio, and
//             whether every stream received an "added" event for every stored record.
//   board   — a class of S students (default 30) submitting a quiz at the same moment, each on a
//             connection of its own: the time from a student's request until the board's event
//             stream names the stored record (median, 90th percentile) and the time of the
//             board's reload of the list; first for a quiz scored by its page (the anchor), then
//             for one scored by the server from its key, and last for that quiz answered by
//             students who picked their names from the roster (each phone with its device cookie,
//             the server taking number and name from the roster).
// Usage: results_bench [--part export|events|board|all] [--records R] [--seconds S] [--clients N]
//                      [--streams E] [--students S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "records/record_format.h"
#include "results/routes.h"
#include "records/student_devices.h"
#include "server/courseware_routes.h"
#include "server/submission_events.h"
#include "server/submissions.h"
#include "server/web_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// Returns the word after the first match of `name`. The loop stops one short of the end, so a flag
// given last, without a value, yields the fallback.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return fallback;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A task of `count` records as students of a class would leave them: five choices, a short
// text, a score, a nested detail, and an upload in every tenth record.
void write_task(const fs::path& data_folder, int count) {
    fs::create_directories(data_folder);
    for (int i = 0; i < count; ++i) {
        const auto student = "S" + std::to_string(100000 + i);
        ordered_json record;
        record["teacher"] = "bench";
        record["activity_id"] = "随堂测验";
        record["task_name"] = "随堂测验";
        record["student_id"] = student;
        char stamp[64];
        // The record number is spread over a school day: i = 3725 gives 09:02:05.003725. Hours
        // stay between 8 and 17, and the last six digits carry i itself.
        std::snprintf(stamp, sizeof stamp, "2025-03-18T%02d:%02d:%02d.%06d", 8 + i / 3600 % 10, i / 60 % 60,
                      i % 60, i);
        record["_server_timestamp"] = stamp;
        record["_files"] = ordered_json::array();
        // Only the description of an upload is written; no picture file is created.
        if (i % 10 == 0) {
            record["_files"].push_back(
                {{"original_name", "作业照片.jpg"},
                 {"saved_name", "20250318_101203_0c6d2f91.jpg"},
                 {"size", 123456},
                 {"url", "/我的课件/bench/uploads/随堂测验/20250318_101203_0c6d2f91.jpg"}});
        }
        // The choices shift with the record: i = 0 answers B, C, D, A, B, and i = 1 answers C, D,
        // A, B, C.
        for (int q = 1; q <= 5; ++q)
            record["q" + std::to_string(q)] = std::string(1, static_cast<char>('A' + (i + q) % 4));
        record["text"] =
            "我觉得这道题的关键在于通分，先找到分母的最小公倍数，再把分子相加。第" + std::to_string(i) + "号";
        // Scores run from 0 to 100; i = 15 gives 105 % 101 = 4.
        record["score"] = (i * 7) % 101;
        record["detail"] = {{"time_spent", 120 + i % 300}, {"answers", {"A", "C", "B"}}};
        std::FILE* file = std::fopen((data_folder / (student + ".json")).c_str(), "wb");
        const auto text = tavrin::records::record_file_text(record);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

// These figures cross a pipe as raw bytes, so the struct must stay free of strings, pointers and
// other members that own memory.
struct ChildFigures {
    double seconds = 0;
    long peak_kib = 0;
    long bytes = 0;
    int status = 0;
};

// Runs `work` in a child process; its time and size come back through a pipe, its peak
// resident size from the kernel.
template <class Work>
ChildFigures in_child(Work work) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The work runs on the child's copy of this process's memory. Whatever it changes or
        // allocates is lost at exit, and only the figures return.
        ChildFigures figures = work();
        (void)!::write(channel[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(channel[1]);
    // If the child ends before it writes, the read finds the end of the pipe and the figures stay
    // zero.
    ChildFigures figures;
    (void)!::read(channel[0], &figures, sizeof figures);
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // Linux gives ru_maxrss in KiB. It includes pages the fork shares with this process, which is
    // why callers compare it with an idle child. It replaces whatever the child sent in this
    // field.
    figures.peak_kib = usage.ru_maxrss;
    return figures;
}

// A quiz task of `count` records as the submit route stores them once the server scored them:
// five choice questions of 10 points and a free answer of 50, a roster of count/4 students
// with four attempts each, the teacher's marks on every other record.
void write_scored_task(const fs::path& teacher_folder, const std::string& task, int count) {
    const auto task_folder = teacher_folder / tavrin::path_from_utf8(task);
    const auto data_folder = teacher_folder / "data" / tavrin::path_from_utf8(task);
    // The task folder takes the key and the settings, while the records go to the teacher's data
    // folder under the same task name.
    fs::create_directories(task_folder);
    fs::create_directories(data_folder);
    // Five questions of 10 points and one of 50 make the 100 that each record states as full_mark;
    // the 50 of its total_score are the choice questions alone.
    ordered_json key = {{"questions", ordered_json::array()}};
    for (int q = 1; q <= 5; ++q)
        key["questions"].push_back(
            {{"id", "q" + std::to_string(q)}, {"type", "single"}, {"answer", "B"}, {"points", 10}});
    key["questions"].push_back({{"id", "q6"}, {"type", "text"}, {"points", 50}});
    std::FILE* file = std::fopen((task_folder / "answer_key.json").c_str(), "wb");
    const auto key_text = key.dump(2);
    std::fwrite(key_text.data(), 1, key_text.size(), file);
    std::fclose(file);
    file = std::fopen((task_folder / ".task.json").c_str(), "wb");
    std::fputs(R"({"title": "测验", "results": "private", "assessment": {"counts": "best"}})", file);
    std::fclose(file);
    // At least one student, because the loop below takes i % students and a count under 4 would
    // otherwise divide by zero.
    const int students = std::max(1, count / 4);
    // The roster starts with the UTF-8 byte-order mark and has a header row with the number and
    // name columns. Its student numbers must match those of the records below.
    std::string roster = "\xEF\xBB\xBF学号,姓名\r\n";
    for (int i = 0; i < students; ++i)
        roster += "S" + std::to_string(100000 + i) + ",学生" + std::to_string(i) + "\r\n";
    file = std::fopen((teacher_folder / "roster.csv").c_str(), "wb");
    std::fwrite(roster.data(), 1, roster.size(), file);
    std::fclose(file);
    for (int i = 0; i < count; ++i) {
        // Attempts of one student lie a whole roster apart: with 10,000 records and 2,500
        // students, S100003 owns records 3, 2503, 5003 and 7503.
        const auto student = "S" + std::to_string(100000 + i % students);
        ordered_json record;
        record["teacher"] = "bench";
        record["activity_id"] = task;
        record["task_name"] = task;
        record["student_id"] = student;
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2025-03-18T%02d:%02d:%02d.%06d", 8 + i / 3600 % 10, i / 60 % 60,
                      i % 60, i);
        record["_server_timestamp"] = stamp;
        record["_files"] = ordered_json::array();
        record["student_name"] = "学生" + std::to_string(i % students);
        ordered_json answers;
        ordered_json points;
        ordered_json correct = ordered_json::array();
        double score = 0;
        for (int q = 1; q <= 5; ++q) {
            // The key is B throughout, so a question is right when (i + q) % 4 is 1. For i = 0
            // these are q1 and q5, a score of 20; for i = 1 it is q4 alone, a score of 10.
            const auto given = std::string(1, static_cast<char>('A' + (i + q) % 4));
            answers["q" + std::to_string(q)] = given;
            points["q" + std::to_string(q)] = given == "B" ? 10.0 : 0.0;
            correct.push_back(given == "B");
            score += given == "B" ? 10 : 0;
        }
        answers["q6"] =
            "我觉得这道题的关键在于通分，先找到分母的最小公倍数，再把分子相加。第" + std::to_string(i) + "号";
        // The free answer has no automatic result. The null keeps the list at six entries, in step
        // with the questions of the key.
        correct.push_back(nullptr);
        points["q6"] = nullptr;
        record["answers"] = answers;
        record["score"] = score;
        record["total_score"] = 50.0;
        record["full_mark"] = 100.0;
        record["correct"] = correct;
        record["points"] = points;
        // Even records carry a teacher's mark of 0 to 50 for q6, and the points, the score and the
        // marks entry must agree on it. For i = 100 the choices give 20 and the mark is 100 % 51 =
        // 49, so the score is 69.
        if (i % 2 == 0) {
            record["points"]["q6"] = static_cast<double>(i % 51);
            record["score"] = score + i % 51;
            record[std::string(tavrin::records::MARKS_KEY)] = {
                {"q6", {{"points", i % 51}, {"comment", "思路清楚"}}}};
        }
        // The record number belongs in the file name because a student has several attempts here;
        // the student number alone, as in write_task, would make later attempts overwrite earlier
        // ones.
        file = std::fopen((data_folder / ("20250318_" + std::to_string(i) + "_" + student + ".json")).c_str(),
                          "wb");
        const auto text = tavrin::records::record_file_text(record);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

// Times one export of `task` in a child process of its own.
ChildFigures export_in_child(const fs::path& root, const std::string& task, const std::string& format) {
    // The route function is called directly, without a server or socket, so the time covers
    // producing the reply and not sending it.
    return in_child([&] {
        tavrin::server::Request request;
        request.method = "GET";
        request.query = {{"teacher", "bench"}, {"activity_id", task}, {"format", format}};
        request.headers.emplace("Host", "192.168.1.5:8000");
        const auto begun = Clock::now();
        const auto reply = tavrin::results::api_export_submissions(request, root);
        ChildFigures result;
        result.seconds = seconds_since(begun);
        result.status = reply.status;
        // The reply itself stays in the child, so only its size is reported: the length of the
        // file if the reply refers to one, otherwise that of the body.
        result.bytes =
            reply.file ? static_cast<long>(reply.file->length) : static_cast<long>(reply.body.size());
        return result;
    });
}

void export_part(int records) {
    // mkdtemp writes the unique name over the six X characters, so it needs a writable string, and
    // each run gets a folder of its own.
    std::string pattern = (fs::temp_directory_path() / "tavrin-results-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(pattern.data());
    const auto root = base / tavrin::path_from_utf8(tavrin::COURSEWARE_DIR_NAME);
    const auto started = Clock::now();
    // The folder names must match the teacher and activity_id that export_in_child puts into its
    // query.
    write_task(root / "bench" / "data" / tavrin::path_from_utf8("随堂测验"), records);
    std::printf("export: %d records written in %.2f s\n", records, seconds_since(started));

    // An idle child shows what a fork of this process weighs before any export work; the peaks
    // below are also printed with this amount taken off.
    const auto idle = in_child([] { return ChildFigures{}; });
    std::printf("  idle child (anchor): peak %.1f MiB\n", idle.peak_kib / 1024.0);
    // Seconds of the plain export by format, kept for the gradebook ratios further down.
    std::map<std::string, double> anchor;
    for (const std::string format : {"xlsx", "csv"}) {
        const auto figures = export_in_child(root, "随堂测验", format);
        anchor[format] = figures.seconds;
        std::printf("  %-4s: status %d, %.1f KiB, %.3f s, peak %.1f MiB (%.1f MiB above the idle child)\n",
                    format.c_str(), figures.status, figures.bytes / 1024.0, figures.seconds,
                    figures.peak_kib / 1024.0, (figures.peak_kib - idle.peak_kib) / 1024.0);
    }

    // This also writes roster.csv into the teacher's folder, so it has to follow the plain
    // exports, which ran without a roster.
    write_scored_task(root / "bench", "测验", records);
    std::printf("gradebook: %d scored records of %d roster students, exported as the gradebook\n", records,
                std::max(1, records / 4));
    // If the plain export returned no time, its anchor is 0 and the ratio is printed as 0.00
    // instead of dividing by zero.
    for (const std::string format : {"xlsx", "csv"}) {
        const auto figures = export_in_child(root, "测验", format);
        std::printf(
            "  %-4s: status %d, %.1f KiB, %.3f s (%.2f x the plain export above), peak %.1f MiB (%.1f MiB "
            "above the idle child)\n",
            format.c_str(), figures.status, figures.bytes / 1024.0, figures.seconds,
            anchor[format] > 0 ? figures.seconds / anchor[format] : 0.0, figures.peak_kib / 1024.0,
            (figures.peak_kib - idle.peak_kib) / 1024.0);
    }
    fs::remove_all(base);
}

// Opens a connection to the local server, or returns -1. The caller owns the descriptor and closes
// it.
int connect_to(unsigned short port) {
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(handle);
        return -1;
    }
    // Without this option small requests could be held back by Nagle's algorithm, and that delay
    // would count as server time.
    int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return handle;
}

// A write may take only part of the bytes: if 60 of 100 are accepted, the next round goes on at
// offset 60. False means that the connection failed before the end.
bool send_all(int handle, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto count = ::write(handle, bytes.data() + sent, bytes.size() - sent);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// One submitting client on a keep-alive connection: 201 replies counted until the deadline.
long submit_until(unsigned short port, const std::string& task, int client, Clock::time_point deadline) {
    const int handle = connect_to(port);
    if (handle < 0) return 0;
    long created = 0;
    std::string buffer;
    // The deadline is checked between requests only, so a request already sent is still waited for
    // and counted.
    for (int i = 0; Clock::now() < deadline; ++i) {
        // Client and counter together give each submission a student number of its own, such as
        // c3_17.
        const auto body = R"({"teacher": "bench", "activity_id": ")" + task + R"(", "student_id": "c)" +
                          std::to_string(client) + "_" + std::to_string(i) + R"(", "q1": "A", "score": 90})";
        const auto request =
            "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!send_all(handle, request)) break;
        // The reply: headers and a short JSON body with Content-Length.
        while (true) {
            const auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto field = buffer.find("Content-Length: ");
                // The 16 characters of the header name are skipped, and stoul stops at the line
                // end. A missing header is found at npos, which is not below `end`, so the length
                // counts as 0.
                const auto length = field < end ? std::stoul(buffer.substr(field + 16)) : 0;
                // The reply is complete once head, blank line and body are there: with `end` at
                // 120 and a length of 45, that takes 120 + 4 + 45 = 169 bytes. Until then the loop
                // reads on.
                if (buffer.size() >= end + 4 + length) {
                    // "HTTP/1.1 " is nine characters long, so the status code begins at index 9.
                    if (buffer.compare(9, 3, "201") == 0) ++created;
                    // Only this reply is removed; bytes after it stay in the buffer for the next
                    // round.
                    buffer.erase(0, end + 4 + length);
                    break;
                }
            }
            char chunk[8192];
            const auto count = ::read(handle, chunk, sizeof chunk);
            if (count <= 0) {
                ::close(handle);
                // A connection that ends early still returns the replies counted so far.
                return created;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }
    ::close(handle);
    return created;
}

struct LoadFigures {
    long created = 0;
    double rate = 0;
};

// Each run stores into a task of its own, so that both start from an empty folder.
LoadFigures load(unsigned short port, const std::string& task, int clients, int seconds) {
    std::vector<std::thread> threads;
    std::atomic<long> created{0};
    const auto started = Clock::now();
    // All clients share one deadline, fixed before the first thread starts.
    const auto deadline = started + std::chrono::seconds(seconds);
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] { created += submit_until(port, task, c, deadline); });
    for (auto& thread : threads) thread.join();
    // Measured after the last client has finished, because `created` includes replies that came
    // after the deadline; dividing by the nominal seconds would raise the rate.
    const auto elapsed = seconds_since(started);
    return {created.load(), created.load() / elapsed};
}

void events_part(int clients, int seconds, int stream_count) {
    std::string pattern = (fs::temp_directory_path() / "tavrin-results-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(pattern.data());
    tavrin::server::RouteContext context;
    context.paths.base_dir = base;
    context.paths.resource_dir = base;
    context.web_dir = base / "web";
    context.templates_dir = base / tavrin::path_from_utf8(tavrin::COURSEWARE_DIR_NAME);
    // The benchmark keeps its own hold on this object, set before the routes are registered, so
    // that it can later ask how many streams are open.
    context.submission_events = std::make_shared<tavrin::server::SubmissionEvents>();
    fs::create_directories(context.web_dir);
    fs::create_directories(context.templates_dir / "bench");
    auto router = std::make_shared<tavrin::server::Router>();
    tavrin::server::register_courseware_routes(*router, context);
    tavrin::server::WebServer server;
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    // Port 0 lets the system choose a free one, so the real number is asked for after the start.
    options.http_port = 0;
    options.start_https = false;
    server.start(router, options);
    const auto port = server.http_port();

    const auto anchor = load(port, "练习", clients, seconds);
    std::printf("events: %d clients, %d s without streams (anchor): %ld stored, %.1f submissions/s\n",
                clients, seconds, anchor.created, anchor.rate);

    // The streams, read by one thread that counts the "added" events and the files they name.
    std::vector<int> streams;
    // If a connection cannot be opened, the run goes on with the streams it has; later checks use
    // the size of this list, and the count wanted is printed beside the count open.
    for (int i = 0; i < stream_count; ++i) {
        const int handle = connect_to(port);
        if (handle < 0) break;
        // The activity_id is the percent-encoded form of the task name passed to load() below. The
        // two must stay the same, or the streams would listen to another task.
        send_all(handle,
                 "GET /api/submissions/events?teacher=bench&activity_id=%E9%9A%8F%E5%A0%82%E6%B5%8B%E9%AA%8C "
                 "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        streams.push_back(handle);
    }
    // Counters, buffers and poll entries share one index per stream, so their order must not
    // change.
    std::vector<long> files_heard(streams.size(), 0);
    std::vector<std::string> buffers(streams.size());
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<pollfd> polled;
        for (const int handle : streams) polled.push_back({handle, POLLIN, 0});
        char chunk[65536];
        while (reading) {
            // The 100 ms limit lets the thread notice the end of `reading` even when no stream has
            // news.
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
                const auto count = ::read(polled[i].fd, chunk, sizeof chunk);
                if (count <= 0) {
                    // poll skips entries with a negative descriptor. Removing the entry instead
                    // would shift the indexes; the descriptor itself is still closed through
                    // `streams`.
                    polled[i].fd = -1;
                    continue;
                }
                auto& buffer = buffers[i];
                buffer.append(chunk, static_cast<std::size_t>(count));
                // A read can end in the middle of an event. Events end with an empty line, so the
                // complete ones are handled here and the rest waits in the buffer for the next
                // read.
                std::size_t start = 0;
                while (true) {
                    const auto end = buffer.find("\n\n", start);
                    if (end == std::string::npos) break;
                    // This view points into the buffer and is valid only until the erase below.
                    const auto event = std::string_view(buffer).substr(start, end - start);
                    // File names are counted rather than events, since one event can name several
                    // records; this makes the sum comparable with the number stored.
                    if (event.find("\"added\"") != std::string_view::npos) {
                        // Every file named in the event: one ".json" each.
                        for (auto at = event.find(".json"); at != std::string_view::npos;
                             at = event.find(".json", at + 5))
                            ++files_heard[i];
                    }
                    start = end + 2;
                }
                // Handled events are dropped in one go, after the search, so that `start` stays
                // valid throughout it.
                buffer.erase(0, start);
            }
        }
    });
    const auto opened_deadline = Clock::now() + std::chrono::seconds(10);
    // The load must not begin before the server has registered the streams, or early records could
    // miss some of them. After 10 s the run goes on with those that are open.
    while (context.submission_events->stream_count() < streams.size() && Clock::now() < opened_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("  streams open: %zu of %d\n", context.submission_events->stream_count(), stream_count);

    const auto with_streams = load(port, "随堂测验", clients, seconds);
    std::printf("  with streams: %ld stored, %.1f submissions/s, ratio %.3f (goal >= 0.9)\n",
                with_streams.created, with_streams.rate,
                anchor.rate > 0 ? with_streams.rate / anchor.rate : 0.0);
    // The clients finish once their replies are in, while events may still be on their way, so the
    // streams get up to 10 s to catch up.
    const auto settle_started = Clock::now();
    const auto all_heard = [&] {
        return std::all_of(files_heard.begin(), files_heard.end(),
                           [&](long n) { return n >= with_streams.created; });
    };
    while (!all_heard() && seconds_since(settle_started) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The reader has to end before the descriptors it polls are closed below.
    reading = false;
    reader.join();
    // With no streams min_element would return the end of the list, which must not be
    // dereferenced, so 0 is used.
    const auto fewest = files_heard.empty() ? 0 : *std::min_element(files_heard.begin(), files_heard.end());
    std::printf(
        "  every event delivered: %s (fewest files heard by a stream: %ld of %ld, %.2f s after the load)\n",
        all_heard() ? "yes" : "NO", fewest, with_streams.created, seconds_since(settle_started));
    for (const int handle : streams) ::close(handle);
    server.stop();
    fs::remove_all(base);
}


// One round of the board figures on `task`: every student submits once at the same moment.
struct BoardFigures {
    std::vector<double> latencies;  // seconds, one per record the stream named
    double list_seconds = 0;
};

// Picks a measured value by rounding to the nearest rank. For 30 values a share of 0.5 gives index
// 15, 0.9 gives 26 (26.1 rounded) and 1.0 gives 29, the maximum. An empty list gives 0.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Reads one HTTP reply with Content-Length from a connection; its head (status line and
// headers) and body, or nothing.
std::optional<std::pair<std::string, std::string>> read_whole_reply(int handle) {
    // The buffer lasts for one call, so this suits connections with a single request under way:
    // bytes beyond the reply would be lost with it.
    std::string buffer;
    char chunk[16384];
    while (true) {
        const auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto field = buffer.find("Content-Length: ");
            // Without a Content-Length in the head the body counts as empty and the reply ends at
            // the blank line.
            const auto length = field < end ? std::stoul(buffer.substr(field + 16)) : 0;
            if (buffer.size() >= end + 4 + length)
                return std::pair{buffer.substr(0, end), buffer.substr(end + 4, length)};
        }
        const auto count = ::read(handle, chunk, sizeof chunk);
        // The connection ended or failed before the reply was complete.
        if (count <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> read_reply(int handle) {
    auto reply = read_whole_reply(handle);
    if (!reply) return std::nullopt;
    return std::move(reply->second);
}

// A student's phone picks its name from the roster: the cookie ("tavrin_device=…") the server
// binds to that student, or empty when the join failed.
std::string join_from_roster(unsigned short port, const std::string& student) {
    const int handle = connect_to(port);
    const auto body = R"({"teacher": "bench", "student_id": ")" + student + R"("})";
    send_all(handle, "POST /api/student/join HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto reply = read_whole_reply(handle);
    ::close(handle);
    if (!reply || reply->first.find(" 200 ") == std::string::npos) return "";
    const auto field = reply->first.find("Set-Cookie: ");
    if (field == std::string::npos) return "";
    // Skips the 12 characters of "Set-Cookie: " and stops at the first semicolon, so the
    // attributes are left out and the result can be sent back as it is in a Cookie header.
    const auto start = field + 12;
    return reply->first.substr(start, reply->first.find(';', start) - start);
}

// `cookies`, when given, holds each student's device cookie.
BoardFigures board_round(unsigned short port, const std::string& task, int students,
                         const std::vector<std::string>& cookies = {}) {
    // The stream is opened and confirmed before any student submits, so that no record is stored
    // before the board listens.
    const int stream = connect_to(port);
    send_all(stream, "GET /api/submissions/events?teacher=bench&activity_id=" + task +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Guards `heard`, which the reader fills while this thread looks up names in it.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> heard;  // file name -> when the stream named it
    std::atomic<bool> ready{false};
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::string buffer;
        char chunk[65536];
        pollfd polled{stream, POLLIN, 0};
        while (reading) {
            if (::poll(&polled, 1, 50) <= 0) continue;
            const auto count = ::read(stream, chunk, sizeof chunk);
            if (count <= 0) break;
            // The time is taken before the text is searched, so parsing does not add to the
            // latencies. Events that arrive in one read share this moment.
            const auto now = Clock::now();
            buffer.append(chunk, static_cast<std::size_t>(count));
            std::size_t start = 0;
            while (true) {
                const auto end = buffer.find("\n\n", start);
                if (end == std::string::npos) break;
                const auto event = buffer.substr(start, end - start);
                // The stream's own "ready" event releases the wait below.
                if (event.find("\"ready\"") != std::string::npos) ready = true;
                for (auto at = event.find(".json"); at != std::string::npos; at = event.find(".json", at + 5)) {
                    // The name runs from the quote before ".json" to the end of that suffix. In
                    // "x1.json" with its quote at 0, `at` is 3 and the length is 3 + 5 - 0 - 1 =
                    // 7.
                    const auto open = event.rfind('"', at);
                    const std::lock_guard lock(mutex);
                    // emplace keeps the first time a file was named; a later mention does not
                    // change it.
                    heard.emplace(event.substr(open + 1, at + 5 - open - 1), now);
                }
                start = end + 2;
            }
            buffer.erase(0, start);
        }
    });
    const auto ready_deadline = Clock::now() + std::chrono::seconds(10);
    while (!ready && Clock::now() < ready_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Every student connects first, then all send at once, as a class does at the teacher's word.
    std::vector<int> handles;
    for (int s = 0; s < students; ++s) handles.push_back(connect_to(port));
    // Sized beforehand so that each thread writes to its own index; this thread reads the slots
    // after the join.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(students));
    std::vector<std::string> names(static_cast<std::size_t>(students));
    // A starting gate: each thread prepares its request, counts itself off and spins until the
    // number reaches 0, so building the requests stays outside the measured time.
    std::atomic<int> waiting{students};
    std::vector<std::thread> threads;
    for (int s = 0; s < students; ++s) {
        threads.emplace_back([&, s] {
            // The numbers S100, S101 and so on are those of the roster in board_part. The page
            // claims a score of 80, but against the key there q4 is wrong (C instead of A), so
            // three of the four keyed questions match.
            const auto body = R"({"teacher": "bench", "activity_id": ")" + task + R"(", "student_id": "S)" +
                              std::to_string(100 + s) +
                              R"(", "answers": {"q1": "B", "q2": "A,C", "q3": "正确", "q4": "C", "q5": "分母不变"},)"
                              R"( "score": 80, "total_score": 80})";
            // Cookies are matched by position: entry s belongs to student S(100 + s). Without a
            // list the request has no Cookie line.
            const auto cookie = static_cast<std::size_t>(s) < cookies.size()
                                    ? "Cookie: " + cookies[static_cast<std::size_t>(s)] + "\r\n"
                                    : std::string();
            const auto request = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
            --waiting;
            while (waiting > 0) std::this_thread::yield();
            // The clock starts just before the request is written, on a connection already open,
            // so connecting is not part of the latency.
            sent[static_cast<std::size_t>(s)] = Clock::now();
            send_all(handles[static_cast<std::size_t>(s)], request);
            const auto reply = read_reply(handles[static_cast<std::size_t>(s)]);
            if (!reply) return;
            // The stored file name in the reply links this student to the event that names the
            // same file. The pattern has 12 characters, hence the offset below.
            const auto field = reply->find("\"filename\":\"");
            if (field == std::string::npos) return;
            const auto start = field + 12;
            names[static_cast<std::size_t>(s)] = reply->substr(start, reply->find('"', start) - start);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const int handle : handles) ::close(handle);
    // A student whose submission failed keeps an empty name, which `heard` never contains, so the
    // wait then lasts the full 10 s.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    const auto all_heard = [&] {
        const std::lock_guard lock(mutex);
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return heard.contains(name); });
    };
    while (!all_heard() && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Once the reader has joined, `heard` no longer changes and is read below without the lock.
    reading = false;
    reader.join();
    ::close(stream);

    BoardFigures figures;
    // Position s links a file name to its sending time. Records the stream did not name are left
    // out, so there may be fewer latencies than students.
    for (std::size_t s = 0; s < names.size(); ++s) {
        const auto found = heard.find(names[s]);
        if (found == heard.end()) continue;
        figures.latencies.push_back(std::chrono::duration<double>(found->second - sent[s]).count());
    }
    // The board then reloads the list of the task, as results.html does after an event.
    const int list = connect_to(port);
    // Connecting is left out of the time; the figure runs from the request until the whole list
    // has arrived.
    const auto list_started = Clock::now();
    send_all(list, "GET /api/submissions?teacher=bench&activity_id=" + task +
                       "&limit=5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    read_reply(list);
    figures.list_seconds = seconds_since(list_started);
    ::close(list);
    return figures;
}

void board_part(int students) {
    std::string pattern = (fs::temp_directory_path() / "tavrin-results-bench-XXXXXX").string();
    const fs::path base = ::mkdtemp(pattern.data());
    tavrin::server::RouteContext context;
    context.paths.base_dir = base;
    context.paths.resource_dir = base;
    context.web_dir = base / "web";
    context.templates_dir = base / tavrin::path_from_utf8(tavrin::COURSEWARE_DIR_NAME);
    context.submission_events = std::make_shared<tavrin::server::SubmissionEvents>();
    // Set before the routes are registered, for the last round, where students join from the
    // roster; the events part does without it.
    context.student_devices = std::make_shared<tavrin::records::StudentDevices>();
    fs::create_directories(context.web_dir);
    // Folders are made for the two tasks that get an answer key. The first round's quiz_page gets
    // none, which leaves it with the score its page sends.
    fs::create_directories(context.templates_dir / "bench" / "quiz_server");
    fs::create_directories(context.templates_dir / "bench" / "quiz_roster");
    // The class's roster: the students S100, S101, … of the rounds.
    std::string roster = "\xEF\xBB\xBF学号,姓名\r\n";
    for (int s = 0; s < students; ++s)
        roster += "S" + std::to_string(100 + s) + ",学生" + std::to_string(s + 1) + "\r\n";
    std::FILE* key = std::fopen((context.templates_dir / "bench" / "quiz_server" / "answer_key.json").c_str(), "w");
    std::fputs(R"({"questions": [{"id": "q1", "type": "single", "answer": "B", "points": 20},
        {"id": "q2", "type": "multiple", "answer": "A,C", "points": 20},
        {"id": "q3", "type": "judge", "answer": "正确", "points": 20},
        {"id": "q4", "type": "single", "answer": "A", "points": 20},
        {"id": "q5", "type": "text", "points": 20}]})",
               key);
    std::fclose(key);
    // Both tasks use the same key, so the last two rounds differ in how the students identify
    // themselves and not in the scoring.
    fs::copy_file(context.templates_dir / "bench" / "quiz_server" / "answer_key.json",
                  context.templates_dir / "bench" / "quiz_roster" / "answer_key.json");
    auto router = std::make_shared<tavrin::server::Router>();
    tavrin::server::register_courseware_routes(*router, context);
    tavrin::server::WebServer server;
    tavrin::server::WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    server.start(router, options);
    const auto port = server.http_port();
    // Prints how many records were heard beside the number of students, so figures drawn from an
    // incomplete round can be recognised.
    const auto report = [&](const char* what, const BoardFigures& figures) {
        std::printf("  %s: %zu of %d records named by the stream; submit->board median %.3f s, p90 %.3f s, "
                    "max %.3f s; list reload %.3f s\n",
                    what, figures.latencies.size(), students, percentile(figures.latencies, 0.5),
                    percentile(figures.latencies, 0.9), percentile(figures.latencies, 1.0), figures.list_seconds);
    };
    std::printf("board: %d students submitting at once\n", students);
    // Each round has a task of its own, so no round lists or stores into the records of another.
    const auto anchor = board_round(port, "quiz_page", students);
    report("scored by the page (anchor)", anchor);
    const auto scored = board_round(port, "quiz_server", students);
    report("scored by the server", scored);
    // The roster is written only now: the rounds before take typed numbers, as without one.
    std::FILE* roster_file = std::fopen((context.templates_dir / "bench" / "roster.csv").c_str(), "w");
    std::fputs(roster.c_str(), roster_file);
    std::fclose(roster_file);
    std::vector<std::string> cookies;
    // A failed join leaves an empty entry in its place, which keeps the positions in step with the
    // students and is left out of the count below.
    for (int s = 0; s < students; ++s) cookies.push_back(join_from_roster(port, "S" + std::to_string(100 + s)));
    const auto joined = std::count_if(cookies.begin(), cookies.end(), [](const std::string& c) { return !c.empty(); });
    std::printf("  %ld of %d phones picked their names from the roster\n", static_cast<long>(joined), students);
    const auto signed_in = board_round(port, "quiz_roster", students, cookies);
    report("scored by the server, students signed in from the roster", signed_in);
    // Without a single latency the anchor median is 0, and the ratios are skipped rather than
    // divided by it.
    const auto anchor_median = percentile(anchor.latencies, 0.5);
    if (anchor_median > 0) {
        std::printf("  median ratio server/page %.2f, signed-in/page %.2f\n",
                    percentile(scored.latencies, 0.5) / anchor_median,
                    percentile(signed_in.latencies, 0.5) / anchor_median);
    }
    // The server stops before the folder it stores into is deleted.
    server.stop();
    fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
    const auto part = option(argc, argv, "--part", "all");
    // atoi turns text that is not a number into 0 instead of reporting it.
    const int records = std::atoi(option(argc, argv, "--records", "10000").c_str());
    const int seconds = std::atoi(option(argc, argv, "--seconds", "10").c_str());
    const int clients = std::atoi(option(argc, argv, "--clients", "64").c_str());
    const int streams = std::atoi(option(argc, argv, "--streams", "200").c_str());
    std::printf("machine: %u hardware threads; figures depend on the load of other work\n",
                std::thread::hardware_concurrency());
    // The export part runs first because its children are forks and their peaks start from the
    // memory of this process, which the servers and threads of the other parts would change. An
    // unknown part name runs nothing and still returns 0.
    if (part == "export" || part == "all") export_part(records);
    if (part == "events" || part == "all") events_part(clients, seconds, streams);
    if (part == "board" || part == "all") board_part(std::stoi(option(argc, argv, "--students", "30")));
    return 0;
}

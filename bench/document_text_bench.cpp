// Document text extraction figures:
// - a 200-page PDF: our extraction time against poppler's own pdftotext on the same file
//   (goal: at most 1.3 times pdftotext);
// - an .xlsx of 100,000 rows by 20 columns (ten of them unique shared strings): time and peak
//   memory of extracting its first 2000 rows (goal: under 0.2 s and 64 MiB). The extraction
//   runs in a fresh child process so that its peak resident memory is its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/ai/document_samples.h"
#include "ai/document_text.h"

namespace {

namespace documents = tavrin::testing::documents;
using Clock = std::chrono::steady_clock;

// With an odd count the median is one real measurement: of five sorted values, the one at index 2.
constexpr int RUNS = 5;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this process: unlike wall time, it does not grow when other work shares the
// machine, so both kinds of figures are printed.
double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Takes its values by copy, so sorting leaves the caller's list as measured. It needs at least one
// value; an even count would give the upper of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::filesystem::path write_pdf(const std::filesystem::path& folder) {
    std::vector<std::string> pages;
    for (int page = 1; page <= 200; ++page) {
        std::string text;
        for (int line = 1; line <= 40; ++line) {
            text += "第" + std::to_string(page) + "页第" + std::to_string(line) +
                    "行：课堂练习与讨论要点 Lesson notes line " + std::to_string(line) +
                    " with some ordinary English words\n";
        }
        pages.push_back(text);
    }
    const auto path = folder / "bench-200-pages.pdf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out for reading.
    std::ofstream(path, std::ios::binary) << documents::pdf(pages);
    return path;
}

std::filesystem::path write_xlsx(const std::filesystem::path& folder) {
    constexpr int ROWS = 100'000;
    constexpr int COLUMNS = 20;
    std::string rows;
    std::vector<std::string> strings;
    // One million strings; the cast keeps the product in size_t, and reserving avoids moving the
    // strings as the list grows.
    strings.reserve(static_cast<std::size_t>(ROWS) * 10);
    for (int row = 1; row <= ROWS; ++row) {
        const std::string number = std::to_string(row);
        rows += "<row r=\"" + number + "\">";
        for (int column = 0; column < COLUMNS; ++column) {
            // Columns 0 to 19 become the letters A to T, so row 3, column 4 is cell E3. A single
            // letter would not do beyond 26 columns.
            const std::string reference = std::string(1, static_cast<char>('A' + column)) + number;
            // The first ten columns hold plain numbers: row 3, column 4 gives 3 * 10 + 4 and 4 +
            // 1, written as 34.5.
            if (column < 10) {
                rows += "<c r=\"" + reference + "\"><v>" + std::to_string(row * 10 + column) + "." +
                        std::to_string(column + 1) + "</v></c>";
            } else {
                // The cell refers to its string by index, so the size must be read before the push
                // below: K1 gets 0, L1 gets 1, and K2 gets 10.
                rows +=
                    "<c r=\"" + reference + "\" t=\"s\"><v>" + std::to_string(strings.size()) + "</v></c>";
                strings.push_back("学生" + number + "-" + std::to_string(column));
            }
        }
        rows += "</row>";
    }
    const auto path = folder / "bench-100000-rows.xlsx";
    documents::write_zip(path, documents::xlsx({rows}, strings));
    return path;
}

// Zeros stand for a run that gave no figures. The peak is filled in for extraction runs alone;
// run_pdftotext leaves it at 0.
struct ChildRun {
    double seconds = 0;
    double cpu = 0;
    long peak_kib = 0;
};

// Runs this program again to extract one file, and reads back its time and peak memory.
// The child reports its own peak resident memory (VmHWM belongs to the program image that exec
// started, so nothing of this process is counted).
ChildRun run_extraction_child(const std::filesystem::path& file) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The argument array needs writable char pointers, so the words live in local strings that
    // outlast the spawn call.
    std::string flag = "--extract";
    std::string path = file.string();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, so the line it prints in --extract
    // mode arrives here.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    char* arguments[] = {self.data(), flag.data(), path.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), &actions, nullptr, arguments, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading: otherwise a child that exits without
    // printing would never cause an end of file, and the read would block.
    close(pipe_ends[1]);
    char buffer[128] = {};
    // The line is far shorter than the buffer, and the byte held back keeps a terminating zero for
    // sscanf.
    const auto got = read(pipe_ends[0], buffer, sizeof buffer - 1);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ChildRun run;
    if (got > 0) std::sscanf(buffer, "%lf %lf %ld", &run.seconds, &run.cpu, &run.peak_kib);
    return run;
}

// Wall and CPU time (user and system) of one pdftotext run.
ChildRun run_pdftotext(const std::filesystem::path& file, const std::filesystem::path& output) {
    std::string program = "pdftotext";
    std::string input = file.string();
    std::string target = output.string();
    char* arguments[] = {program.data(), input.data(), target.data(), nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, arguments, environ) != 0) return {};
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up the earlier
    // runs too.
    wait4(child, &status, 0, &usage);
    ChildRun run;
    run.seconds = seconds_since(start);
    // User and system microseconds may together pass one second: 700,000 and 600,000 simply add
    // 1.3 s.
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode must come before the rest of main, which would write the samples and spawn
    // children again.
    if (argc == 3 && std::string(argv[1]) == "--extract") {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        const std::string text = tavrin::ai::extract_document_text(argv[2]);
        const double seconds = seconds_since(start);
        const double cpu = cpu_seconds() - cpu_start;
        std::ifstream status("/proc/self/status");
        std::string line;
        long peak_kib = 0;
        while (std::getline(status, line)) {
            // The number follows the six characters of the label; atol skips the blanks before it
            // and stops at the unit.
            if (line.starts_with("VmHWM:")) peak_kib = std::atol(line.c_str() + 6);
        }
        // The order of these three fields must match the sscanf in run_extraction_child.
        std::printf("%.6f %.6f %ld\n", seconds, cpu, peak_kib);
        return text.empty() ? 1 : 0;
    }

    // The process id keeps the folders of simultaneous runs apart.
    const auto folder =
        std::filesystem::temp_directory_path() / ("tavrin-document-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    const auto pdf = write_pdf(folder);
    std::vector<double> ours;
    std::vector<double> ours_cpu;
    std::vector<double> theirs;
    std::vector<double> theirs_cpu;
    std::size_t characters = 0;
    // The two programs take turns within each round, so a change in machine load touches both. The
    // pdftotext figure includes starting its process and writing its output file.
    for (int run = 0; run < RUNS; ++run) {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        characters = tavrin::ai::extract_document_text(pdf).size();
        ours_cpu.push_back(cpu_seconds() - cpu_start);
        ours.push_back(seconds_since(start));
        const ChildRun pdftotext = run_pdftotext(pdf, folder / "pdftotext.txt");
        theirs.push_back(pdftotext.seconds);
        theirs_cpu.push_back(pdftotext.cpu);
    }
    std::printf("pdf, 200 pages (%zu bytes of text), medians of %d runs:\n", characters, RUNS);
    std::printf("  wall: extract %.3f s, pdftotext %.3f s, ratio %.2f (goal <= 1.30)\n", median(ours),
                median(theirs), median(ours) / median(theirs));
    std::printf("  cpu:  extract %.3f s, pdftotext %.3f s, ratio %.2f\n", median(ours_cpu),
                median(theirs_cpu), median(ours_cpu) / median(theirs_cpu));

    const auto xlsx = write_xlsx(folder);
    std::printf("xlsx, 100000 rows x 20 columns, %.1f MiB on disk, first 2000 rows, medians of %d runs:\n",
                static_cast<double>(std::filesystem::file_size(xlsx)) / (1024 * 1024), RUNS);
    std::vector<double> times;
    std::vector<double> cpu_times;
    long peak_kib = 0;
    for (int run = 0; run < RUNS; ++run) {
        const ChildRun child = run_extraction_child(xlsx);
        times.push_back(child.seconds);
        cpu_times.push_back(child.cpu);
        // The peak kept is the largest of the runs, not their median.
        peak_kib = std::max(peak_kib, child.peak_kib);
    }
    std::printf(
        "  extract: wall %.3f s, cpu %.3f s (goal < 0.2 s); peak memory of the process %.1f MiB "
        "(goal < 64 MiB)\n",
        median(times), median(cpu_times), static_cast<double>(peak_kib) / 1024);

    std::filesystem::remove_all(folder);
    return 0;
}

// A web server on 127.0.0.1 with the data platform's and the class results routes over a
// temporary BASE_DIR, and helpers that write records as the submit route stores them.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/deviv_api_client.h"
#include "app/paths.h"
#include "results/routes.h"
#include "server/courseware_routes.h"
#include "server/submission_events.h"
#include "server/submissions.h"
#include "server/web_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::testing {

class ResultsServer {
  public:
    // `ai_client`: the client the AI reading calls the text service with (none: one that reads
    // the settings in force).
    explicit ResultsServer(std::shared_ptr<server::SubmissionEvents> events = nullptr,
                           std::shared_ptr<ai::DevivAPIClient> ai_client = nullptr) {
        // Exports are written to the system's temporary folder: here, one of this test's own.
        if (const char* before = std::getenv("TMPDIR")) previous_tmpdir_ = before;
        ::setenv("TMPDIR", temporary_.path().c_str(), 1);
        context_.paths.base_dir = base_.path();
        context_.paths.resource_dir = base_.path();
        context_.web_dir = base_.path() / "web";
        context_.templates_dir = base_.path() / path_from_utf8(COURSEWARE_DIR_NAME);
        context_.submission_events =
            events ? std::move(events) : std::make_shared<server::SubmissionEvents>();
        context_.ai_client = std::move(ai_client);
        std::filesystem::create_directories(context_.web_dir);
        std::filesystem::create_directories(context_.templates_dir);
        router_ = std::make_shared<server::Router>();
        server::register_courseware_routes(*router_, context_);
        results::register_routes(*router_, context_);
        server::WebServerOptions options;
        options.bind_address = "127.0.0.1";
        options.http_port = 0;
        options.start_https = false;
        server_.start(router_, options);
    }
    ~ResultsServer() {
        server_.stop();
        if (previous_tmpdir_) {
            ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    const std::filesystem::path& courseware() const { return context_.templates_dir; }
    const std::filesystem::path& temporary_folder() const { return temporary_.path(); }
    const server::RouteContext& context() const { return context_; }
    const server::Router& router() const { return *router_; }

    std::filesystem::path write(const std::string& relative, const std::string& content) const {
        return base_.write(std::string(COURSEWARE_DIR_NAME) + "/" + relative, content);
    }

    // Stores a record file as the submit route would, with the server's keys first.
    void write_record(const std::string& teacher, const std::string& task, const std::string& file_name,
                      const std::string& student, const std::string& stamp,
                      const nlohmann::ordered_json& answers,
                      const nlohmann::ordered_json& files = nlohmann::ordered_json::array()) const {
        nlohmann::ordered_json record;
        record["teacher"] = teacher;
        record["activity_id"] = task;
        record["task_name"] = task;
        record["student_id"] = student;
        record["_server_timestamp"] = stamp;
        record["_files"] = files;
        for (const auto& [key, value] : answers.items()) record[key] = value;
        write(teacher + "/data/" + task + "/" + file_name, records::record_file_text(record));
    }

    std::string url(const std::string& path, const std::string& query = "") const {
        return "http://127.0.0.1:" + std::to_string(server_.http_port()) + url_encode(path) +
               (query.empty() ? "" : "?" + query);
    }

  private:
    TempDir base_;
    TempDir temporary_;
    std::optional<std::string> previous_tmpdir_;
    server::RouteContext context_;
    std::shared_ptr<server::Router> router_;
    server::WebServer server_;
};

}  // namespace tavrin::testing

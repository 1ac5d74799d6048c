// What the server answers as stored must be on the disk: every write that a reply promises
// (a student's record and uploads, a page the teacher uploads, the settings) flushes the file's
// bytes and the folder's new name before the reply. Each case makes one of those flushes fail,
// as a failing disk would, and the write must then be answered as a failure.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/paths.h"
#include "assembly/classroom_server.h"
#include "support/http_client.h"
#include "support/origins.h"
#include "support/sync_probe.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::Flush;
using testing::HttpCall;
using testing::HttpReply;

// Runs a real ClassroomServer on loopback ports over a temporary folder and drives it with HTTP
// requests, as the pages do. The single test walks a table of writes, each paired with a predicate
// that picks one flush. A SyncProbe first uses that predicate to make the flush fail, then a
// second probe watches the same request succeed and the predicate is looked for among the recorded
// flushes. The paths and settings are process-wide, so the fixture sets them before it creates the
// server and resets the settings after stopping it.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DurableWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        paths_.kind = RunKind::development;
        paths_.base_dir = paths_.resource_dir = paths_.executable_dir = base_.path();
        // This has to be in place before the settings are loaded from paths_ below. The model
        // starts as "m", so even the first save, "model-1", is a change.
        base_.write("config.ini", "[TEXT]\nbase_url = http://127.0.0.1:9/v1\nmodel = m\n");
        set_app_paths(paths_);
        replace_settings(derive_settings(load_config(paths_)));
        base_.write("我的课件/teach/quiz/index.html", "<title>quiz</title>");
        // The essay's q1 is worth 10 points, which leaves room for every value mark_answer sends.
        base_.write("我的课件/teach/essay/answer_key.json",
                    R"({"questions": [{"id": "q1", "type": "text", "points": 10}]})");
        // An already stored submission whose q1 has null points, so the first mark has a record to
        // change.
        base_.write(
            "我的课件/teach/data/essay/marked.json",
            R"({"teacher": "teach", "activity_id": "essay", "task_name": "essay", "student_id": "s1",)"
            R"( "_files": [], "answers": {"q1": "…"}, "points": {"q1": null}, "score": 0})");
        // The staged files lie outside the courseware folder, so visible_files never counts them
        // as stored uploads.
        upload_ = base_.write("staged/photo.png", "\x89PNG\r\n");
        page_ = base_.write("staged/page.html", "<p>new page</p>");
        server_ = std::make_unique<ClassroomServer>(paths_, nullptr);
        ServerStartOptions options;
        options.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so the two origins can be built only after
        // start has returned.
        options.http_port = 0;
        options.teacher_port = 0;
        options.start_https = false;
        server_->start(options);
        origin_ = "http://127.0.0.1:" + std::to_string(server_->http_port());
        teacher_origin_ = "http://127.0.0.1:" + std::to_string(server_->teacher_port());
    }
    void TearDown() override {
        // The server stops first, so that no request is still being served while the shared
        // settings go back to their defaults.
        server_->stop();
        replace_settings(derive_settings(std::nullopt));
    }

    HttpReply submit_record() const {
        return testing::http_post_json(origin_ + "/api/submit",
                                       R"({"teacher":"teach","activity_id":"quiz","student_id":"s1","answer":"A"})");
    }
    HttpReply submit_with_upload() const {
        // Student s2 sends a file along with the form fields, so this one request covers the
        // flushes of the upload as well as the record.
        HttpCall call;
        call.method = "POST";
        call.url = origin_ + "/api/submit";
        call.form = {{"teacher", "teach"}, {"activity_id", "quiz"}, {"student_id", "s2"}};
        call.form_files = {{"files", upload_.string(), "photo.png"}};
        return testing::http_call(call);
    }
    HttpReply upload_page() const {
        HttpCall call;
        call.method = "POST";
        call.url = teacher_origin_ + "/api/templates/upload";
        // The target folder is "teach", the same folder whose flush the "uploaded page's name"
        // case waits for.
        call.form = {{"path", "teach"}};
        call.form_files = {{"files", page_.string(), "new.html"}};
        return testing::http_call(call);
    }
    // Each mark gives other points, so that every mark is a change to write.
    HttpReply mark_answer() {
        // The points run 1, 2, ... 9, 0, 1. The test's two marking cases call this twice each and
        // so send 1, 2, 3 and 4.
        return testing::http_post_json(teacher_origin_ + "/api/submissions/mark",
                                       R"({"teacher":"teach","activity_id":"essay","filename":"marked.json",)"
                                       R"("question":"q1","points":)" +
                                           std::to_string(++marks_ % 10) + "}");
    }
    // Each save names another model, so that every save is a change to write.
    HttpReply save_settings() {
        HttpCall call;
        call.method = "POST";
        call.url = teacher_origin_ + "/api/ai/config";
        call.headers = {"Content-Type: application/json"};
        // The counter rises even when the save fails, so its value names the model of the latest
        // attempt, not the number of successful saves.
        call.body = R"({"config":{"text_model":{"model":"model-)" + std::to_string(++saves_) + R"("}}})";
        return testing::http_call(call);
    }

    std::vector<std::string> visible_files(const fs::path& folder) const {
        std::vector<std::string> names;
        // A folder that no write has created yet counts as empty; iterating over it would throw.
        if (!fs::is_directory(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            // Names with a leading dot, such as the ".marked.json" that a mark flushes, are
            // working files and do not count as stored.
            if (!name.starts_with(".")) names.push_back(name);
        }
        return names;
    }

    // Declared before server_ and therefore destroyed after it, so the folder outlives the server
    // that writes there.
    testing::TempDir base_;
    AppPaths paths_;
    fs::path upload_;
    fs::path page_;
    std::unique_ptr<ClassroomServer> server_;
    std::string origin_;
    std::string teacher_origin_;
    int saves_ = 0;
    int marks_ = 0;
};

TEST_F(DurableWrites, EveryPromisedWriteIsFlushedBeforeItsReply) {
    struct Case {
        const char* name;
        std::function<HttpReply()> write;
        int stored_status;
        std::function<bool(const Flush&)> flush;  // the flush that the write must make
    };
    const std::string data = (base_.path() / "我的课件/teach/data/quiz").string();
    const std::string uploads = (base_.path() / "我的课件/teach/uploads/quiz").string();
    const std::string teach = (base_.path() / "我的课件/teach").string();
    const std::string base = base_.path().string();
    const std::string essay = (base_.path() / "我的课件/teach/data/essay").string();
    // The rows come in pairs, bytes then name. The bytes predicates search for part of a path,
    // because the file flushed may carry a temporary name; the folder predicates compare the whole
    // path, so a flush of a parent or neighbouring folder does not match.
    const std::vector<Case> cases{
        {"the record's bytes", [&] { return submit_record(); }, 201,
         [&](const Flush& f) { return !f.folder && contains(f.path, data); }},
        {"the record's name", [&] { return submit_record(); }, 201,
         [&](const Flush& f) { return f.folder && f.path == data; }},
        {"an upload's bytes", [&] { return submit_with_upload(); }, 201,
         [&](const Flush& f) { return !f.folder && contains(f.path, "tavrin-uploads"); }},
        {"an upload's name", [&] { return submit_with_upload(); }, 201,
         [&](const Flush& f) { return f.folder && f.path == uploads; }},
        {"an uploaded page's bytes", [&] { return upload_page(); }, 200,
         [&](const Flush& f) { return !f.folder && contains(f.path, "tavrin-uploads"); }},
        {"an uploaded page's name", [&] { return upload_page(); }, 200,
         [&](const Flush& f) { return f.folder && f.path == teach; }},
        {"a teacher's mark's bytes", [&] { return mark_answer(); }, 200,
         [&](const Flush& f) { return !f.folder && contains(f.path, essay + "/.marked.json"); }},
        {"a teacher's mark's name", [&] { return mark_answer(); }, 200,
         [&](const Flush& f) { return f.folder && f.path == essay; }},
        {"the settings' bytes", [&] { return save_settings(); }, 200,
         [&](const Flush& f) { return !f.folder && contains(f.path, "config.ini"); }},
        {"the settings' name", [&] { return save_settings(); }, 200,
         [&](const Flush& f) { return f.folder && f.path == base; }},
    };
    for (const auto& write : cases) {
        SCOPED_TRACE(write.name);
        // Counted afresh for each case, since the successful writes of earlier cases leave their
        // files behind.
        const auto records_before = visible_files(data).size();
        const auto uploads_before = visible_files(uploads).size();
        {
            // The inner block ends this probe before the request is repeated, so the second
            // attempt meets a working disk.
            testing::SyncProbe failing(write.flush);
            const auto reply = write.write();
            EXPECT_GE(reply.status, 500) << "a write whose flush failed was answered as stored: " << reply.body;
        }
        // A write that could not be flushed is not left behind as if it were stored.
        EXPECT_EQ(visible_files(data).size(), records_before);
        EXPECT_EQ(visible_files(uploads).size(), uploads_before);
        {
            // Without a predicate the probe fails nothing and only records. The repeat also shows
            // that a failed flush does not keep the server from taking the same write later.
            testing::SyncProbe watching;
            const auto reply = write.write();
            EXPECT_EQ(reply.status, write.stored_status) << reply.body;
            const auto flushes = watching.flushes();
            // The status alone would not prove durability, so the flush itself must be among those
            // recorded by the time the reply came.
            EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(), write.flush)) << "no such flush";
        }
    }
    // Saves 1 and 3 fail and 2 and 4 succeed, so the settings in use must name "model-4".
    EXPECT_EQ(current_settings().text.model, "model-" + std::to_string(saves_));
}

}  // namespace
}  // namespace tavrin

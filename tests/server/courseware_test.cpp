// Courseware file serving, directory pages and the browsing APIs, over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/courseware_browsing.h"
#include "server/courseware_server.h"
#include "server/directory_page.h"
#include "server/file_sending.h"
#include "server/router.h"

namespace tavrin::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives a courseware server over loopback HTTP and checks status codes, headers and bodies
// against a folder tree built for the test. GoogleTest makes a new fixture object for each test,
// so each one gets its own server and temporary folder and may delete or rewrite files freely. The
// server is already listening when SetUp writes the tree, so the routes have to look at the disk
// while answering requests. Later tests change files between requests and rely on the same thing.
// The tests declared with plain TEST call content type, date and page functions directly and start
// no server.
class CoursewareTest : public ::testing::Test {
  protected:
    void SetUp() override { populate(server); }

    // Takes the server as an argument, not the fixture's member, so that a test can fill a second
    // server with the same tree. The expected trees, listings and messages below depend on these
    // exact names, so adding a file here means updating them too.
    static void populate(const CoursewareServer& server) {
        server.write("teach/index.html", "<h1>teach</h1>");
        server.write("teach/课堂/index.html", "<h1>课堂</h1>");
        // Mixes CRLF, a lone CR and LF on purpose. Page and download requests must return these
        // bytes unchanged, while the read API must turn all three into LF.
        server.write("teach/课堂/page.html", "line1\r\nline2\rline3\n");
        server.write("teach/课堂/notes.htm", "htm");
        // Tells the two trees apart: /api/templates/tree shows this dot file, /api/tree does not.
        // The folder listing leaves it out as well.
        server.write("teach/课堂/.hidden.html", "hidden");
        server.write("teach/课堂/readme.txt", "text");
        // Neither tree nor the folder listing shows data or uploads folders, yet their files can
        // still be requested by address.
        server.write("teach/课堂/data/rec.json", "{\"a\": 1}");
        server.write("teach/课堂/uploads/x.html", "upload");
        server.write("teach/留言反馈/课堂留言板.html", "board");
        // A folder, despite the name that looks like a JSON file. It appears in
        // /api/templates/tree and is left out of /api/tree.
        server.write("teach/old.task.json/p.html", "old");
        server.write("teach/.git/x.html", "git");
        server.write("teach/data/t/r.json", "{}");
        // Holds no files, so it proves that the trees keep an empty folder, with an empty children
        // array.
        std::filesystem::create_directories(server.courseware() / "teach/empty");
        // Fixes the sort order: "Zeta" comes before "alpha" because upper-case letters have lower
        // byte values. A case-insensitive sort would swap them and break the expected trees.
        server.write("Zeta.html", "Z");
        server.write("alpha.html", "a");
        // The name of this sibling folder starts with the full name of the courseware folder. A
        // check that only compared path strings by prefix would count it as inside the root.
        server.base().write("我的课件2/secret.html", "SECRET sibling");
        server.base().write("outside/secret.html", "SECRET outside");
        server.base().write("secret.txt", "SECRET base");
        // The link sits inside the courseware root but leads out of it. Requests through it must
        // be refused, and neither tree may show it.
        std::filesystem::create_directory_symlink(server.base().path() / "outside",
                                                  server.courseware() / "teach/link");
    }

    CoursewareServer server;
};

TEST_F(CoursewareTest, HomePageIsIndexFileOrTheDirectoryPage) {
    // The home page comes from the base folder, one level above the courseware folder.
    server.base().write("index.html", "<p>home</p>");
    auto reply = http_get(server.url("/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<p>home</p>");
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");

    // With the file gone, the same address falls back to the generated directory page without a
    // restart, so the choice is made per request.
    std::filesystem::remove(server.base().path() / "index.html");
    reply = http_get(server.url("/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("<title>我的课件</title>"));
    EXPECT_THAT(reply.body, HasSubstr("<a href=\"/\">首页</a> / <a href=\"/我的课件\">我的课件</a>"));
    EXPECT_THAT(reply.body, HasSubstr("<span class=\"path-badge\">/我的课件</span>"));
    EXPECT_THAT(reply.body, HasSubstr("<script src=\"/js/qrcode.min.js\"></script>"));
}

TEST_F(CoursewareTest, CoursewareRoutes) {
    // The courseware root has no page of its own and redirects to the home page. The test sees the
    // 302 itself, so http_get does not follow it.
    auto reply = http_get(server.url("/我的课件"));
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), "/");

    // This folder has an index.html, yet its address answers with the directory page and not with
    // that file. Each breadcrumb link carries the whole path up to its own segment.
    reply = http_get(server.url("/我的课件/teach/课堂"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("<title>我的课件/teach/课堂</title>"));
    EXPECT_THAT(reply.body, HasSubstr("<a href=\"/\">首页</a> / <a href=\"/我的课件\">我的课件</a> / "
                                      "<a href=\"/我的课件/teach\">teach</a> / "
                                      "<a href=\"/我的课件/teach/课堂\">课堂</a>"));

    reply = http_get(server.url("/我的课件/teach/课堂/page.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "line1\r\nline2\rline3\n");

    // Reserved folders are hidden in the trees but reachable by address.
    reply = http_get(server.url("/我的课件/teach/课堂/data/rec.json"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"a\": 1}");
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");

    // The message repeats the decoded path with its leading slash. The front-end catch-all words
    // the same failure without that slash.
    reply = http_get(server.url("/我的课件/teach/缺少.html"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "文件不存在: /我的课件/teach/缺少.html");
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(CoursewareTest, FrontEndCatchAll) {
    server.base().write("web/js/qrcode.min.js", "var QRCode;");
    // A real folder below web, needed to get the "no directory browsing" answer. Without it /css
    // would be reported as a file that does not exist.
    std::filesystem::create_directories(server.base().path() / "web/css");
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // An existing folder and an unknown path are both 404 but with different texts. A GET for an
    // API address that has no such route also ends up here. So does the courseware root with a
    // trailing slash, although the same address without the slash redirects.
    const std::vector<Case> cases = {
        {"/js/qrcode.min.js", 200, "var QRCode;"},
        {"/css", 404, "404 目录浏览仅限「我的课件」"},
        {"/css/", 404, "404 目录浏览仅限「我的课件」"},
        {"/js/missing.js", 404, "文件不存在: js/missing.js"},
        {"/api/submissions/delete", 404, "文件不存在: api/submissions/delete"},
        {"/我的课件/", 404, "文件不存在: 我的课件/"},
    };
    for (const auto& c : cases) {
        const auto reply = http_get(server.url(c.path));
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
}

TEST_F(CoursewareTest, TraversalAttemptsAreRefused) {
    // The leading escapes spell the courseware folder name. The rest tries dot segments, plain and
    // encoded, encoded slashes and backslashes, a NUL byte, the outward link and the sibling
    // folder. The entries with %2Fetc matter because appending an absolute path to a
    // std::filesystem::path replaces the base instead of extending it.
    const std::vector<std::string> targets = {
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/../secret.txt",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/%2e%2e/secret.txt",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/..%2f..%2fsecret.txt",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/..%5csecret.txt",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/missing/../../secret.txt",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/missing/../teach/link/secret.html",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach/link/secret.html",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/../%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B62/secret.html",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/teach%00/index.html",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6/%2Fetc%2Fpasswd",
        "/%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B6//etc/passwd",
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/..%5csecret.txt",
        "/%2Fetc%2Fpasswd",
    };
    // Both ways of looking paths up refuse the same paths.
    CoursewareServer portable(ResolutionMethod::portable);
    // The second server has its own temporary folder. Left empty, it would answer 404 simply
    // because nothing is there, and the refusals would prove nothing.
    populate(portable);
    for (const auto* serving : {&server, &portable}) {
        for (const auto& target : targets) {
            const auto [status, body] = serving->raw_get(target);
            // Either code counts as a refusal. A connection that fails makes raw_get return status
            // 0, so a server that has died cannot pass this check.
            EXPECT_TRUE(status == 404 || status == 400) << target << " " << status;
            // The files planted outside the root contain SECRET, and a Unix password file contains
            // "root:", so leaked content shows up whatever the status says.
            EXPECT_THAT(body, Not(HasSubstr("SECRET"))) << target;
            EXPECT_THAT(body, Not(HasSubstr("root:"))) << target;
        }
        // The server keeps serving.
        EXPECT_EQ(http_get(serving->url("/我的课件/teach/index.html")).status, 200);
    }
}

// Links inside the published folder are followed; the file's own place decides how it is sent.
TEST_F(CoursewareTest, LinksInsideTheFolderAreFollowed) {
    // The relative target is resolved from the folder that holds the link, here the courseware
    // root. The link below uses an absolute target, so both kinds are covered.
    std::filesystem::create_directory_symlink("teach/课堂", server.courseware() / "shortcut");
    std::filesystem::create_symlink(server.courseware() / "teach/课堂/uploads/x.html",
                                    server.courseware() / "teach/upload_link.html");
    auto reply = http_get(server.url("/我的课件/shortcut/page.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "line1\r\nline2\rline3\n");
    reply = http_get(server.url("/我的课件/shortcut"));
    EXPECT_EQ(reply.status, 200);
    // The title shows the path that was asked for, not the folder the link leads to.
    EXPECT_THAT(reply.body, HasSubstr("<title>我的课件/shortcut</title>"));
    // A link to an upload is still an upload: offered for saving, not shown as a page.
    reply = http_get(server.url("/我的课件/teach/upload_link.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.header("content-disposition"), HasSubstr("attachment"));
}

// Browsers keep a copy and revalidate it: a changed file must never pass for the old one.
TEST_F(CoursewareTest, ValidatorsFollowChangesOfTheFile) {
    const auto file = server.write("teach/changing.html", "version 1");
    const auto url = server.url("/我的课件/teach/changing.html");
    const auto first = http_get(url);
    ASSERT_EQ(first.status, 200);
    const auto first_etag = first.header("etag");
    // An unchanged file must keep its ETag between requests, otherwise revalidation could never
    // end in a 304.
    EXPECT_EQ(http_get(url).header("etag"), first_etag);

    // The same size, written again with a later time.
    server.write("teach/changing.html", "version 2");
    // Both texts are nine bytes long, so only the time can tell them apart. Moving it five seconds
    // ahead avoids relying on the clock resolution of the file system.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    HttpCall call;
    call.url = url;
    // If the server still produced the old ETag, this request would get a 304 with no body, and a
    // browser would go on showing version 1.
    call.headers = {"If-None-Match: " + first_etag};
    auto reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "version 2");
    const auto second_etag = reply.header("etag");
    EXPECT_NE(second_etag, first_etag);

    // Replaced by another file of the same size and time (an editor saving through a rename).
    const auto stamp = std::filesystem::last_write_time(file);
    // Written into the same folder so that the rename stays on one file system and simply swaps
    // the file in.
    const auto replacement = server.write("teach/replacement.tmp", "version 3");
    // Size and time now both match version 2, so an ETag built from those two alone would repeat
    // and the reply would be a 304.
    std::filesystem::last_write_time(replacement, stamp);
    std::filesystem::rename(replacement, file);
    call.headers = {"If-None-Match: " + second_etag};
    reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "version 3");

    // Another size.
    server.write("teach/changing.html", "version 4, longer");
    reply = http_get(url);
    EXPECT_EQ(reply.body, "version 4, longer");
    EXPECT_NE(reply.header("etag"), second_etag);
}

TEST_F(CoursewareTest, FileSendingValidatorsAndRanges) {
    std::string audio(1000, '\0');
    // The values run from 0 to 250 and then repeat, so a slice that starts a few bytes off does
    // not match. For example, byte 990 holds 237 and byte 995 holds 242. The zero bytes also check
    // that the body is handled by length and not as a C string.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i % 251);
    server.write("teach/sound.mp3", audio);
    const auto url = server.url("/我的课件/teach/sound.mp3");

    auto reply = http_get(url);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, audio);
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg");
    EXPECT_EQ(reply.header("accept-ranges"), "bytes");
    const auto etag = reply.header("etag");
    const auto modified = reply.header("last-modified");
    // Later requests build their conditions from these two values, so the test stops here if
    // either is empty.
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());

    HttpCall call;
    call.url = url;
    call.headers = {"If-None-Match: " + etag};
    reply = http_call(call);
    EXPECT_EQ(reply.status, 304);
    EXPECT_EQ(reply.body, "");

    call.headers = {"If-Modified-Since: " + modified};
    EXPECT_EQ(http_call(call).status, 304);
    // When both conditions are sent, If-None-Match decides and the date is ignored. The date alone
    // gave a 304 just above, but the foreign ETag makes this a full 200.
    call.headers = {"If-None-Match: \"other\"", "If-Modified-Since: " + modified};
    EXPECT_EQ(http_call(call).status, 200);

    struct RangeCase {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    // The file has 1000 bytes, numbered 0 to 999. "990-" runs to the end, "-5" means the last five
    // (1000 - 5 = 995), and an end of 5000 is cut to 999. A start of 1000 lies past the last byte
    // and gives 416 with the total size. Several ranges at once, or a unit other than bytes, are
    // ignored and the whole file is sent with no Content-Range.
    const std::vector<RangeCase> ranges = {
        {"bytes=0-9", 206, "bytes 0-9/1000", audio.substr(0, 10)},
        {"bytes=990-", 206, "bytes 990-999/1000", audio.substr(990)},
        {"bytes=-5", 206, "bytes 995-999/1000", audio.substr(995)},
        {"bytes=500-5000", 206, "bytes 500-999/1000", audio.substr(500)},
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", 200, "", audio},
        {"items=0-1", 200, "", audio},
    };
    for (const auto& r : ranges) {
        call.headers = {"Range: " + r.range};
        reply = http_call(call);
        EXPECT_EQ(reply.status, r.status) << r.range;
        EXPECT_EQ(reply.header("content-range"), r.content_range) << r.range;
        // The body of a 416 is deliberately not compared, only its status and Content-Range.
        if (r.status != 416) {
            EXPECT_EQ(reply.body, r.body) << r.range;
        }
    }
    // A range against a changed file sends the whole file.
    call.headers = {"Range: bytes=0-9", "If-Range: \"stale\""};
    EXPECT_EQ(http_call(call).status, 200);
    // With the current ETag the range is honoured. Together with the request before it, this shows
    // that If-Range decides between 206 and 200.
    call.headers = {"Range: bytes=0-9", "If-Range: " + etag};
    EXPECT_EQ(http_call(call).status, 206);

    // The headers are cleared so that the earlier Range does not carry over. HEAD must announce
    // the full length while sending no body.
    call.method = "HEAD";
    call.headers.clear();
    reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), "1000");
    EXPECT_EQ(reply.body, "");
}

// The teacher's private files of the courseware folder (a roster, answer keys, what is left of
// the window's conversations) by every route that sends, lists, shows or downloads a file, and
// by every spelling of their paths.
TEST_F(CoursewareTest, PrivateFilesAreReachedByNoRoute) {
    server.write("teach/roster.csv", "S001,张三\r\n");
    server.write("teach/课堂/answer_key.json", R"({"q1": "SECRET-KEY"})");
    server.write("teach/单元/测验/answer_key.json", R"({"q1": "SECRET-KEY"})");
    server.write("对话记录/对话_20250101_080000.json", R"({"title": "SECRET 明天的考试"})");
    server.write("对话记录/旧/考试.html", "<p>SECRET</p>");
    // Neither the link's name nor its .html extension gives away what it points to, so it is only
    // refused if the rule is applied to the link's target.
    std::filesystem::create_symlink("answer_key.json", server.courseware() / "teach/课堂/key.html");

    // The later entries name the same files through "./", "..", a double slash and backslashes.
    // They catch a rule that compares the text of the request before the path has been normalised.
    const std::vector<std::string> files{
        "teach/roster.csv",          "teach/课堂/answer_key.json", "teach/单元/测验/answer_key.json",
        "teach/课堂/key.html",       "teach/课堂/./answer_key.json", "teach/课堂/../课堂/answer_key.json",
        "teach//课堂/answer_key.json", "teach\\课堂\\answer_key.json",
        "对话记录/对话_20250101_080000.json", "对话记录/旧/考试.html", "./对话记录/旧/考试.html",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        auto reply = http_get(server.url("/我的课件/" + file));
        EXPECT_EQ(reply.status, 404);
        EXPECT_THAT(reply.body, Not(HasSubstr("SECRET")));
        // url() appends the query as it is, so the value has to be percent-encoded here. The path
        // in the page request above is encoded by url() itself.
        reply = http_get(server.url("/api/templates/download", "path=" + server::percent_encode_path(file)));
        EXPECT_EQ(reply.status, 404);
        EXPECT_THAT(reply.body, Not(HasSubstr("SECRET")));
        reply = http_get(server.url("/api/templates/read", "path=" + server::percent_encode_path(file)));
        // Only the content is checked for the read route, not its status, because it can also turn
        // a file down for not being HTML.
        EXPECT_THAT(reply.body, Not(HasSubstr("SECRET")));
    }
    for (const auto& folder : {"对话记录", "对话记录/旧", "./对话记录"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(http_get(server.url(std::string("/我的课件/") + folder)).status, 404);
        EXPECT_EQ(http_get(server.url("/api/templates/list", "path=" + server::percent_encode_path(folder))).status, 404);
    }
    // The empty string lists the courseware root, the level where the conversation folder would
    // appear.
    for (const auto& listed : {"teach", "teach/课堂", "teach/单元/测验", ""}) {
        const auto reply = http_get(server.url("/api/templates/list", "path=" + server::percent_encode_path(listed)));
        EXPECT_EQ(reply.status, 200);
        EXPECT_THAT(reply.body, Not(HasSubstr("answer_key"))) << listed;
        EXPECT_THAT(reply.body, Not(HasSubstr("roster.csv"))) << listed;
        // The JSON replies escape non-ASCII characters, so the check looks for the escape
        // sequences. Searching for the characters themselves would pass even if the folder were
        // listed.
        EXPECT_THAT(reply.body, Not(HasSubstr("\\u5bf9\\u8bdd"))) << listed;  // 对话
    }
    for (const auto& tree : {"/api/tree", "/api/templates/tree"}) {
        const auto reply = http_get(server.url(tree));
        EXPECT_EQ(reply.status, 200);
        EXPECT_THAT(reply.body, Not(HasSubstr("\\u5bf9\\u8bdd"))) << tree;
        EXPECT_THAT(reply.body, Not(HasSubstr("\\u8003\\u8bd5"))) << tree;  // 考试
    }
    // A file of such a name elsewhere is the teacher's to publish.
    server.write("teach/课堂/roster.csv", "a,b\r\n");
    server.write("teach/answer_key.json", "{}");
    EXPECT_EQ(http_get(server.url("/我的课件/teach/课堂/roster.csv")).status, 200);
    EXPECT_EQ(http_get(server.url("/我的课件/teach/answer_key.json")).status, 200);
}

TEST(ContentTypes, ByExtension) {
    // Extensions match in any letter case, and the text types and SVG carry a charset. In
    // "dir.png/a" the dot belongs to the folder, so the file has no extension and gets the same
    // fallback type as an unknown one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.HTM", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.svg", "image/svg+xml; charset=utf-8"},
        {"a.csv", "text/csv; charset=utf-8"},
        {"a.png", "image/png"},
        {"a.JPEG", "image/jpeg"},
        {"a.woff2", "font/woff2"},
        {"a.m4a", "audio/mp4"},
        {"a.webm", "video/webm"},
        {"a.wasm", "application/wasm"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a", "application/octet-stream"},
        {"a.exe", "application/octet-stream"},
        {"dir.png/a", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(server::content_type_for(name), type) << name;
}

TEST(HttpDates, RoundTrip) {
    EXPECT_EQ(server::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(server::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // Only the fixed-length date form is accepted. The older form with a full weekday and a
    // two-digit year is rejected just like plain garbage.
    EXPECT_FALSE(server::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_FALSE(server::parse_http_date("garbage"));
}

TEST(DirectoryPage, EscapesTitleBadgeAndBreadcrumb) {
    // No such folder is created, and the reply is still 200, so the page is built from the path
    // text alone. That text goes into the title, a link address and a link label, and has to be
    // escaped in each.
    const auto reply = server::_list_directory("/我的课件/<b>&\"x\"");
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("<title>我的课件/&lt;b&gt;&amp;&quot;x&quot;</title>"));
    EXPECT_THAT(
        reply.body,
        HasSubstr("<a href=\"/我的课件/&lt;b&gt;&amp;&quot;x&quot;\">&lt;b&gt;&amp;&quot;x&quot;</a>"));
    EXPECT_THAT(reply.body, Not(HasSubstr("<b>")));
    EXPECT_THAT(server::_list_directory("/").body, HasSubstr("<title>首页</title>"));
    // A value holding a place name is not filled again.
    EXPECT_THAT(server::_list_directory("/{{breadcrumb}}").body, HasSubstr("<title>{{breadcrumb}}</title>"));
}

TEST_F(CoursewareTest, BothTreeFlavoursOnOneFixture) {
    // This flavour has no path keys and omits notes.htm, but it keeps .hidden.html and the
    // old.task.json folder. Files and folders are sorted together by name, not grouped by type.
    const json templates_expected = json::parse(R"([
      {"name": "Zeta.html", "type": "html"},
      {"name": "alpha.html", "type": "html"},
      {"name": "teach", "type": "dir", "hasIndex": true, "children": [
        {"name": "empty", "type": "dir", "hasIndex": false, "children": []},
        {"name": "index.html", "type": "html"},
        {"name": "old.task.json", "type": "dir", "hasIndex": false, "children": [{"name": "p.html", "type": "html"}]},
        {"name": "留言反馈", "type": "dir", "hasIndex": false, "children": [{"name": "课堂留言板.html", "type": "html"}]},
        {"name": "课堂", "type": "dir", "hasIndex": true, "children": [
          {"name": ".hidden.html", "type": "html"},
          {"name": "index.html", "type": "html"},
          {"name": "page.html", "type": "html"}]}]}])");
    // This flavour adds a path relative to the courseware root and counts notes.htm as a page, but
    // drops .hidden.html and old.task.json. Both flavours leave out readme.txt, data, uploads,
    // .git and the outward link.
    const json tree_expected = json::parse(R"([
      {"name": "Zeta.html", "type": "html", "path": "Zeta.html"},
      {"name": "alpha.html", "type": "html", "path": "alpha.html"},
      {"name": "teach", "type": "dir", "path": "teach", "hasIndex": true, "children": [
        {"name": "empty", "type": "dir", "path": "teach/empty", "hasIndex": false, "children": []},
        {"name": "index.html", "type": "html", "path": "teach/index.html"},
        {"name": "留言反馈", "type": "dir", "path": "teach/留言反馈", "hasIndex": false, "children": [
          {"name": "课堂留言板.html", "type": "html", "path": "teach/留言反馈/课堂留言板.html"}]},
        {"name": "课堂", "type": "dir", "path": "teach/课堂", "hasIndex": true, "children": [
          {"name": "index.html", "type": "html", "path": "teach/课堂/index.html"},
          {"name": "notes.htm", "type": "html", "path": "teach/课堂/notes.htm"},
          {"name": "page.html", "type": "html", "path": "teach/课堂/page.html"}]}]}])");

    auto reply = http_get(server.url("/api/templates/tree"));
    EXPECT_EQ(reply.status, 200);
    // Comparing parsed JSON ignores key order and spacing but still checks the order of the array
    // entries. The text checks further down cover what parsing hides.
    EXPECT_EQ(json::parse(reply.body), templates_expected);
    reply = http_get(server.url("/api/tree"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(json::parse(reply.body), tree_expected);
    // Keys in alphabetical order, non-ASCII escaped.
    EXPECT_THAT(reply.body, HasSubstr("{\"children\":[],\"hasIndex\":false,\"name\":\"empty\",\"path\":"
                                      "\"teach/empty\",\"type\":\"dir\"}"));
    EXPECT_THAT(reply.body, HasSubstr("\\u8bfe\\u5802"));
}

// The home page lists pages by their titles (a localized page is index.html with the page's own
// title); pages without a title carry no "title" key.
TEST_F(CoursewareTest, TreeCarriesPageTitles) {
    // The line break and spaces around the title must be trimmed away. The second page uses
    // upper-case tags and an attribute, so the search for the title has to cope with both.
    server.write("titled/index.html", "<html><head><title>\n 课堂练习 </title></head></html>");
    server.write("titled/second.html", "<HTML><TITLE lang=\"zh\">第二页</TITLE>");
    const auto tree = json::parse(http_get(server.url("/api/tree")).body);
    json titled;
    for (const auto& node : tree) {
        if (node["name"] == "titled") titled = node;
    }
    // If the folder is absent, titled is still null. Stopping here prints the whole tree instead
    // of failing on the lookups that follow.
    ASSERT_TRUE(titled.is_object()) << tree.dump();
    // The folder carries the title of its index.html, and the index page repeats it in its own
    // entry. That page is child 0 because "index.html" sorts before "second.html".
    EXPECT_EQ(titled["indexTitle"], "课堂练习");
    EXPECT_EQ(titled["children"][0]["title"], "课堂练习");
    EXPECT_EQ(titled["children"][1]["title"], "第二页");
}

TEST_F(CoursewareTest, MissingRootAndUnreadableFolders) {
    // The three routes treat a vanished root differently: /api/tree reports an empty list, the
    // templates tree a 500 with an error key, and the listing a 404 with success false.
    std::filesystem::remove_all(server.courseware());
    auto reply = http_get(server.url("/api/tree"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]\n");
    reply = http_get(server.url("/api/templates/tree"));
    EXPECT_EQ(reply.status, 500);
    const auto body = json::parse(reply.body);
    EXPECT_TRUE(body.contains("error"));
    EXPECT_FALSE(body.contains("success"));
    reply = http_get(server.url("/api/templates/list"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body), json({{"success", false}, {"message", "目录不存在"}}));
    // The home page still answers the directory page.
    EXPECT_EQ(http_get(server.url("/")).status, 200);
}

TEST_F(CoursewareTest, LinkLoopsDoNotHangTheTree) {
    // The link points back to its own ancestor, so following it blindly would give
    // teach/课堂/loop/课堂/loop and so on without end. It stays inside the root, so the rule against
    // leaving the root does not stop it.
    std::filesystem::create_directory_symlink(server.courseware() / "teach",
                                              server.courseware() / "teach/课堂/loop");
    const auto reply = http_get(server.url("/api/tree"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, Not(HasSubstr("\"loop\"")));
}

TEST_F(CoursewareTest, FolderListing) {
    // The query is passed on raw, so the folder name 课堂 is already percent-encoded. Unlike the
    // trees, the listing includes files that are not HTML, such as readme.txt.
    auto reply = http_get(server.url("/api/templates/list", "path=teach/%E8%AF%BE%E5%A0%82"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body), json::parse(R"({"success": true, "items": [
        {"name": "index.html", "path": "teach/课堂/index.html", "type": "file"},
        {"name": "notes.htm", "path": "teach/课堂/notes.htm", "type": "file"},
        {"name": "page.html", "path": "teach/课堂/page.html", "type": "file"},
        {"name": "readme.txt", "path": "teach/课堂/readme.txt", "type": "file"}]})"));
    // Without a path the courseware root is listed. Zeta.html and alpha.html come first, which
    // puts teach at index 2.
    reply = http_get(server.url("/api/templates/list"));
    EXPECT_EQ(json::parse(reply.body)["items"][2],
              json({{"name", "teach"}, {"path", "teach"}, {"type", "dir"}}));
}

TEST_F(CoursewareTest, PathRouteFailures) {
    struct Case {
        std::string route;
        std::string query;
        int status;
        std::string message;
    };
    // An absolute /etc/passwd counts as not found, while "..", the outward link and a NUL byte
    // count as out of bounds. missing.txt gives 404 but the existing readme.txt gives 400, so
    // existence is checked before the extension. An empty path is a 400 for reading and a 404 for
    // downloading.
    const std::vector<Case> cases = {
        {"/api/templates/read", "", 400, "路径不能为空"},
        {"/api/templates/read", "path=..", 400, "路径越界"},
        {"/api/templates/read", "path=../secret.txt", 400, "路径越界"},
        {"/api/templates/read", "path=..%5Csecret.txt", 400, "路径越界"},
        {"/api/templates/read", "path=%2Fetc%2Fpasswd", 404, "文件不存在"},
        {"/api/templates/read", "path=teach/link/secret.html", 400, "路径越界"},
        {"/api/templates/read", "path=../%E6%88%91%E7%9A%84%E8%AF%BE%E4%BB%B62/secret.html", 400, "路径越界"},
        {"/api/templates/read", "path=teach/%00index.html", 400, "路径越界"},
        {"/api/templates/read", "path=teach/missing.txt", 404, "文件不存在"},
        {"/api/templates/read", "path=teach/%E8%AF%BE%E5%A0%82/readme.txt", 400, "只支持读取HTML文件"},
        {"/api/templates/read", "path=teach", 404, "文件不存在"},
        {"/api/templates/list", "path=..", 400, "路径越界"},
        {"/api/templates/list", "path=teach/index.html", 404, "目录不存在"},
        {"/api/templates/list", "path=nothing", 404, "目录不存在"},
        {"/api/templates/download", "path=../secret.txt", 400, "路径越界"},
        {"/api/templates/download", "path=teach/nothing.html", 404, "文件不存在"},
        {"/api/templates/download", "", 404, "文件不存在"},
    };
    for (const auto& c : cases) {
        const auto reply = http_get(server.url(c.route, c.query));
        EXPECT_EQ(reply.status, c.status) << c.route << "?" << c.query;
        // Compares the exact reply text, so key order, escaping and the line ending are checked
        // along with the message.
        EXPECT_EQ(reply.body, server::json_reply_text({{"success", false}, {"message", c.message}}))
            << c.route << "?" << c.query;
    }
}

TEST_F(CoursewareTest, ReadNormalisesLineBreaksAndRefusesBrokenText) {
    auto reply = http_get(server.url("/api/templates/read", "path=teach/%E8%AF%BE%E5%A0%82/page.html"));
    EXPECT_EQ(reply.status, 200);
    // CRLF becomes a single LF, not two, and the lone CR becomes an LF as well.
    EXPECT_EQ(json::parse(reply.body), json({{"success", true}, {"content", "line1\nline2\nline3\n"}}));
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. The upper-case extension is accepted as
    // HTML, so the request gets as far as decoding the text and fails there with a 500, not with
    // the 400 for other file types.
    server.write("teach/bad.HTML", "\xff\xfe");
    reply = http_get(server.url("/api/templates/read", "path=teach/bad.HTML"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body)["success"], false);
}

TEST_F(CoursewareTest, DownloadOffersTheFileUnderItsOwnName) {
    auto reply = http_get(server.url("/api/templates/download", "path=teach/%E8%AF%BE%E5%A0%82/page.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "line1\r\nline2\rline3\n");
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"page.html\"");
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    // For a non-ASCII name the plain filename holds one underscore per character, five for 课堂留言板
    // and not fifteen for its UTF-8 bytes. The filename* part carries the real name,
    // percent-encoded.
    reply = http_get(server.url("/api/templates/download",
                                "path=teach/%E7%95%99%E8%A8%80%E5%8F%8D%E9%A6%88/"
                                "%E8%AF%BE%E5%A0%82%E7%95%99%E8%A8%80%E6%9D%BF.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-disposition"),
              "attachment; filename=\"_____.html\"; "
              "filename*=UTF-8''%E8%AF%BE%E5%A0%82%E7%95%99%E8%A8%80%E6%9D%BF.html");
}

TEST_F(CoursewareTest, UploadStoresFilesUnderTheirLastSegment) {
    const auto source = server.base().write("source.bin", "payload");
    const auto other = server.base().write("other.bin", "second");
    HttpCall call;
    call.method = "POST";
    call.url = server.url("/api/templates/upload");
    // Neither of the last two folders exists yet, so the upload has to create both levels.
    call.form = {{"path", "teach/新文件夹/深"}};
    // The client's name is cut at both kinds of slash, so "a/b\c.html" becomes c.html. ".." leaves
    // no usable name and is skipped without an error, and the last part is ignored because its
    // field is not "files". That leaves the two files reported in the reply.
    call.form_files = {{"files", source.string(), "a/b\\c.html"},
                       {"files", other.string(), "plain.txt"},
                       {"files", other.string(), ".."},
                       {"ignored", other.string(), "ignored.txt"}};
    auto reply = http_call(call);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body), json::parse(R"({"success": true, "message": "成功上传 2 个文件",
                                                       "files": ["c.html", "plain.txt"]})"));
    const auto folder = server.courseware() / path_from_utf8("teach/新文件夹/深");
    EXPECT_EQ(read_file(folder / "c.html"), "payload");
    EXPECT_EQ(read_file(folder / "plain.txt"), "second");
    EXPECT_FALSE(std::filesystem::exists(folder / "ignored.txt"));

    // The same name again replaces the file.
    call.form_files = {{"files", other.string(), "c.html"}};
    EXPECT_EQ(http_call(call).status, 200);
    EXPECT_EQ(read_file(folder / "c.html"), "second");
}

TEST_F(CoursewareTest, UploadFailures) {
    const auto source = server.base().write("source.bin", "payload");
    HttpCall call;
    call.method = "POST";
    call.url = server.url("/api/templates/upload");

    call.form = {{"path", "../escape"}};
    call.form_files = {{"files", source.string(), "x.txt"}};
    auto reply = http_call(call);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["message"], "路径越界");
    // The path must be checked before the folder is made. A refusal that came after creating it
    // would leave an empty folder outside the root.
    EXPECT_FALSE(std::filesystem::exists(server.base().path() / "escape"));

    // This path has no dot segments and only leaves the root through the link, so the check has to
    // follow links even though the last folder does not exist yet.
    call.form = {{"path", "teach/link/inside"}};
    reply = http_call(call);
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(std::filesystem::exists(server.base().path() / "outside/inside"));

    // No file part: the folder is still created first.
    call.form = {{"path", "teach/空"}};
    call.form_files = {{"other", source.string(), "x.txt"}};
    reply = http_call(call);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["message"], "未选择文件");
    EXPECT_TRUE(std::filesystem::is_directory(server.courseware() / path_from_utf8("teach/空")));

    // "files" parts without a file name are skipped silently.
    call.form_files = {{"files", source.string(), ""}};
    reply = http_call(call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body),
              json::parse(R"({"success": true, "message": "成功上传 0 个文件", "files": []})"));
}

TEST_F(CoursewareTest, UploadReplacesALinkInsteadOfWritingThroughIt) {
    // The link's target does not exist. Simply opening dangling.txt for writing would follow the
    // link and create the file outside the root.
    std::filesystem::create_symlink(server.base().path() / "outside/target.txt",
                                    server.courseware() / "teach/dangling.txt");
    const auto source = server.base().write("source.bin", "payload");
    HttpCall call;
    call.method = "POST";
    call.url = server.url("/api/templates/upload");
    call.form = {{"path", "teach"}};
    call.form_files = {{"files", source.string(), "dangling.txt"}};
    EXPECT_EQ(http_call(call).status, 200);
    // The three checks belong together: nothing appeared at the target, the link is gone, and a
    // regular file with the uploaded content has taken its place.
    EXPECT_FALSE(std::filesystem::exists(server.base().path() / "outside/target.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink(server.courseware() / "teach/dangling.txt"));
    EXPECT_EQ(read_file(server.courseware() / "teach/dangling.txt"), "payload");
}

TEST_F(CoursewareTest, MalformedMultipartKeepsTheServerServing) {
    struct Case {
        std::string content_type;
        std::string body;
    };
    // In order: a part cut off before its closing delimiter, a body that never contains the
    // delimiter, a part without Content-Disposition, and a content type that names no boundary.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=XYZ",
         "--XYZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\ntrunc"},
        {"multipart/form-data; boundary=XYZ", "garbage without delimiter"},
        {"multipart/form-data; boundary=XYZ", "--XYZ\r\nNo-Disposition: x\r\n\r\nv\r\n--XYZ--\r\n"},
        {"multipart/form-data", "--XYZ\r\n\r\n"},
    };
    for (const auto& c : cases) {
        HttpCall call;
        call.method = "POST";
        call.url = server.url("/api/templates/upload");
        call.headers = {"Content-Type: " + c.content_type};
        call.body = c.body;
        const auto reply = http_call(call);
        EXPECT_TRUE(reply.status == 400) << c.body << " " << reply.status;
        const auto body = json::parse(reply.body, nullptr, false);
        // The default of true makes a reply without a success key fail the check, so the error has
        // to be stated explicitly.
        EXPECT_EQ(body.value("success", true), false) << reply.body;
    }
    // An ordinary request afterwards shows that none of the broken bodies stopped the server.
    EXPECT_EQ(http_get(server.url("/api/tree")).status, 200);
}

}  // namespace
}  // namespace tavrin::testing

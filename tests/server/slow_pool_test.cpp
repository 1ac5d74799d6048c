// Slow routes run on their own bounded pool: while it is full, another slow request is refused
// at once with 503 in its route's envelope, and quick routes are served as usual. A student
// device runs one slow job at a time, and the teacher's waiting jobs run before the students'.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/router.h"
#include "server/web_server.h"
#include "support/http_client.h"

namespace tavrin::server {
namespace {

using testing::HttpCall;

// Holds every slow handler until released.
class Hold {
  public:
    // Reports its arrival before it blocks, so the test can tell that a handler is really running.
    // Both kinds of waiter share one condition variable, hence notify_all: notify_one could wake
    // another handler instead of the test.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Gives up after 20 seconds without reporting it; the test then goes on and its later checks
    // fail instead of the run hanging.
    void wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }
    // The gate stays open, so handlers that arrive later pass straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counts arrivals and does not go down when a handler leaves.
    int waiting_ = 0;
    bool open_ = false;
};

TEST(SlowPool, AFullSlowPoolAnswersBusyWhileQuickRoutesAreServed) {
    // Declared before the router and the server so that it outlives the handlers that refer to it.
    Hold gate;
    auto router = std::make_shared<Router>();
    router->post(
        "/slow",
        [&gate](const Request&) {
            gate.wait();
            return json_response({{"success", true}});
        },
        Envelope::success_error);
    router->get("/quick", [](const Request&) { return json_response({{"ok", true}}); });
    RoutePolicy slow;
    slow.pace = Pace::slow;
    // The policy is attached to the method and path of a route that has just been registered;
    // /quick gets none and stays on the ordinary handler threads.
    router->set_policy(Method::post, "/slow", slow);

    WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    options.handler_threads = 2;
    options.slow_handler_threads = 2;
    options.slow_requests_limit = 3;  // two running, one waiting
    WebServer server;
    ASSERT_TRUE(server.start(router, options));
    const auto base = "http://127.0.0.1:" + std::to_string(server.http_port());
    // Blocks until the reply has come, so requests that are meant to hang at the gate have to run
    // on threads of their own.
    const auto post_slow = [&base] {
        HttpCall call;
        call.method = "POST";
        call.url = base + "/slow";
        call.headers = {"Content-Type: application/json"};
        call.body = "{}";
        return testing::http_call(call);
    };

    std::vector<std::future<testing::HttpReply>> held;
    // These futures wait for their requests when destroyed, and the requests end only once the
    // gate opens. The checks up to gate.open() are therefore EXPECT: an ASSERT would leave the
    // function while the gate is still closed.
    for (int i = 0; i < 3; ++i) held.push_back(std::async(std::launch::async, post_slow));
    // Only two can reach the gate, as there are two slow threads; the third request sits in the
    // queue and never counts here.
    gate.wait_for_waiting(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the third is queued by now

    // The fourth request exceeds the limit of 3. It returns although the gate is closed, which
    // shows that it was refused and not queued.
    const auto busy = post_slow();
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body,
              "{\"error\":\"\\u670d\\u52a1\\u7e41\\u5fd9\\uff0c\\u8bf7\\u7a0d\\u540e\\u518d\\u8bd5\","
              "\"success\":false}\n");
    EXPECT_EQ(busy.header("retry-after"), "5");
    for (int i = 0; i < 5; ++i) {
        HttpCall quick;
        quick.url = base + "/quick";
        quick.timeout_seconds = 5;
        EXPECT_EQ(testing::http_call(quick).status, 200) << "quick routes do not wait for slow ones";
    }

    gate.open();
    // Includes the queued request, which gets a thread once the first two have left the gate.
    for (auto& reply : held) EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(post_slow().status, 200) << "the pool takes requests again once it has room";
    server.stop();
}

TEST(SlowPool, AStudentDeviceRunsOneJobAndTheTeachersJobsGoFirst) {
    Hold gate;
    // Guards started, which is written on the server's threads.
    std::mutex mutex;
    std::vector<std::string> started;  // client addresses, in the order their jobs began
    auto router = std::make_shared<Router>();
    router->post(
        "/slow",
        [&](const Request& request) {
            {
                // The address is recorded before the gate, so the list shows the order in which
                // jobs began. The inner block releases the lock before the handler blocks.
                std::lock_guard lock(mutex);
                started.push_back(request.remote_address);
            }
            gate.wait();
            return json_response({{"success", true}});
        },
        Envelope::success_error);
    RoutePolicy slow;
    slow.pace = Pace::slow;
    router->set_policy(Method::post, "/slow", slow);

    WebServerOptions options;
    options.bind_address = "127.0.0.1";
    options.http_port = 0;
    options.start_https = false;
    // With a single slow thread the jobs run strictly one after another, which makes the order in
    // started meaningful. The limit of 10 is never reached, so no refusal here comes from a full
    // pool.
    options.slow_handler_threads = 1;
    options.slow_requests_limit = 10;
    options.requester_of = [](const Request& request) {
        return request.remote_address == "127.0.0.1" ? Requester::teacher : Requester::student;
    };
    WebServer server;
    ASSERT_TRUE(server.start(router, options));
    const auto post_slow = [port = server.http_port()](const std::string& source) {
        HttpCall call;
        call.method = "POST";
        call.url = "http://127.0.0.1:" + std::to_string(port) + "/slow";
        call.headers = {"Content-Type: application/json"};
        call.body = "{}";
        call.source_address = source;
        return testing::http_call(call);
    };

    std::vector<std::future<testing::HttpReply>> held;
    held.push_back(std::async(std::launch::async, post_slow, "127.0.0.2"));
    // Makes sure that the first job is running before the same device asks again; otherwise the
    // two requests could arrive in either order.
    gate.wait_for_waiting(1);
    const auto second = post_slow("127.0.0.2");
    EXPECT_EQ(second.status, 429) << "one running job per student device";
    EXPECT_EQ(second.body,
              "{\"error\":\"\\u4f60\\u5df2\\u6709\\u4e00\\u4e2a AI \\u4efb\\u52a1\\u5728\\u8fdb\\u884c\\uff0c"
              "\\u8bf7\\u7b49\\u5b83\\u5b8c\\u6210\\u540e\\u518d\\u8bd5\",\"success\":false}\n");
    // Two other students wait for the one thread, then the teacher asks.
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.1"}) {
        held.push_back(std::async(std::launch::async, post_slow, source));
        // The pause fixes the order of arrival as .3, .4, .1, so the teacher's job really is the
        // last one queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    gate.open();
    for (auto& reply : held) EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(started, (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.4"}))
        << "the teacher's job runs before the students' that waited longer";
    EXPECT_EQ(post_slow("127.0.0.2").status, 200) << "the device may start another job once its first ended";
    server.stop();
}

}  // namespace
}  // namespace tavrin::server

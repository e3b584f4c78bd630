// Binding, serving and stopping the embedded server from other threads, and serving many
// requests at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <vector>

#include "backend/base/task_queue.h"
#include "tests/backend/backend_test_env.h"

namespace pellora::backend {
namespace {

using testing::RunningServer;

TEST(ServerLifecycle, StopBeforeDuringAndAfterServe) {
  {
    BackendServer s{Settings{}};
    s.stop();  // before bind and serve: serve returns at once
    ASSERT_TRUE(s.bind("127.0.0.1", 0));
    s.serve();
    EXPECT_FALSE(s.is_running());
  }
  {
    BackendServer s{Settings{}};
    ASSERT_TRUE(s.bind("127.0.0.1", 0));
    EXPECT_GT(s.port(), 0);
    std::thread t([&] { s.serve(); });
    s.stop();  // may land before serving has begun: the exit flag still ends serve()
    t.join();
    EXPECT_FALSE(s.is_running());
    s.stop();  // after: harmless
  }
  {
    BackendServer s{Settings{}};
    s.serve();  // never bound: returns
  }
}

TEST(ServerLifecycle, ServesUntilStoppedFromAnotherThread) {
  BackendServer s{Settings{}};
  ASSERT_TRUE(s.bind("127.0.0.1", 0));
  auto done = std::async(std::launch::async, [&] { s.serve(); });
  httplib::Client cli("127.0.0.1", s.port());
  auto res = cli.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(s.is_running());
  s.stop();
  done.get();
  EXPECT_FALSE(cli.Get("/health"));  // nothing listens any more
}

TEST(ServerLifecycle, TakenPortCannotBeBound) {
  BackendServer first{Settings{}};
  ASSERT_TRUE(first.bind("127.0.0.1", 0));
  BackendServer second{Settings{}};
  EXPECT_FALSE(second.bind("127.0.0.1", first.port()));
  second.serve();  // returns: nothing bound
}

// 300 requests are held inside handlers at the same time: none waits for another's slot.
TEST(ServerConcurrency, ManyRequestsInFlightAtOnce) {
  constexpr int HELD = 300;
  RunningServer srv(Settings{});
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::vector<Reply> held;
  // The server does not wait for a handler: it answers whenever the handler replies.
  srv.server().add_route("GET", "/test/hold", [&](const HttpRequest&, Reply reply) {
    std::lock_guard<std::mutex> lk(m);
    held.push_back(std::move(reply));
    ++inside;
    cv.notify_all();
  });
  std::vector<std::future<int>> calls;
  for (int i = 0; i < HELD; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", srv.port());
      c.set_read_timeout(60);
      auto r = c.Get("/test/hold");
      return r ? r->status : -1;
    }));
  }
  {
    std::unique_lock<std::mutex> lk(m);
    const bool all_inside =
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return inside == HELD; });
    EXPECT_TRUE(all_inside) << "only " << inside << " handlers ran at once";
  }
  // While they are all held, /health still answers.
  auto cli = srv.client();
  auto health = cli.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  {
    std::lock_guard<std::mutex> lk(m);
    for (auto& reply : held) reply(HttpResponse{200, "application/json", {}, "{}"});
  }
  cv.notify_all();
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
}

TEST(GrowingTaskQueue, GrowsToDemandAndRetiresIdleThreads) {
  GrowingTaskQueue q(2, 64, {}, std::chrono::milliseconds(50));
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool go = false;
  for (int i = 0; i < 40; ++i) {
    q.enqueue([&] {
      std::unique_lock<std::mutex> lk(m);
      ++running;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
    });
  }
  {
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return running == 40; }));
    go = true;
  }
  cv.notify_all();
  EXPECT_GE(q.thread_count(), 40u);
  // Idle threads beyond the core retire; wait for it without a fixed sleep.
  for (int i = 0; i < 600 && q.thread_count() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(q.thread_count(), 2u);
  q.shutdown();
  EXPECT_EQ(q.thread_count(), 0u);
}

}  // namespace
}  // namespace pellora::backend

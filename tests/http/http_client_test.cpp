#include "vesk/http/http_client.hpp"

#include "test_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::http;
using namespace vesk::testing;

namespace {

using Clock = std::chrono::steady_clock;

Response run(EventLoop& loop, Request request) {
  return loop.run_until_complete(vesk::http::perform(std::move(request)));
}

Request make(std::string method, std::string url, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

TEST(HttpClient, GetReturnsStatusHeadersAndWholeBody) {
  TestHttpServer server([](const auto&) {
    return Reply{201, {{"X-Answer", "42"}, {"Content-Type", "text/plain"}}, "hello body"};
  });
  EventLoop loop;
  Request request = make("GET", server.url("/some/path?x=1"));
  request.headers = {{"X-First", "a"}, {"X-Empty", ""}};
  Response response = run(loop, request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "hello body");
  EXPECT_EQ(response.header("x-answer"), "42");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(response.header("missing"), std::nullopt);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/some/path?x=1");
  EXPECT_EQ(received[0].header("X-First"), "a");
  EXPECT_EQ(received[0].header("X-Empty"), "");
  EXPECT_EQ(received[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(received[0].header("Content-Type"), std::nullopt);
}

TEST(HttpClient, ErrorStatusesAreResultsNotErrors) {
  TestHttpServer server([](const auto& r) { return Reply{r.target == "/gone" ? 404 : 500, {}, "no"}; });
  EventLoop loop;
  EXPECT_EQ(run(loop, make("GET", server.url("/gone"))).status, 404);
  // A host name goes through libcurl's resolver, which the loop waits on too.
  EXPECT_EQ(run(loop, make("DELETE", "http://localhost:" + std::to_string(server.port()) + "/x")).status, 500);
  EXPECT_EQ(server.requests().at(1).method, "DELETE");
}

TEST(HttpClient, BodiesGoWithExactLengthAndNoHeadersTheCallerDidNotGive) {
  TestHttpServer server([](const auto& r) { return Reply{200, {}, "got " + std::to_string(r.body.size())}; });
  EventLoop loop;
  // Over a mebibyte, where libcurl would otherwise ask for "Expect: 100-continue".
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);

  EXPECT_EQ(run(loop, make("PUT", server.url("/blob"), big)).body, "got " + std::to_string(big.size()));
  EXPECT_EQ(run(loop, make("PUT", server.url("/empty"))).status, 200);
  Request typed = make("POST", server.url("/typed"), "{\"a\":1}");
  typed.headers = {{"Content-Type", "application/json"}};
  run(loop, typed);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].method, "PUT");
  EXPECT_EQ(received[0].body, big);
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(received[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(received[0].header("Expect"), std::nullopt);
  EXPECT_EQ(received[1].method, "PUT");
  EXPECT_EQ(received[1].header("Content-Length"), "0");
  EXPECT_EQ(received[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(received[2].method, "POST");
  EXPECT_EQ(received[2].header("Content-Type"), "application/json");
  EXPECT_EQ(received[2].body, "{\"a\":1}");
}

TEST(HttpClient, LargeResponseBodyArrivesWhole) {
  std::string big(5 * 1024 * 1024, 'y');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('0' + i % 10);
  TestHttpServer server([&](const auto&) { return Reply{200, {}, big}; });
  EventLoop loop;
  Response response = run(loop, make("GET", server.url("/big")));
  EXPECT_EQ(response.body.size(), big.size());
  EXPECT_TRUE(response.body == big);
}

TEST(HttpClient, SlowServerFailsWithTimeoutWithinTheLimit) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "late", 5s}; });
  EventLoop loop;
  Request request = make("GET", server.url("/slow?sig=secret"));
  request.timeout = 300ms;
  auto start = Clock::now();
  try {
    run(loop, request);
    FAIL() << "no timeout";
  } catch (const TimeoutError& error) {
    EXPECT_NE(std::string(error.what()).find("/slow"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
}

TEST(HttpClient, WithoutATotalLimitAStalledTransferIsCutOffByTheLowSpeedLimit) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "late", 60s}; });
  EventLoop loop;
  Request request = make("GET", server.url("/stalls"));
  request.timeout = vesk::http::no_time_limit;
  request.connect_timeout = 5s;
  request.low_speed_bytes_per_second = 1;
  request.low_speed_time = 1s;
  auto start = Clock::now();
  EXPECT_THROW(run(loop, request), TimeoutError);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(HttpClient, ResponseBodiesOverTheLimitAreRefusedWhetherAnnouncedOrNot) {
  TestHttpServer server([](const auto& r) {
    Reply reply{200, {}, std::string(r.target == "/fits" ? 100000 : 100001, 'b')};
    reply.unannounced_length = r.target == "/streamed";
    return reply;
  });
  EventLoop loop;
  for (const char* path : {"/announced", "/streamed"}) {
    Request request = make("GET", server.url(path));
    request.max_body_bytes = 100000;
    try {
      run(loop, request);
      ADD_FAILURE() << path << " was taken whole";
    } catch (const vesk::http::BodyTooLargeError& error) {
      EXPECT_EQ(error.limit, 100000u);
      EXPECT_THAT(error.what(),
                  ::testing::HasSubstr(std::string(path) +
                                       " failed: the response body is larger than the limit of 100000 bytes"));
    }
  }
  Request fits = make("GET", server.url("/fits"));
  fits.max_body_bytes = 100000;
  EXPECT_EQ(run(loop, fits).body.size(), 100000u);
}

TEST(HttpClient, CancellingTheTaskAbortsTheTransfer) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "late", 10s}; });
  EventLoop loop;
  loop.run_until_complete([&]() -> Awaitable<void> {
    Request slow = make("GET", server.url("/slow"));
    auto task = Task<Response>::create(vesk::http::perform(slow));
    co_await vesk::sleep(100ms);
    EXPECT_EQ(server.requests().size(), 1u);
    auto start = Clock::now();
    task.cancel();
    EXPECT_THROW(co_await task.wait(), vesk::CancelledError);
    EXPECT_LT(Clock::now() - start, 100ms);
    EXPECT_TRUE(task.cancelled());
  }());
  // The connection is closed, not left to run on.
  EXPECT_TRUE(server.wait_abandoned(1, 2s));
}

TEST(HttpClient, DestroyingTheLoopWithATransferInFlightReleasesIt) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "late", 10s}; });
  {
    EventLoop loop;
    Request slow = make("GET", server.url("/slow"));
    loop.run_until_complete([](Request slow) -> Awaitable<void> {
      [[maybe_unused]] auto in_flight = Task<Response>::create(vesk::http::perform(std::move(slow)));
      co_await vesk::sleep(100ms);
    }(slow));
  }
  EXPECT_TRUE(server.wait_abandoned(1, 2s));
}

TEST(HttpClient, ConnectionRefusedIsAnHttpErrorWithCurlsMessage) {
  EventLoop loop;
  std::string url = "http://127.0.0.1:" + std::to_string(vesk::testing::unused_port()) + "/x";
  try {
    run(loop, make("GET", url));
    FAIL() << "no error";
  } catch (const TimeoutError& error) {
    FAIL() << "a refusal is no timeout: " << error.what();
  } catch (const HttpError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("GET " + url + " failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  }
  EXPECT_THROW(run(loop, make("GET", "not a url at all")), HttpError);
  EXPECT_THROW(run(loop, make("GET", "file:///etc/hostname")), HttpError);
  Request no_limit = make("GET", url);
  no_limit.timeout = 0ms;
  EXPECT_THROW(run(loop, no_limit), vesk::ValueError);
}

TEST(HttpClient, TransfersInFlightTogetherDoNotWaitForEachOther) {
  TestHttpServer server([](const auto& r) { return Reply{200, {}, r.target, 300ms}; });
  EventLoop loop;
  auto start = Clock::now();
  loop.run_until_complete([&]() -> Awaitable<void> {
    std::vector<Task<Response>> tasks;
    for (int i = 0; i < 6; ++i)
      tasks.push_back(Task<Response>::create(vesk::http::perform(make("GET", server.url("/" + std::to_string(i))))));
    co_await vesk::gather(tasks);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tasks[i].result().body, "/" + std::to_string(i));
  }());
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST(HttpSession, SendsDefaultHeadersReusesItsConnectionAndRefusesRequestsOnceClosed) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "ok"}; });
  EventLoop loop;
  loop.run_until_complete([&]() -> Awaitable<void> {
    vesk::http::Headers defaults{{"Accept", "application/json"}, {"X-Default", "d"}};
    vesk::http::Headers override_default{{"x-default", "override"}};
    std::string one = server.url("/one"), two = server.url("/two"), three = server.url("/three");
    vesk::http::Session session(defaults, 2s);
    EXPECT_EQ(session.timeout(), 2s);
    co_await session.get(one);
    co_await session.get(two, override_default);
    session.close();
    EXPECT_TRUE(session.closed());
    EXPECT_THROW(co_await session.get(three), HttpError);
  }());
  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Accept"), "application/json");
  EXPECT_EQ(received[0].header("X-Default"), "d");
  EXPECT_EQ(received[1].header("X-Default"), "override");
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpSession, ConnectionsTheServerClosesAreReplaced) {
  TestHttpServer server([](const auto& r) { return Reply{200, {{"Connection", "close"}}, r.target}; });
  EventLoop loop;
  loop.run_until_complete([&]() -> Awaitable<void> {
    vesk::http::Session session;
    for (int i = 0; i < 4; ++i) {
      std::string path = "/" + std::to_string(i);
      EXPECT_EQ((co_await session.get(server.url(path))).body, path);
    }
  }());
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpUrl, CredentialsNeverReachAMessage) {
  EXPECT_EQ(printable_url("https://user:pa55@host:8443/p/a?sig=s#f"), "https://***@host:8443/p/a");
  EXPECT_EQ(printable_url("http://token@host/"), "http://***@host/");
  EXPECT_EQ(printable_url("http://host/path@not-userinfo"), "http://host/path@not-userinfo");
  EXPECT_EQ(printable_url("user:pa55@host/x"), "***@host/x");
  EXPECT_EQ(printable_url("not a url"), "not a url");

  EventLoop loop;
  const std::string port = std::to_string(vesk::testing::unused_port());
  auto message_of = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const HttpError& error) {
      return error.what();
    }
    return "no error";
  };
  for (const std::string& text :
       {message_of([&] { run(loop, make("GET", "http://alice:pa55@127.0.0.1:" + port + "/x")); }),
        message_of([&] { vesk::http::resolve_url("http://alice:pa55@host:99999999/", "/x"); }),
        message_of([&] { vesk::http::resolve_url("http://alice:pa55@host/", "http://bob:pa55@ho st/"); })}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("pa55")));
    EXPECT_THAT(text, ::testing::HasSubstr("***@"));
  }
}

TEST(HttpUrl, LoopbackHostsAreRecognised) {
  for (const char* url : {"http://localhost:8080/", "http://LOCALHOST./x", "http://api.localhost/", "http://127.0.0.1/",
                          "http://127.9.8.7:1/", "http://[::1]:80/", "http://u:p@localhost/"}) {
    EXPECT_TRUE(is_loopback_url(url)) << url;
  }
  for (const char* url : {"http://example.com/", "http://10.0.0.1/", "http://[::2]/", "http://localhost.example.com/",
                          "http://128.0.0.1/", "no url", "http://localhost@evil.example/"}) {
    EXPECT_FALSE(is_loopback_url(url)) << url;
  }
}

TEST(HttpUrl, AnAbsolutePathReplacesTheBasePath) {
  EXPECT_EQ(resolve_url("http://host:8080/api/", "/admin/system/orgs"), "http://host:8080/admin/system/orgs");
  EXPECT_EQ(resolve_url("http://host/api/v1?q=1", "/x"), "http://host/x");
  EXPECT_EQ(resolve_url("http://host/api/v1", "other"), "http://host/api/other");
  EXPECT_EQ(resolve_url("http://host/api/v1/", "other"), "http://host/api/v1/other");
  EXPECT_THROW(resolve_url("no scheme here", "/x"), HttpError);
}

}  // namespace

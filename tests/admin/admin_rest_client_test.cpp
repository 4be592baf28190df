#include "vesk/admin_rest_client/admin_rest_client.hpp"

#include "test_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace vesk;
using namespace vesk::testing;

namespace {

using Clock = std::chrono::steady_clock;

const char* processors_body = R"([
  {"_id": "p1", "orgId": "o1", "title": "First", "processor": "mod.First", "options": {"depth": 3, "tags": ["a"]},
   "isEnabled": true, "dependsOn": "p0", "extra": 1},
  {"_id": "p2", "orgId": "o1", "title": "Second", "processor": "mod.Second", "options": [1, 2], "isEnabled": false},
  {"_id": "p3", "orgId": "o2", "title": "Third", "processor": "mod.Third", "options": null, "isEnabled": true,
   "dependsOn": null}
])";

// Serves the two collections; "/status/N/..." answers with status N, other paths with 404.
Reply api(const vesk::testing::ReceivedRequest& request) {
  if (request.target == "/admin/system/orgs") {
    return Reply{200,
                 {{"Content-Type", "application/json"}},
                 R"([{"_id": "o1", "name": "Acme", "plan": "gold"}, {"_id": "o2", "name": "Initech"}])"};
  }
  if (request.target == "/admin/system/processors")
    return Reply{200, {{"Content-Type", "application/json"}}, processors_body};
  return Reply{404, {}, "<html>not here</html>"};
}

// The same answers, each after `delay`.
TestHttpServer::Handler api_after(std::chrono::milliseconds delay) {
  return [delay](const vesk::testing::ReceivedRequest& request) {
    Reply reply = api(request);
    reply.delay = delay;
    return reply;
  };
}

template <class T>
T run(EventLoop& loop, Awaitable<T> body) {
  return loop.run_until_complete(std::move(body));
}

CoreAPIConfig config_for(const TestHttpServer& server, std::optional<std::string> key = std::nullopt, int timeout = 5) {
  return CoreAPIConfig{server.url("/"), std::move(key), timeout};
}

Awaitable<std::vector<Org>> orgs_in_session(AdminRestClient& client) {
  co_await client.open_session();
  std::exception_ptr error;
  std::vector<Org> orgs;
  try {
    orgs = co_await client.get_orgs();
  } catch (...) {
    error = std::current_exception();
  }
  co_await client.close_session(error);
  if (error) std::rethrow_exception(error);
  co_return orgs;
}

TEST(AdminConfig, OnlyABaseUrlMeansNoKeyAndAThirtySecondLimit) {
  CoreAPIConfig config{"http://admin.example/"};
  EXPECT_EQ(config.api_key, std::nullopt);
  EXPECT_EQ(config.timeout, 30);
  EXPECT_EQ(config, (CoreAPIConfig{"http://admin.example/", std::nullopt, 30}));
  EXPECT_NE(config, (CoreAPIConfig{"http://admin.example/", "", 30}));
}

TEST(AdminRestClient, SendsAuthorizationOnlyForANonEmptyKey) {
  TestHttpServer server(api);
  EventLoop loop;
  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("s3cret")}) {
    AdminRestClient client(config_for(server, key));
    run(loop, orgs_in_session(client));
  }
  auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& request : received) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Length"), std::nullopt);
  }
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(received[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(received[2].header("Authorization"), "Bearer s3cret");

  AdminRestClient keyed(config_for(server, "k"));
  EXPECT_EQ(keyed._get_headers(),
            (vesk::http::Headers{
                {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer k"}}));
}

TEST(AdminRestClient, PathReplacesThePathOfTheBaseUrl) {
  TestHttpServer server(api);
  EventLoop loop;
  AdminRestClient client(CoreAPIConfig{server.url("/api/v2/"), std::nullopt, 5});
  EXPECT_EQ(run(loop, orgs_in_session(client)).size(), 2u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/admin/system/orgs");
}

TEST(AdminRestClient, MapsRecordsIgnoringExtraKeysWithDependsOnNoneWhenMissingOrNull) {
  TestHttpServer server(api);
  EventLoop loop;
  AdminRestClient client(config_for(server));
  auto [orgs, processors] = run(
      loop,
      client.with_session([](AdminRestClient& c) -> Awaitable<std::pair<std::vector<Org>, std::vector<Processor>>> {
        auto orgs = co_await c.get_orgs();
        auto processors = co_await c.get_processors();
        co_return std::make_pair(orgs, processors);
      }));
  EXPECT_EQ(orgs, (std::vector<Org>{Org("o1", "Acme"), Org("o2", "Initech")}));
  ASSERT_EQ(processors.size(), 3u);
  EXPECT_EQ(processors[0],
            Processor("p1", "o1", "First", "mod.First", json::parse(R"({"depth": 3, "tags": ["a"]})"), true, "p0"));
  EXPECT_EQ(processors[1], Processor("p2", "o1", "Second", "mod.Second", json::array({1, 2}), false, std::nullopt));
  EXPECT_EQ(processors[2].dependsOn, std::nullopt);
  EXPECT_TRUE(processors[2].options.is_null());
  EXPECT_EQ(
      json(processors[1]).dump(),
      R"({"_id":"p2","dependsOn":null,"isEnabled":false,"options":[1,2],"orgId":"o1","processor":"mod.Second","title":"Second"})");
}

TEST(AdminRestClient, EmptyArrayGivesEmptyLists) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, " [ ] "}; });
  EventLoop loop;
  AdminRestClient client(config_for(server));
  run(loop, client.with_session([](AdminRestClient& c) -> Awaitable<void> {
    EXPECT_TRUE((co_await c.get_orgs()).empty());
    EXPECT_TRUE((co_await c.get_processors()).empty());
  }));
}

TEST(AdminRestClient, BadAnswersFailTheWholeCallNamingWhatIsWrong) {
  std::string body;
  TestHttpServer server([&](const auto&) { return Reply{200, {}, body}; });
  EventLoop loop;
  AdminRestClient client(config_for(server));
  auto error_of = [&](const std::string& answer, bool processors = false) -> std::string {
    body = answer;
    try {
      if (processors) {
        run(loop, client.with_session([](AdminRestClient& c) { return c.get_processors(); }));
      } else {
        run(loop, client.with_session([](AdminRestClient& c) { return c.get_orgs(); }));
      }
    } catch (const vesk::MissingKeyError& error) {
      return "missing " + error.key() + ": " + error.what();
    } catch (const vesk::AdminResponseError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_THAT(error_of(R"([{"_id": "o1", "name": "Acme"}, {"_id": "o2"}])"),
              HasSubstr("missing name: element 1 of the answer to /admin/system/orgs has no key \"name\""));
  EXPECT_THAT(error_of(R"([{"_id": "p", "orgId": "o", "title": "t", "processor": "m", "isEnabled": true}])", true),
              HasSubstr("missing options"));
  EXPECT_THAT(error_of(R"([{"_id": 7, "name": "Acme"}])"), HasSubstr("has \"_id\" number, not a string"));
  EXPECT_THAT(error_of(R"([["o1", "Acme"]])"),
              HasSubstr("element 0 of the answer to /admin/system/orgs is array, not an object"));
  EXPECT_THAT(error_of(R"({"_id": "o1", "name": "Acme"})"), HasSubstr("is object, not an array"));
  EXPECT_THAT(error_of("<html>oops</html>"), HasSubstr("the answer to /admin/system/orgs is not JSON"));
}

TEST(AdminRestClient, HostileAnswersAreRefusedByTheirLimitsAndUrlsKeepTheirPasswords) {
  std::string body;
  int status = 200;
  TestHttpServer server([&](const auto&) { return Reply{status, {}, body}; });
  EventLoop loop;
  CoreAPIConfig config = config_for(server);
  EXPECT_EQ(config.max_response_bytes, 64u << 20);
  EXPECT_EQ(config.max_json_depth, 10000u);
  auto error_of = [&](const CoreAPIConfig& c, std::string answer) -> std::string {
    body = std::move(answer);
    AdminRestClient client(c);
    try {
      run(loop, orgs_in_session(client));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  };
  auto nested = [](std::size_t depth) { return "[" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "]"; };
  EXPECT_THAT(error_of(config, nested(200000)), HasSubstr("nests arrays and objects deeper than 10000 levels"));
  config.max_json_depth = 3;
  EXPECT_THAT(error_of(config, R"([{"_id": "o", "name": "n", "x": [1]}])"), HasSubstr("no error"));
  EXPECT_THAT(error_of(config, R"([{"_id": "o", "name": "n", "x": [[1]]}])"), HasSubstr("deeper than 3 levels"));
  config.max_response_bytes = 1000;
  EXPECT_THAT(error_of(config, "[" + std::string(2000, ' ') + "]"), HasSubstr("larger than the limit of 1000 bytes"));

  status = 404;
  config.base_url = "http://admin:pa55@127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string refused = error_of(config, "");
  EXPECT_THAT(refused, HasSubstr("GET http://***@127.0.0.1:"));
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("pa55")));
}

TEST(AdminRestClient, ErrorStatusFailsWithItsStatusAndTheSessionStaysUsable) {
  int status = 404;
  TestHttpServer server([&](const auto& r) {
    return r.target.find("orgs") != std::string::npos ? Reply{status, {}, "gone\nfor good"} : api(r);
  });
  EventLoop loop;
  AdminRestClient client(config_for(server));
  run(loop, client.with_session([&](AdminRestClient& c) -> Awaitable<void> {
    for (int expected : {404, 500}) {
      status = expected;
      try {
        co_await c.get_orgs();
        ADD_FAILURE() << "no error for " << expected;
      } catch (const vesk::HttpStatusError& error) {
        EXPECT_EQ(error.status(), expected);
        EXPECT_THAT(error.what(), HasSubstr("answered with status " + std::to_string(expected) + ": gone for good"));
      }
      EXPECT_EQ((co_await c.get_processors()).size(), 3u);
    }
  }));
}

TEST(AdminRestClient, SlowServerFailsWithTimeoutWithinTheLimit) {
  TestHttpServer server([](const auto&) { return Reply{200, {}, "[]", 10s}; });
  EventLoop loop;
  AdminRestClient client(config_for(server, std::nullopt, 1));
  auto start = Clock::now();
  EXPECT_THROW(run(loop, orgs_in_session(client)), vesk::http::TimeoutError);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2500ms);
}

TEST(AdminRestClient, OverlappingCallsOnOneSessionBothComplete) {
  TestHttpServer server(api_after(400ms));
  EventLoop loop;
  AdminRestClient client(config_for(server));
  auto start = Clock::now();
  run(loop, client.with_session([](AdminRestClient& c) -> Awaitable<void> {
    auto orgs = Task<std::vector<Org>>::create(c.get_orgs());
    auto processors = Task<std::vector<Processor>>::create(c.get_processors());
    EXPECT_EQ((co_await orgs.wait()).size(), 2u);
    EXPECT_EQ((co_await processors.wait()).size(), 3u);
  }));
  EXPECT_LT(Clock::now() - start, 750ms);
  EXPECT_EQ(server.connections(), 2);
}

TEST(AdminRestClient, RequestsNeedAnOpenSessionWhichClosesAlsoWhenTheWorkFails) {
  TestHttpServer server(api);
  EventLoop loop;
  AdminRestClient client(config_for(server));
  EXPECT_THROW(run(loop, client.get_orgs()), std::logic_error);
  EXPECT_THROW(run(loop, client.with_session([](AdminRestClient&) -> Awaitable<void> {
                 throw std::runtime_error("work failed");
                 co_return;
               })),
               std::runtime_error);
  EXPECT_THROW(run(loop, client.get_orgs()), vesk::http::HttpError);  // closed
  EXPECT_EQ(run(loop, orgs_in_session(client)).size(), 2u);           // a new session works

  AdminRestClient zero(config_for(server, std::nullopt, 0));
  EXPECT_THROW(run(loop, zero.open_session()), vesk::ValueError);
}

TEST(AdminRestClient, CancelledWorkClosesTheSession) {
  TestHttpServer server(api_after(5s));
  EventLoop loop;
  AdminRestClient client(config_for(server));
  run(loop, [](AdminRestClient& client) -> Awaitable<void> {
    auto work = Task<std::vector<Org>>::create(client.with_session([](AdminRestClient& c) { return c.get_orgs(); }));
    co_await vesk::sleep(100ms);
    work.cancel();
    EXPECT_THROW(co_await work.wait(), vesk::CancelledError);
  }(client));
  EXPECT_THROW(run(loop, client.get_orgs()), vesk::http::HttpError);
  EXPECT_TRUE(server.wait_abandoned(1, 2s));
}

}  // namespace

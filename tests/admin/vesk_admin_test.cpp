// vesk-admin run as a program against an in-process server.

#include "test_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace vesk::testing;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs vesk-admin with `args` and this process's environment plus `env` ("NAME=value").
Outcome run_admin(std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::string dir = ::testing::TempDir();
  std::string out_path = dir + "vesk_admin_out_" + std::to_string(::getpid());
  std::string err_path = dir + "vesk_admin_err_" + std::to_string(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), VESK_ADMIN_PROGRAM);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("VESK_ADMIN_API_KEY=", 0) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, VESK_ADMIN_PROGRAM, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = slurp(out_path);
  outcome.err = slurp(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return outcome;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

Reply api(const vesk::testing::ReceivedRequest& request) {
  if (request.target == "/admin/system/orgs")
    return Reply{200, {}, R"([{"_id": "o1", "name": "Acme", "x": 1}, {"_id": "o2", "name": "Initech"}])"};
  if (request.target == "/admin/system/processors") {
    return Reply{
        200,
        {},
        R"([{"_id": "p1", "orgId": "o1", "title": "T", "processor": "m.C", "options": {"k": [1]}, "isEnabled": true}])"};
  }
  return Reply{404, {}, "no such path"};
}

TEST(VeskAdmin, PrintsOneJsonRecordPerLine) {
  TestHttpServer server(api);
  Outcome orgs = run_admin({"--base-url", server.url("/api/"), "orgs"}, {"VESK_ADMIN_API_KEY=k1"});
  EXPECT_EQ(orgs.status, 0) << orgs.err;
  EXPECT_EQ(orgs.out, "{\"_id\":\"o1\",\"name\":\"Acme\"}\n{\"_id\":\"o2\",\"name\":\"Initech\"}\n");
  EXPECT_EQ(orgs.err, "");

  Outcome processors = run_admin({"--timeout=5", "processors", "--base-url=" + server.url()});
  EXPECT_EQ(processors.status, 0) << processors.err;
  EXPECT_EQ(processors.out,
            "{\"_id\":\"p1\",\"dependsOn\":null,\"isEnabled\":true,\"options\":{\"k\":[1]},\"orgId\":\"o1\","
            "\"processor\":\"m.C\",\"title\":\"T\"}\n");

  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(received[1].header("Authorization"), std::nullopt);
}

TEST(VeskAdmin, EveryFailureIsOneLineOnStandardErrorAndANonZeroExit) {
  TestHttpServer server(api);
  TestHttpServer slow([](const auto&) { return Reply{200, {}, "[]", 5s}; });
  TestHttpServer missing([](const auto&) { return Reply{404, {}, "missing"}; });
  TestHttpServer garbage([](const auto&) { return Reply{200, {}, "<html>not json</html>"}; });
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  std::string base = server.url();
  std::vector<Case> cases{
      {{"--base-url", missing.url(), "orgs"}, 1, "answered with status 404: missing"},
      {{"--base-url", garbage.url(), "orgs"}, 1, "not JSON"},
      {{"--base-url", slow.url(), "--timeout", "1", "orgs"}, 1, "timed out"},
      {{"--base-url", "http://127.0.0.1:" + std::to_string(vesk::testing::unused_port()), "orgs"}, 1, "failed"},
      {{"orgs"}, 2, "--base-url is required"},
      {{"--base-url", base}, 2, "a command is required"},
      {{"--base-url", base, "users"}, 2, "unknown command 'users'"},
      {{"--base-url", base, "--timeout", "0", "orgs"}, 2, "--timeout takes a positive whole number"},
      {{"--base-url", base, "--timeout", "3s", "orgs"}, 2, "--timeout takes a positive whole number"},
      {{"--base-url", base, "--verbose", "orgs"}, 2, "unknown option '--verbose'"},
      {{"--base-url"}, 2, "--base-url needs a value"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run_admin(c.args);
    EXPECT_EQ(outcome.status, c.status) << c.says << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.says;
    EXPECT_EQ(lines(outcome.err), 1) << outcome.err;
    EXPECT_THAT(outcome.err, StartsWith("vesk-admin: "));
    EXPECT_THAT(outcome.err, HasSubstr(c.says));
  }
}

TEST(VeskAdmin, KeyComesFromAFileOrTheEnvironmentAndNeverGoesOverPlainHttpToAnotherHost) {
  TestHttpServer server(api);
  std::string key_file = ::testing::TempDir() + "vesk_admin_key_" + std::to_string(::getpid());
  std::ofstream(key_file) << "from-file\n";
  EXPECT_EQ(run_admin({"--base-url", server.url(), "--api-key-file", key_file, "orgs"}).status, 0);
  Outcome flag = run_admin({"--base-url", server.url(), "--api-key", "from-flag", "orgs"});
  EXPECT_EQ(flag.status, 0);
  EXPECT_THAT(flag.err, HasSubstr("warning: --api-key is visible to other users"));
  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Authorization"), "Bearer from-file");
  EXPECT_EQ(received[1].header("Authorization"), "Bearer from-flag");
  std::remove(key_file.c_str());

  // 192.0.2.1 is a documentation address: nothing answers there.
  Outcome refused = run_admin({"--base-url", "http://user:secret@192.0.2.1:9/", "orgs"}, {"VESK_ADMIN_API_KEY=k"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.err, HasSubstr("refusing to send the API key over plain http to 192.0.2.1"));
  EXPECT_THAT(refused.err, testing::Not(HasSubstr("secret")));
  Outcome allowed = run_admin({"--base-url", "http://192.0.2.1:9/", "--allow-insecure", "--timeout", "1", "orgs"},
                              {"VESK_ADMIN_API_KEY=k"});
  EXPECT_EQ(allowed.status, 1) << allowed.err;
  EXPECT_EQ(run_admin({"--base-url", "http://192.0.2.1:9/", "--timeout", "1", "orgs"}).status, 1)
      << "no key, no refusal";
}

TEST(VeskAdmin, AnswerNestedTooDeeplyIsOneClearErrorAndExitOne) {
  std::string options = std::string(200000, '[') + std::string(200000, ']');
  TestHttpServer deep([&](const auto&) {
    return Reply{200,
                 {},
                 R"([{"_id": "p1", "orgId": "o1", "title": "T", "processor": "m.C", "isEnabled": true, "options": )" +
                     options + "}]"};
  });
  Outcome outcome = run_admin({"--base-url", deep.url(), "processors"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "vesk-admin: the answer to /admin/system/processors nests arrays and objects deeper than 10000 levels\n");
}

TEST(VeskAdmin, HelpAndVersion) {
  Outcome help = run_admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("VESK_ADMIN_API_KEY"));
  EXPECT_THAT(help.out, HasSubstr("--allow-insecure"));
  EXPECT_THAT(run_admin({"orgs", "--help"}).out, HasSubstr("Print the organisations"));
  Outcome version = run_admin({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith("vesk-admin "));
}

}  // namespace

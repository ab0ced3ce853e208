// Host tools called the way a program in the VM calls them: `korvane` and
// `korvane-<toolkit>` run in the guest reach the C++ toolkits of the client
// configuration through the dev sidecar.
#include <atomic>

#include "client/config/config_services.hpp"
#include "client/core/scopes.hpp"
#include "client/tools/host_callback.hpp"
#include "fixture.hpp"
#include "runtime/time.hpp"

namespace korvane::client::testing {
namespace {

using nlohmann::json;
using Result = std::expected<json, std::string>;

// Adapts a coroutine-returning function to the handler interface, so a test tool can be written as
// a plain lambda. A coroutine lambda keeps its captures in the closure object, not in its frame.
// The closure lives in fn_, so a tool with captures would need this object to outlive the call.
class FnTool : public HostToolHandler {
 public:
  using Fn = std::function<boost::asio::awaitable<Result>(json)>;
  explicit FnTool(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<Result> call(json input) override { co_return co_await fn_(std::move(input)); }

 private:
  Fn fn_;
};

std::shared_ptr<HostToolHandler> tool(FnTool::Fn fn) { return std::make_shared<FnTool>(std::move(fn)); }

// Goes up when a call of the slow tool ends, however it ends. It is shared by the whole test
// program and not reset, so a test must compare it with a value read beforehand. Atomic, so the
// tool and the test may run on different threads.
std::atomic<int> slow_abandoned{0};

std::vector<ToolKit> toolkits() {
  // The properties cover the flag forms: a string, a number, a switch without a value and a
  // repeatable list. The key maxDepth is reached from the command line as --max-depth.
  const json query_schema = json::parse(R"({
    "type": "object",
    "properties": {
      "q": {"type": "string", "minLength": 1},
      "maxDepth": {"type": "integer", "minimum": 1},
      "verbose": {"type": "boolean"},
      "tag": {"type": "array"}
    },
    "required": ["q"]
  })");
  // Wraps the input it received, so a test can see exactly what reached the handler, down to
  // whether a number arrived as 3 or 3.0.
  auto echo = tool([](json input) -> boost::asio::awaitable<Result> { co_return json{{"echo", std::move(input)}}; });
  auto slow = tool([](json) -> boost::asio::awaitable<Result> {
    // Lives in the coroutine frame, so its destructor runs when cancellation unwinds or destroys
    // the frame, and also after a normal finish. With a 60 second sleep and a 200 ms limit, the
    // count shows cancellation.
    struct Abandoned {
      ~Abandoned() { ++slow_abandoned; }
    } guard;
    co_await rt::sleep(std::chrono::seconds(60));
    co_return json("late");
  });
  // Fails in two ways, because they are reported differently: a returned error reaches the caller
  // word for word, while a thrown one is wrapped as Tool "search:fail" failed: followed by its
  // message.
  auto failing = tool([](json input) -> boost::asio::awaitable<Result> {
    if (input.value("throw", false)) throw std::runtime_error("handler blew up");
    co_return std::unexpected(std::string("no such thing"));
  });
  // The order of toolkits and tools here is the order in the listing and in the "Available:"
  // texts, so reordering them breaks the expected strings. The last field of a tool is its own
  // time limit in milliseconds, or nullopt for none of its own.
  return {
      {"search", "Search things",
       {{"query", "Run a query", query_schema, echo, std::nullopt},
        {"slow", "Takes its time", json::object(), slow, 200},
        {"fail", "Fails", json::object(), failing, std::nullopt}}},
      {"secret", "Blocked by policy", {{"read", "Reads", json::object(), echo, std::nullopt}}},
  };
}

// Gives each test a fresh VM with the toolkits above, and helpers that run a guest program and
// check its exit code and output.
class HostTools : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto c = config();
    c.toolkits = toolkits();
    Permissions permissions;
    // Calls are allowed by default and the one rule denies whatever matches secret:*. The pattern
    // is matched against toolkit and tool joined by a colon, so secret:read is refused and
    // search:query passes.
    permissions.binding = RulePermissions<PatternPermissionRule>{
        PermissionMode::Allow, {{PermissionMode::Deny, std::nullopt, std::vector<std::string>{"secret:*"}}}};
    c.permissions = permissions;
    vm_.emplace(create(std::move(c)));
  }
  void TearDown() override {
    // Empty when a test has already shut its VM down, or when SetUp threw before creating it. The
    // VM goes before the base fixture is torn down.
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }
  ExecResult guest(std::string program, std::vector<std::string> args, std::string cwd = "/workspace") {
    ExecOptions options;
    options.cwd = std::move(cwd);
    // A program that exits with an error still yields a result here. The throw is for a run that
    // could not be carried out, which leaves no exit code to check.
    auto r = run(runtime_, vm_->exec_argv(std::move(program), std::move(args), std::move(options)), 30s);
    if (!r) throw std::runtime_error("exec: " + r.error().message());
    return std::move(*r);
  }
  // A successful run's result.
  json ok(std::string program, std::vector<std::string> args, std::string cwd = "/workspace") {
    auto r = guest(std::move(program), std::move(args), std::move(cwd));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    // A failed run may have printed no JSON, and parsing that would throw and hide the exit code
    // failure recorded above. The null value lets the test go on.
    return r.exit_code == 0 ? json::parse(r.stdout_text) : json();
  }
  // A failed run's error text.
  std::string error(std::string program, std::vector<std::string> args) {
    auto r = guest(std::move(program), std::move(args));
    EXPECT_EQ(r.exit_code, 1) << r.stdout_text;
    EXPECT_EQ(r.stdout_text, "");
    // Drops one line end and no more, so an extra blank line in the error output would still fail
    // an exact comparison.
    if (!r.stderr_text.empty() && r.stderr_text.back() == '\n') r.stderr_text.pop_back();
    return r.stderr_text;
  }
  std::optional<Korvane> vm_;
};

TEST_F(HostTools, ListingAndHelp) {
  // Texts can be compared whole because nlohmann::json keeps object keys sorted, so dump() gives
  // the same order on each run.
  EXPECT_EQ(ok("korvane", {}).dump(),
            R"({"usage":"korvane <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})");
  EXPECT_EQ(ok("korvane", {"-h"}), ok("korvane", {}));
  // The secret toolkit is listed although calling it is denied: the policy applies to calls, not
  // to what can be seen.
  EXPECT_EQ(ok("korvane", {"list-tools"}).dump(),
            R"({"toolkits":[{"description":"Search things","name":"search","tools":["query","slow","fail"]},)"
            R"({"description":"Blocked by policy","name":"secret","tools":["read"]}]})");
  EXPECT_EQ(error("korvane", {"list-tools", "nope"}), R"(No toolkit "nope". Available: search, secret)");
  EXPECT_EQ(ok("korvane", {"search"}), ok("korvane-search", {"--help"}));
  auto described = ok("korvane-search", {"query", "-h"});
  EXPECT_EQ(described, ok("korvane", {"search", "query", "--help"}));
  // The flags follow the sorted property names, not the order in the schema text: maxDepth comes
  // before q, tag and verbose, so it is at index 0.
  EXPECT_EQ(described["flags"][0].dump(), R"({"name":"--max-depth","required":false,"type":"integer"})");
  EXPECT_EQ(error("korvane-search", {"nope", "--help"}),
            R"(No tool "nope" in toolkit "search". Available: query, slow, fail)");
  EXPECT_EQ(error("korvane", {"nope"}), R"(No toolkit "nope". Available: search, secret)");
}

TEST_F(HostTools, CallsWithFlagsJsonAndFiles) {
  // A numeric flag is read as a floating-point number, so 3 arrives as 3.0 and still passes as an
  // integer. --verbose takes no value, which is why --tag may follow it directly, and the two
  // --tag values gather into one array.
  EXPECT_EQ(ok("korvane-search", {"query", "--q", "hi", "--max-depth", "3", "--verbose", "--tag", "a", "--tag", "b"})
                .dump(),
            R"({"echo":{"maxDepth":3.0,"q":"hi","tag":["a","b"],"verbose":true}})");
  EXPECT_EQ(ok("korvane", {"search", "query", "--q", "x"}).dump(), R"({"echo":{"q":"x"}})");
  // With --json the text is taken as the input itself, so 2 stays an integer, and the unknown flag
  // after it raises no error.
  EXPECT_EQ(ok("korvane-search", {"query", "--json", R"({"q":"j","maxDepth":2})", "--ignored"}).dump(),
            R"({"echo":{"maxDepth":2,"q":"j"}})");

  ASSERT_TRUE(run(runtime_, vm_->mkdirp("/workspace/sub")));
  ASSERT_TRUE(run(runtime_, vm_->write_file("/workspace/in.json", std::string(R"({"q":"file"})"))));
  ASSERT_TRUE(run(runtime_, vm_->write_file("/workspace/bad.json", std::string("{nope"))));
  EXPECT_EQ(ok("korvane-search", {"query", "--json-file", "in.json"}).dump(), R"({"echo":{"q":"file"}})");
  // Relative paths start from the working directory of the guest process: ../in.json seen from
  // /workspace/sub is the same file as in.json seen from /workspace.
  EXPECT_EQ(ok("korvane-search", {"query", "--json-file", "../in.json"}, "/workspace/sub").dump(),
            R"({"echo":{"q":"file"}})");
  EXPECT_TRUE(error("korvane-search", {"query", "--json-file", "bad.json"}).starts_with("Invalid JSON file: "));
  EXPECT_TRUE(error("korvane-search", {"query", "--json-file", "/none.json"}).starts_with("Invalid JSON file: "));
}

TEST_F(HostTools, BadInputAnswersTheExactText) {
  // Flag parsing comes before the schema check, which decides the wording. "deep" is no number and
  // fails as a flag, while 2.5 and 0 parse and then fail the schema, 0 being shown as 0.0. An
  // empty --q counts as a value and fails on minLength, and --q=x is not split at the equals sign.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"query"}, "Missing required flag: --q"},
      {{"query", "--q"}, "Flag --q requires a value"},
      {{"query", "--q", "x", "--max-depth", "deep"}, R"(Flag --max-depth expects a number, got "deep")"},
      {{"query", "--q", "x", "--max-depth", "2.5"}, "ToolInputSchemaViolation at $.maxDepth: expected integer, got number"},
      {{"query", "--q", "x", "--max-depth", "0"}, "ToolInputSchemaViolation at $.maxDepth: expected integer >= 1, got 0.0"},
      {{"query", "--q", ""}, "ToolInputSchemaViolation at $.q: expected string with minLength 1, got string length 0"},
      {{"query", "--json"}, "Flag --json requires a value"},
      {{"query", "--json-file"}, "Flag --json-file requires a value"},
      {{"query", "--q", "x", "stray"}, R"(Unexpected positional argument: "stray")"},
      {{"query", "--q=x"}, "Unknown flag: --q=x"},
      {{"nope"}, R"(No tool "nope" in toolkit "search". Available: query, slow, fail)"},
      {{"fail"}, "no such thing"},
      {{"fail", "--json", R"({"throw":true})"}, R"(Tool "search:fail" failed: handler blew up)"},
  };
  for (const auto& [args, text] : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(error("korvane-search", args), text);
  }
  EXPECT_TRUE(error("korvane-search", {"query", "--json", "{"}).starts_with("Invalid JSON for --json: "));
  EXPECT_EQ(error("korvane-secret", {"read"}), "-EACCES: blocked by binding.invoke policy for secret:read");
  EXPECT_EQ(error("korvane", {"secret", "read"}), "-EACCES: blocked by binding.invoke policy for secret:read");
}

TEST_F(HostTools, AHangingToolIsAbandonedAtItsLimit) {
  // Other tests call the slow tool too, so only the difference from this value means anything.
  const int before = slow_abandoned.load();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error("korvane-search", {"slow"}), R"(Tool "search:slow" timed out after 200ms)");
  // Generous enough for starting a guest program on a busy machine, yet far below the 60 second
  // sleep, so a pass means the limit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Its work is cancelled, not left running.
  korvane::testing::eventually([&] { return slow_abandoned.load() != before; });
  EXPECT_EQ(slow_abandoned.load(), before + 1);
  // Other calls go on meanwhile.
  EXPECT_EQ(ok("korvane-search", {"query", "--q", "after"}).dump(), R"({"echo":{"q":"after"}})");
}

TEST_F(HostTools, DirectCallsSkipFlagsSchemaAndPolicy) {
  const protocol::OwnershipScope scope{vm_->vm_ownership()};
  // Hands the request straight to the host side, with no guest program in between. The time limit
  // is part of the request: passing 0 below gives "timed out after 0ms", not the 200 ms set on the
  // tool.
  auto call = [&](std::string key, std::string input, std::uint64_t timeout_ms) {
    return run(runtime_, run_host_callback({"inv-1", std::move(key), std::move(input), timeout_ms}, scope), 20s);
  };
  auto direct = call("search:query", R"({"no":"schema"})", 1000);
  EXPECT_EQ(direct.invocation_id, "inv-1");
  EXPECT_EQ(direct.result, R"({"echo":{"no":"schema"}})");
  EXPECT_EQ(direct.error, std::nullopt);
  // The same tool that is denied to guest commands answers here, so the policy check sits on the
  // command path and not in this one.
  EXPECT_EQ(call("secret:read", "{}", 1000).result, R"({"echo":{}})");
  EXPECT_EQ(call("search:slow", "{}", 0).error, R"(Tool "search:slow" timed out after 0ms)");
  EXPECT_EQ(call("nope", "{}", 1000).error, R"(Unknown tool "nope")");
  EXPECT_TRUE(call("search:query", "{", 1000).error->starts_with("Invalid host callback input: "));
  // A command input is a command whatever the key names.
  EXPECT_EQ(call("search:query", R"({"type":"command","command":"korvane","cwd":"/"})", 1000).result,
            R"({"usage":"korvane <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})");
  EXPECT_EQ(call("x", R"({"type":"command","command":"korvane-nope","cwd":"/"})", 1000).error,
            R"(Unknown host callback command "korvane-nope")");
  // Another VM's scope finds no tools.
  auto other = wire_vm_ownership(vm_->connection_id(), vm_->session_id(), "another-vm");
  // Connection and session are the same as above and just the VM id differs, so tools are looked
  // up by the full scope.
  EXPECT_EQ(run(runtime_, run_host_callback({"i", "search:query", "{}", 1000}, other)).error,
            R"(Unknown tool "search:query")");
}

TEST_F(HostTools, ShutdownForgetsTheTools) {
  // Taken while the VM still exists, because the call after shutdown needs its scope and vm_ is
  // empty by then.
  const protocol::OwnershipScope scope{vm_->vm_ownership()};
  shutdown(*vm_);
  vm_.reset();
  auto answer = run(runtime_, run_host_callback({"i", "search:query", "{}", 1000}, scope));
  EXPECT_EQ(answer.error, R"(Unknown tool "search:query")");
}

}  // namespace
}  // namespace korvane::client::testing

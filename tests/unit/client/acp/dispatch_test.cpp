// The agents' requests that fail before any VM work, the parameter readers,
// the error conversions and the permission result.
#include <gtest/gtest.h>

#include "client/acp/agent_requests.hpp"
#include "client/core/scopes.hpp"
#include "support/run_task.hpp"

namespace korvane::client {
namespace {

using nlohmann::json;

// The rows show the order of the checks: JSON syntax, then a string method, then the shape of
// params, then whether the method is known. `nope` with an array is therefore refused for its
// params (-32602) and not as an unknown method (-32601). Missing or null params pass the shape
// check.
TEST(AcpDispatch, ErrorTable) {
  rt::Runtime runtime(1);
  // No VM is registered under this ownership. That is why `fs/read` without params reports the
  // missing VM and not a missing path.
  auto scope = wire_vm_ownership("c-none", "s", "vm-gone");
  struct Case {
    std::string request;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"{", ""},  // parse error: checked by prefix below
      {R"({"id":"a","method":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"method":"fs/read"})", R"({"error":{"code":-32603,"message":"VM is no longer available"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"nope","params":[1]})",
       R"({"error":{"code":-32602,"message":"nope requires object params"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"terminal/nope","params":null})",
       R"({"error":{"code":-32601,"data":{"method":"terminal/nope"},"message":"Method not found: terminal/nope"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"session/request_permission","params":{}})",
       R"({"error":{"code":-32602,"message":"session/request_permission requires a string sessionId"},"id":3,"jsonrpc":"2.0"})"},
      // A question for an unknown VM is rejected with the agent's own option.
      {R"({"id":4,"method":"session/request_permission","params":{"sessionId":"s","options":[{"optionId":"no","kind":"reject_once"}]}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"outcome":{"optionId":"no","outcome":"selected"}}})"},
  };
  for (const Case& c : cases) {
    auto got = korvane::testing::run(runtime, dispatch_acp_host_request(c.request, scope));
    // The text between the two ends is the JSON parser's own and may change with the library, so
    // only the frame around it is compared. The id is null because none could be read.
    if (c.response.empty()) {
      EXPECT_TRUE(got.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << got;
      EXPECT_TRUE(got.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << got;
    } else {
      EXPECT_EQ(got, c.response) << c.request;
    }
  }
}

// Both readers name the method and the parameter in their message. A required string fails alike
// when it is absent and when it has another type, while an optional number treats null as absent
// and fails only on a value of another type.
TEST(AcpDispatch, ParameterReaders) {
  json params{{"n", 5}, {"s", "x"}, {"z", nullptr}, {"neg", -2}};
  EXPECT_EQ(require_acp_string(params, "s", "m"), "x");
  EXPECT_EQ(require_acp_string(params, "n", "fs/read").error(),
            (AcpDispatchError{-32602, "fs/read requires a string n", std::nullopt}));
  EXPECT_EQ(require_acp_string(params, "missing", "m").error().message, "m requires a string missing");
  EXPECT_EQ(optional_acp_number(params, "z", "m").value(), std::nullopt);
  EXPECT_EQ(optional_acp_number(params, "missing", "m").value(), std::nullopt);
  EXPECT_EQ(optional_acp_number(params, "neg", "m").value(), std::optional<double>(-2));
  EXPECT_EQ(optional_acp_number(params, "s", "fs/read").error().message,
            "fs/read requires s to be a number when provided");
}

TEST(AcpDispatch, ErrorConversions) {
  // Context does not hide a kernel error: its own message and code are sent, and neither "read"
  // nor "outer" appears. A plain failure has no such core, so its outermost context becomes the
  // message and "cause" and "inner" stay out of the response.
  Failure kernel = Failure(ClientError::Kernel{"ENOENT", "no such file"}).context("read").context("outer");
  EXPECT_EQ(AcpDispatchError::from(kernel), (AcpDispatchError{-32603, "no such file", json{{"code", "ENOENT"}}}));
  EXPECT_EQ(AcpDispatchError::from(ClientError::PathNotAbsolute{"x"}).message, "Path must be absolute: x");
  Failure plain = Failure(std::string("cause")).context("inner").context("outer");
  EXPECT_EQ(AcpDispatchError::from(plain), (AcpDispatchError{-32603, "outer", std::nullopt}));
  // The byte 0xff is not valid UTF-8 and cannot be serialized as JSON, so the fixed fallback
  // response is returned. As a constant it cannot carry the request's id.
  EXPECT_EQ(acp_error_response(1, -1, "bad \xff", std::nullopt), ACP_FALLBACK_ERROR_RESPONSE);
  EXPECT_EQ(ACP_FALLBACK_ERROR_RESPONSE.size(), 95u);
}

// The kind of an option is what counts, and an option without a kind can still be found by its id,
// as "allow_always" is in the first list. Whatever is chosen must be an id from the request's own
// list, otherwise the answer is cancelled.
TEST(AcpDispatch, PermissionResultNamesOnlyAnOfferedOption) {
  using K = PermissionAnswerKind;
  const json three{{"options", {{{"optionId", "x"}}, {{"optionId", "allow_always"}}, {{"optionId", "y"}}}}};
  const json kinds{{"options", {{{"optionId", "a"}, {"kind", "allow_once"}}, {{"optionId", "b"}, {"kind", "reject_once"}}}}};
  // Entries that are no objects, or whose optionId is no string, are passed over, so the search
  // goes on to "later".
  const json odd{{"options", {7, {{"optionId", 1}, {"kind", "allow_once"}}, {{"optionId", "later"}, {"kind", "allow_once"}}}}};
  // What strict agents offer: ids of their own, told apart by kind.
  const json once_only{{"options", {{{"optionId", "no-forever"}, {"kind", "reject_always"}},
                                    {{"optionId", "ok"}, {"kind", "allow_once"}}}}};
  // An agent that offers only a lasting permission cannot be answered with a single one: AllowOnce
  // must not widen into allow_always, so it ends as cancelled. The other direction, AllowAlways
  // down to allow_once, is accepted.
  const json always_only{{"options", {{{"optionId", "yes-forever"}, {"kind", "allow_always"}}}}};
  const json full{{"options", {{{"optionId", "p-once"}, {"kind", "allow_once"}},
                               {{"optionId", "p-always"}, {"kind", "allow_always"}},
                               {{"optionId", "p-reject"}, {"kind", "reject_once"}},
                               {{"optionId", "p-never"}, {"kind", "reject_always"}}}}};
  struct Case {
    K kind;
    // A reference, so the lists above must outlive the table. The temporaries in its last rows are
    // kept alive as long as the array, because they are bound in a braced aggregate
    // initialization.
    const json& params;
    const char* option;  // null: the answer is cancelled
  };
  const Case cases[] = {
      {K::AllowAlways, three, "allow_always"},
      {K::AllowOnce, kinds, "a"},
      {K::Reject, kinds, "b"},
      {K::AllowOnce, odd, "later"},
      {K::AllowAlways, full, "p-always"},
      {K::AllowOnce, full, "p-once"},
      {K::Reject, full, "p-reject"},
      // No option of the answer's own: one of its sense that grants no more.
      {K::AllowAlways, kinds, "a"},
      {K::AllowAlways, once_only, "ok"},
      {K::Reject, once_only, "no-forever"},
      // Nothing of that sense offered.
      {K::AllowOnce, three, nullptr},
      {K::AllowOnce, always_only, nullptr},
      {K::Reject, three, nullptr},
      {K::AllowAlways, json::object(), nullptr},
      {K::Reject, json{{"options", "allow_once"}}, nullptr},
  };
  for (const Case& c : cases) {
    // Several rows share a list, so a failure prints the params together with the number of the
    // answer kind.
    SCOPED_TRACE(c.params.dump() + " " + std::to_string(static_cast<int>(c.kind)));
    const json expected = c.option ? json{{"outcome", {{"outcome", "selected"}, {"optionId", c.option}}}}
                                   : json{{"outcome", {{"outcome", "cancelled"}}}};
    EXPECT_EQ(build_acp_permission_result(c.kind, c.params), expected);
  }
}

}  // namespace
}  // namespace korvane::client

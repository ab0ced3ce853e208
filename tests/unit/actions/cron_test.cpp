// The cron actions' argument texts (record and tagged-variant errors, the
// map and array forms) and the "cronEvent" payloads' exact keys.
#include "action_fixture.hpp"

#include "actor-plugin/actions/cron.hpp"

namespace korvane::plugin::testing {
namespace {

using CronDecoding = ActionTest;

const CborValue kExec = CborMap{{"type", "exec"}, {"command", "echo"}};

const std::string kDecode = "decode positional action args as newtype: decode positional action args from cbor: ";
// A decoded argument reaches the VM, which here runs no cron jobs.
const std::string kDecoded = "korvane vm does not run cron jobs";

// The argument list of one argument. A nested array goes through CborValue:
// clang reads CborArray{CborArray{...}} as a copy of the inner array.
CborValue one(CborValue arg) { return CborArray{std::move(arg)}; }

CborValue options(CborValue action, std::optional<CborValue> overlap = std::nullopt) {
  CborMap m{{"schedule", "* * * * *"}, {"action", std::move(action)}};
  if (overlap) m.push_back({"overlap", std::move(*overlap)});
  return CborArray{CborValue(std::move(m))};
}

TEST_F(CronDecoding, ScheduleCronArgumentTexts) {
  struct Case {
    CborValue args;
    std::string text;  // after the decoder's prefix; empty: decoded
  };
  const CborValue session_ok = CborMap{{"type", "session"}, {"agent_type", "echo"}, {"prompt", "p"}};
  const Case cases[] = {
      // Map form: both missing names `schedule` first; other keys skipped.
      {CborArray{CborMap{}}, "missing field `schedule`"},
      {CborArray{CborMap{{"action", kExec}}}, "missing field `schedule`"},
      {CborArray{CborMap{{"schedule", "* * * * *"}}}, "missing field `action`"},
      {CborArray{CborMap{{"schedule", nullptr}, {"action", kExec}}}, "invalid type: null, expected a string"},
      {CborArray{CborMap{{"schedule", 5}, {"action", kExec}}}, "invalid type: integer `5`, expected a string"},
      {CborArray{CborMap{{"schedule", "* * * * *"}, {"schedule", "* * * * *"}, {"action", kExec}}},
       "duplicate field `schedule`"},
      {options(kExec, "sometimes"), "unknown variant `sometimes`, expected one of `allow`, `skip`, `queue`"},
      {options(kExec, CborValue()), ""},
      {CborArray{CborMap{{"schedule", "* * * * *"}, {"action", kExec}, {"id", nullptr}, {"other", 1}}}, ""},
      {CborArray{5}, "invalid type: integer `5`, expected a map or array"},
      // The action: internally tagged by "type".
      {options(CborMap{{"command", "echo"}}), "missing field `type`"},
      {options(CborMap{{"type", "shell"}}), "unknown variant `shell`, expected `exec` or `session`"},
      {options(CborMap{{"type", 1}, {"command", "echo"}}), "invalid type: integer `1`, expected variant identifier"},
      {options(CborMap{{"type", "exec"}}), "missing field `command`"},
      {options(CborMap{{"type", "exec"}, {"type", "exec"}, {"command", "a"}}), "duplicate field `type`"},
      {options(CborMap{{"type", "exec"}, {"command", "a"}, {"command", "b"}}), "duplicate field `command`"},
      {options(CborMap{{"type", "exec"}, {"command", "a"}, {"args", "b"}}),
       "invalid type: string \"b\", expected an array"},
      {options("exec"), "invalid type: string \"exec\", expected internally tagged enum CronActionDto"},
      // The session fields keep their underscore: agentType is skipped.
      {options(CborMap{{"type", "session"}, {"agentType", "echo"}, {"prompt", "p"}}), "missing field `agent_type`"},
      {options(CborMap{{"type", "session"}, {"agent_type", "echo"}}), "missing field `prompt`"},
      {options(session_ok), ""},
      // Array forms, fields in declaration order.
      {one(CborArray{}), "invalid length 1, expected struct CronJobOptionsDto with 4 elements"},
      {one(CborArray{nullptr, "* * * * *"}), "invalid length 2, expected struct CronJobOptionsDto with 4 elements"},
      {one(CborArray{nullptr, "* * * * *", CborArray{"exec", "echo", CborArray{"x"}}}), ""},
      {one(CborArray{"id", "* * * * *", CborArray{"exec", "echo"}, "queue"}), ""},
      {one(CborArray{nullptr, "* * * * *", CborArray{"session", "echo"}}),
       "invalid length 1, expected struct variant CronActionDto::Session with 2 elements"},
      {one(CborArray{nullptr, "* * * * *", CborArray{"exec"}}),
       "invalid length 0, expected struct variant CronActionDto::Exec with 2 elements"},
      {one(CborArray{nullptr, "* * * * *", CborArray{}}), "missing field `type`"},
  };
  for (const auto& c : cases) {
    const auto text = err("scheduleCron", c.args);
    if (c.text.empty()) {
      EXPECT_EQ(text, kDecoded) << json_text(c.args);
    } else {
      EXPECT_TRUE(text.ends_with(": " + kDecode + c.text)) << json_text(c.args) << "\n  " << text;
    }
  }
  EXPECT_TRUE(err("cancelCronJob", CborArray{5}).ends_with("invalid type: integer `5`, expected a string"));
  // Whatever listCronJobs is sent is not read.
  EXPECT_EQ(err("listCronJobs", CborArray{5, "x"}), kDecoded);
}

TEST(CronEventPayload, KeysStandInByteOrder) {
  using namespace std::chrono;
  const cron::Instant at{milliseconds(1'700'000'000'123) + microseconds(900)};
  const client::CronEvent events[] = {
      client::CronFire{"j", at},
      client::CronComplete{"j", at, 12.0},
      client::CronError{"j", at, "sidecar error: exec exited with code 1"},
  };
  const std::string expected[] = {
      R"({"event":{"jobId":"j","time":1700000000123,"type":"cron:fire"}})",
      R"({"event":{"durationMs":12.0,"jobId":"j","time":1700000000123,"type":"cron:complete"}})",
      R"({"event":{"error":"sidecar error: exec exited with code 1","jobId":"j","time":1700000000123,"type":"cron:error"}})",
  };
  for (std::size_t i = 0; i < std::size(events); ++i) {
    auto payload = actions::cron::encode_cron_event(events[i]);
    ASSERT_TRUE(payload) << payload.error().chain_text();
    EXPECT_EQ(payload->front(), 0x81);  // a one-element array, as every broadcast
    EXPECT_EQ(as_json(*payload), "[" + expected[i] + "]");
  }
}

}  // namespace
}  // namespace korvane::plugin::testing

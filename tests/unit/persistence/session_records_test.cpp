// Session records over an SQLite actor database: seq numbering, concurrent
// appends, the Markdown transcript and where it may be written.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actor-plugin/persistence/session_records.hpp"
#include "store_fixture.hpp"

namespace korvane::persistence::testing {
namespace {

using nlohmann::json;

// Suspends before every statement, so concurrent callers interleave.
class YieldingSql final : public SqlPort {
 public:
  explicit YieldingSql(SqlPort& inner) : inner_(inner) {}
  boost::asio::awaitable<Result<HeldBytes>> db_query(std::string sql, Bytes params) override {
    // post queues the rest of this coroutine on its own executor instead of carrying straight on,
    // so other appends waiting there get a turn before the statement is sent.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await inner_.db_query(std::move(sql), std::move(params));
  }
  boost::asio::awaitable<Result<HeldBytes>> db_run(std::string sql, Bytes params) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await inner_.db_run(std::move(sql), std::move(params));
  }

 private:
  SqlPort& inner_;
};

class SessionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"s1", "s2"}) ASSERT_TRUE(run(insert_session(sql, {id, "echo", "{}", std::nullopt, 1})));
  }
  // Reads through session_events, so an event that isn't JSON would be missing from the list. A
  // failed read is reported and gives an empty list; ASSERT can't be used in a function that
  // returns a value.
  std::vector<std::int64_t> seqs(const std::string& id) {
    std::vector<std::int64_t> out;
    auto events = run(session_events(sql, id));
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<SessionEventRow>{})) out.push_back(e.seq);
    return out;
  }
  SqliteSql sql;
  SessionLog log;
};

TEST_F(SessionRecords, SeqCountsPerSessionAndRestartsAfterDelete) {
  for (const char* id : {"s1", "s1", "s2", "s1"}) ASSERT_TRUE(run(insert_session_event(sql, log, id, R"({"a":1})")));
  EXPECT_EQ(seqs("s1"), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(seqs("s2"), (std::vector<std::int64_t>{0}));
  ASSERT_TRUE(run(delete_session(sql, log, "s1")));
  EXPECT_FALSE(*run(session_exists(sql, "s1")));
  ASSERT_TRUE(run(insert_session(sql, {"s1", "echo", "{}", std::nullopt, 1})));
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "{}")));
  // The deleted s1 had reached seq 2. Starting again at 0 shows that neither its rows nor its
  // count in the log survived, since either would have led to 3.
  EXPECT_EQ(seqs("s1"), (std::vector<std::int64_t>{0}));
}

// The count is read once per session; after that an append is one INSERT,
// until a failed one makes the next append read it again.
TEST_F(SessionRecords, SeqIsReadOnceAndAgainAfterAFailure) {
  auto statements = [&](std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < sql.calls.size(); ++i) out.push_back(sql.calls[i].sql.substr(0, 6));
    return out;
  };
  auto from = sql.calls.size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "{}")));
  EXPECT_EQ(statements(from), (std::vector<std::string>{"SELECT", "INSERT", "INSERT", "INSERT"}));

  sql.fail_if = [](const std::string& s) { return s.starts_with("INSERT"); };
  EXPECT_FALSE(run(insert_session_event(sql, log, "s1", "{}")));
  sql.fail_if = nullptr;
  sql.calls.clear();
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "{}")));
  EXPECT_EQ(statements(0), (std::vector<std::string>{"SELECT", "INSERT"}));
  // The loop wrote seqs 0 to 2. The failed append leaves no gap, because the next one counts the
  // rows again and takes 3.
  EXPECT_EQ(seqs("s1"), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// Re-recording a row updates it in place: a REPLACE would delete the old row
// and, through the foreign key's cascade, every event of the session.
TEST_F(SessionRecords, ReRecordingASessionKeepsItsEvents) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "{}")));
  ASSERT_TRUE(run(insert_session(sql, {"s1", "thinking", R"({"a":1})", R"({"name":"x"})", 7})));
  EXPECT_EQ(seqs("s1"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(*run(session_agent_type(sql, "s1")), "thinking");
  auto listed = *run(list_sessions(sql));
  ASSERT_EQ(listed.size(), 2u);
  // s2 still has created_at 1, so s1, now at 7, is listed after it. The size of 2 shows that no
  // second s1 row was added.
  EXPECT_EQ(listed[1].session_id, "s1");
  EXPECT_EQ(listed[1].created_at, 7);
}

// All twenty appends share one log and give way before each statement, so others get going while
// the first is still reading the count. An append numbered from a count read before another's
// INSERT landed would repeat that seq.
TEST_F(SessionRecords, ConcurrentAppendsNeverShareASeq) {
  YieldingSql yielding(sql);
  boost::asio::io_context io;
  for (int i = 0; i < 20; ++i)
    boost::asio::co_spawn(io, insert_session_event(yielding, log, "s1", "{}"), [](std::exception_ptr, Result<void> r) {
      EXPECT_TRUE(r);
    });
  // The coroutines run here, and run returns once no work is left, so the check below sees all
  // twenty appends finished.
  io.run();
  std::vector<std::int64_t> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(seqs("s1"), expected);
}

TEST_F(SessionRecords, EventsThatAreNotJsonAreLeftOut) {
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", R"({"method":"user_prompt","params":{"text":"hi"}})")));
  // The append accepts this text, and session_events drops it on reading. It still uses up seq 1,
  // so the list goes from 0 to 2. The array after it is valid JSON and stays, though it is no
  // object.
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "{not json")));
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", "[1]")));
  auto events = *run(session_events(sql, "s1"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 0);
  EXPECT_EQ(events[1].seq, 2);
  EXPECT_EQ(events[1].event, json::parse("[1]"));
  EXPECT_EQ(events[0].session_id, "s1");
}

// Builds one streamed piece of text, found at params.update.content.text. nlohmann::json makes an
// object from a braced list of pairs that start with a string, so one brace level more or less
// changes the shape.
json chunk(std::string_view kind, std::string_view text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

TEST(TranscriptMarkdown, Sections) {
  EXPECT_EQ(render_transcript_markdown("s", {}), "# Session transcript: s\n");
  // Some of these must leave no section at all: the prompt whose text is the number 5, the plan
  // update and the bare array.
  const std::vector<json> events{
      json::parse(R"({"method":"user_prompt","params":{"text":"hi"}})"),
      chunk("agent_message_chunk", "Hel"),
      chunk("agent_message_chunk", "lo"),
      chunk("agent_thought_chunk", "hmm"),
      json::parse(R"({"method":"user_prompt","params":{"text":5}})"),
      json::parse(R"({"params":{"update":{"sessionUpdate":"tool_call_update","title":"Read","status":"done",)"
                  R"("content":[{"content":{"text":"out"}},{"text":"plain"},{"other":1}]}}})"),
      json::parse(R"({"params":{"update":{"sessionUpdate":"tool_call"}}})"),
      json::parse(R"({"params":{"update":{"sessionUpdate":"tool_call","kind":"edit"}}})"),
      json::parse(R"({"params":{"update":{"sessionUpdate":"plan"}}})"),
      json::parse(R"([1, 2])"),
  };
  // Consecutive message chunks stay separate sections. A tool call is headed by its title, else
  // its kind, else the words "tool call", with the status in brackets when there is one. Each
  // content item with text, nested under content or held directly, becomes a fenced block, and the
  // item with just "other" adds nothing.
  EXPECT_EQ(render_transcript_markdown("s", events),
            "# Session transcript: s\n"
            "\n## User\n\nhi\n"
            "\n## Assistant\n\nHel\n"
            "\n## Assistant\n\nlo\n"
            "\n## Assistant (thinking)\n\nhmm\n"
            "\n### Tool call: Read (done)\n\n```\nout\n```\n\n```\nplain\n```\n"
            "\n### Tool call: tool call\n"
            "\n### Tool call: edit\n");
}

TEST_F(SessionRecords, TranscriptIsWrittenIntoTheStoreAndRewritten) {
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", R"({"method":"user_prompt","params":{"text":"hi"}})")));
  EXPECT_EQ(run(reconstruct_transcript_to_file(sql, "s1")).value_or("!"), "/root/.korvane/threads/s1.md");
  ASSERT_TRUE(run(insert_session_event(sql, log, "s1", chunk("agent_message_chunk", "yo").dump())));
  // The second call builds the whole file again and replaces the first. Appending to it would
  // repeat the heading and the prompt.
  ASSERT_TRUE(run(reconstruct_transcript_to_file(sql, "s1")));
  auto content = run(read_file(sql, "/root/.korvane/threads/s1.md"));
  ASSERT_TRUE(content) << content.error();
  auto bytes = util::base64_decode(*content).value_or(Bytes{});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "# Session transcript: s1\n\n## User\n\nhi\n\n## Assistant\n\nyo\n");
}

TEST_F(SessionRecords, TranscriptStopsAtTheFirstStoreFailure) {
  ASSERT_TRUE(run(ensure_fs_root(sql)));
  // Octal 0100644 is 33188, the mode of a regular file. With /root a file, the directories the
  // transcript needs below it can't be made.
  ASSERT_TRUE(run(write_file(sql, "/root", "", 0100644)));
  auto r = run(reconstruct_transcript_to_file(sql, "s1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ENOTDIR") || r.error().starts_with("EEXIST")) << r.error();
}

TEST_F(SessionRecords, UnsafeIdsNameNoTranscriptFile) {
  // The length 3 keeps the NUL inside the last id; the literal alone would end after "a". The
  // others are empty, dot names or hold a slash, which would change where the path leads.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3)}) {
    const auto calls = sql.calls.size();
    auto r = run(reconstruct_transcript_to_file(sql, id));
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().ends_with(" cannot name a transcript file")) << r.error();
    EXPECT_EQ(sql.calls.size(), calls) << "nothing reached the database for " << id;
  }
  EXPECT_TRUE(is_safe_transcript_id("dev-1.2_x"));
}

}  // namespace
}  // namespace korvane::persistence::testing

/*
 * Checks who owns the host's buffers as results, events and replies cross the plug-in boundary.
 * The decoding tests feed hand-made completions to the static decoders and watch host_frees, which
 * counts buffers given back to the fake host. The fixture tests drive a real HostCtx against
 * FakeHost, which records retains, releases, replies and calls. Each test that reads host_frees
 * sets it to zero first, because the counter is shared by them all.
 */
#include "actor-plugin/host_ctx.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace korvane::plugin {
namespace {

using namespace testing;

// Builds the completion a host would send, with a buffer whose release shows up in host_frees. The
// returned HostResult takes charge of that buffer, so a test hands it on and never frees it
// itself.
HostResult completion(std::uint32_t status, const Bytes& bytes) {
  return HostResult(SendResult{status, 0, host_buf(bytes)});
}

// Status 0 gives the bytes and any other status in the table gives an error whose text is the
// buffer read as UTF-8. Each invalid byte becomes U+FFFD: 0xff, 'a', 0xc3 turns into a replacement
// character, an "a" and another replacement character.
TEST(HostCtxDecode, ResultsAndTheirBuffers) {
  struct Case {
    std::uint32_t status;
    Bytes bytes;
    std::optional<Bytes> ok;
    std::string err;
  };
  const Case cases[] = {
      {0, {1, 2, 3}, Bytes{1, 2, 3}, ""},
      {0, {}, Bytes{}, ""},
      {4, {}, std::nullopt, ""},  // closed without a result: the empty text
      {1, {0xff, 'a', 0xc3}, std::nullopt, "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {3, {'n', 'o'}, std::nullopt, "no"},  // the status is not part of the text
  };
  for (const auto& c : cases) {
    host_frees = 0;
    {
      // The result lives in its own block so that the count can be read twice: while the bytes are
      // still held, and after they are destroyed.
      auto got = host_ctx::decode_result(completion(c.status, c.bytes));
      if (c.ok) {
        ASSERT_TRUE(got) << c.status;
        EXPECT_EQ(*got, *c.ok);
        // Read where the host put them: the buffer goes with the bytes, not before.
        EXPECT_EQ(host_frees, c.ok->empty() ? 1 : 0) << c.status;
      } else {
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error(), c.err);
      }
    }
    // By now exactly one release has happened on each path, so a leak (0) and a double release (2)
    // both fail here.
    EXPECT_EQ(host_frees, 1) << c.status;
  }
  // The plug-in's own "closed" result owns nothing.
  host_frees = 0;
  auto closed = host_ctx::decode_result(HostResult());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "");
  EXPECT_EQ(host_frees, 0);
}

TEST(HostCtxDecode, EventsAndTheirBuffers) {
  struct Case {
    std::uint32_t status;
    Bytes bytes;
    bool event;
  };
  // The id has eight different bytes, so a wrong byte order or a cut-off id would change the value
  // compared below.
  const Bytes twelve = event_bytes(9, 0x0102030405060708);
  const Case cases[] = {
      {0, Bytes(twelve.begin(), twelve.end() - 1), false},  // 11 bytes: not an event
      {0, twelve, true},
      {1, twelve, false},  // released unread
      {0, {}, false},
  };
  for (const auto& c : cases) {
    host_frees = 0;
    auto ev = host_ctx::decode_event(completion(c.status, c.bytes));
    // Unlike a successful result with bytes, an event holds on to no host buffer: the release has
    // happened by the time decode_event returns, also when the bytes were rejected.
    EXPECT_EQ(host_frees, 1) << c.bytes.size();
    ASSERT_EQ(ev.has_value(), c.event) << c.bytes.size();
    if (ev) {
      EXPECT_EQ(ev->kind, 9u);
      EXPECT_EQ(ev->request_id, 0x0102030405060708u);
      EXPECT_TRUE(ev->payload.empty());
    }
  }
}

class HostCtxCalls : public ::testing::Test {
 protected:
  FakeHost host;
  rt::Runtime runtime{2};
};

TEST_F(HostCtxCalls, CopiesRetainAndDropsRelease) {
  {
    HostCtx ctx = HostCtx::adopt(host.adopted());
    {
      // At the end of this block b, c and moved give back one reference each, while the moved-from
      // a gives back none, which makes the three releases expected below. The fourth comes from
      // ctx itself.
      HostCtx a = ctx, b = ctx, c = b;
      HostCtx moved = std::move(a);  // a move takes no reference
      EXPECT_EQ(host.retains, 4u);   // the adopted one and three copies
      EXPECT_EQ(host.releases, 0u);
    }
    EXPECT_EQ(host.releases, 3u);
  }
  EXPECT_EQ(host.releases, 4u);
}

TEST_F(HostCtxCalls, RepliesPassExactlyTheirBytes) {
  HostCtx ctx = HostCtx::adopt(host.adopted());
  ctx.reply_err(7, "");
  ctx.reply_err(8, "no such file");
  ctx.reply_ok(9, {});
  ctx.reply_ok(10, Bytes{0xf6});
  ASSERT_EQ(host.replies.size(), 4u);
  for (int i : {0, 2}) {  // empty: the dummy address with the no-op release
    const OwnedBuf& raw = host.replies[i].raw;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(raw.data), 1u);
    EXPECT_EQ(raw.len, 0u);
    EXPECT_EQ(raw.cap, 0u);
    EXPECT_EQ(raw.free, &abi::noop_free);
  }
  EXPECT_EQ(host.replies[0].id, 7u);
  EXPECT_FALSE(host.replies[1].ok);
  EXPECT_EQ(host.replies[1].raw.len, 12u);
  EXPECT_EQ(std::string(host.replies[1].bytes.begin(), host.replies[1].bytes.end()), "no such file");
  EXPECT_TRUE(host.replies[3].ok);
  EXPECT_EQ(host.replies[3].bytes, Bytes{0xf6});
}

TEST_F(HostCtxCalls, DeferredCallsCompletedBeforeTheSlotReturns) {
  HostCtx ctx = HostCtx::adopt(host.adopted());
  // The answers are used up in call order: rows for db_query, an error for db_run, and a success
  // with one byte for db_exec.
  host.sql_answers = {{0, {0x80}}, {1, {'b', 'a', 'd'}}, {0, {'x'}}};
  host_frees = 0;
  auto rows = block_on(runtime.executor(), ctx.db_query("SELECT 1", Bytes{0x80}));
  auto failed = block_on(runtime.executor(), ctx.db_run("DELETE", Bytes{0x80}));
  auto exec = block_on(runtime.executor(), ctx.db_exec("CREATE TABLE t(x)"));  // its success bytes are dropped
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, Bytes{0x80});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad");
  EXPECT_TRUE(exec);
  // The two releases are those of the error text and of db_exec's unused byte. The third follows
  // only when the rows are reset.
  EXPECT_EQ(host_frees, 2);  // the rows are still read where the host put them
  rows->reset();
  EXPECT_EQ(host_frees, 3);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"db_query", "db_run", "db_exec"}));
  EXPECT_EQ(host.call_bytes[2], (Bytes{'C', 'R', 'E', 'A', 'T', 'E', ' ', 'T', 'A', 'B', 'L', 'E', ' ', 't', '(', 'x', ')'}));
}

TEST_F(HostCtxCalls, AnAbandonedWaitReleasesTheLateCompletion) {
  HostCtx ctx = HostCtx::adopt(host.adopted());
  { auto pending = ctx.request_next_event(); }  // the waiter is gone
  // The fake host still holds the callback and its context. The callback must therefore stay
  // callable after the waiter is destroyed, and it has to release the buffer as nobody else will.
  auto late = host.take_pending();
  ASSERT_TRUE(late);
  host_frees = 0;
  const SendResult r{0, 0, host_buf(event_bytes(0, 1, {1, 2}))};
  late->first(late->second, &r);
  EXPECT_EQ(host_frees, 1);
}

}  // namespace
}  // namespace korvane::plugin

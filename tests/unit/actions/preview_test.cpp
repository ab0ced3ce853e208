// Signed preview URLs: the minted token and its reply, lifetimes and their
// saturation, what the database holds, and expiry.
#include <limits>
#include <regex>
#include <set>

#include "action_fixture.hpp"
#include "actor-plugin/actions/preview_tokens.hpp"
#include "actor-plugin/host_sql.hpp"
#include "actor-plugin/http/preview_proxy.hpp"

namespace korvane::plugin::testing {
namespace {

// The latest expiry a signed 64-bit millisecond time can hold, and the value that sums and
// products too large for it are cut to.
constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max();

TEST(PreviewLifetime, DefaultsAndSaturation) {
  struct Case {
    std::int64_t now;
    std::uint64_t ttl;
    std::int64_t expires;
  };
  // The lifetime is in seconds and 0 selects one hour. max_ms / 1000 seconds is the longest
  // lifetime whose product still fits: it gives 9223372036854775000 ms, 807 short of the limit.
  // One second more overflows the product, and a start time of 1000 overflows the sum; both must
  // yield max_ms and not wrap to a negative time.
  const Case cases[] = {
      {1000, 0, 1000 + 3600000},
      {1000, 60, 61000},
      {0, 1, 1000},
      {1000, std::numeric_limits<std::uint64_t>::max(), max_ms},
      {1000, static_cast<std::uint64_t>(max_ms), max_ms},
      {0, static_cast<std::uint64_t>(max_ms / 1000), max_ms / 1000 * 1000},
      {1000, static_cast<std::uint64_t>(max_ms / 1000), max_ms},  // the sum saturates
      {0, static_cast<std::uint64_t>(max_ms / 1000) + 1, max_ms},
      {max_ms - 5, 1, max_ms},
  };
  for (const auto& c : cases) EXPECT_EQ(preview::expires_at_for(c.now, c.ttl), c.expires) << c.now << " " << c.ttl;
}

TEST(PreviewToken, IsARandomVersion4Uuid) {
  // The fixed 4 is the UUID version, and [89ab] admits the four digits that the variant bits
  // allow. regex_match has to cover the whole string, so extra characters fail too.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = preview::new_token();
    // A fatal check, because the lines below dereference the token.
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(std::regex_match(*t, uuid)) << *t;
    seen.insert(*t);
  }
  // The set drops duplicates, so 64 entries mean that no two of the 64 tokens were equal.
  EXPECT_EQ(seen.size(), 64u);
}

// These tests mint tokens through the action itself and then compare the reply with the rows in
// the database and with what preview::resolve finds.
class Preview : public ActionTest {
 protected:
  struct Minted {
    std::string path, token;
    std::uint64_t port = 0;
    double expires_at = 0;
  };
  Minted create(CborValue port, CborValue ttl) {
    // Port and lifetime are taken as CBOR values, so a test can pass numbers of any width, such as
    // the largest unsigned 64-bit lifetime.
    auto r = act("createSignedPreviewUrl", CborArray{std::move(port), std::move(ttl)});
    EXPECT_TRUE(r && r->ok) << (r ? r->text() : "no reply");
    if (!r || !r->ok) return {};
    auto v = abi::codec::read_cbor(r->bytes);
    const auto& m = *v->as_map();
    // The reply's keys have a fixed order. Checking it here is what allows the next line to pick
    // the values by index.
    EXPECT_EQ(json_text(CborArray{m[0].key, m[1].key, m[2].key, m[3].key}), R"(["path","token","port","expiresAt"])");
    // expiresAt is sent as a float while the port is an integer, so a change of either type in the
    // reply breaks this line.
    return {*m[0].value.as_text(), *m[1].value.as_text(), m[2].value.as_integer()->bits, *m[3].value.as_float()};
  }
  std::vector<persistence::Row> rows() {
    auto r = run(persistence::query_rows(*ctx_, "SELECT token, port, created_at, expires_at FROM korvane_preview_tokens", {}));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<persistence::Row>{};
  }
};

TEST_F(Preview, CreateStoresTheDigestAndAnswersTheToken) {
  // The action reads the clock itself, so the exact creation time is unknown. The two readings
  // around both calls bound it, and the expiries are checked against these bounds plus 3600000 ms
  // or 60000 ms.
  const auto before = persistence::now_ms();
  auto a = create(3000, 0);
  auto b = create(3000, 60);
  const auto after = persistence::now_ms();
  EXPECT_EQ(a.token.size(), 36u);
  EXPECT_EQ(a.path, "/request/preview/" + a.token);
  EXPECT_EQ(a.port, 3000u);
  EXPECT_NE(a.token, b.token);
  EXPECT_GE(a.expires_at, double(before + 3600000));
  EXPECT_LE(a.expires_at, double(after + 3600000));
  EXPECT_GE(b.expires_at, double(before + 60000));
  EXPECT_LE(b.expires_at, double(after + 60000));

  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  std::set<std::string> digests;
  for (auto& row : stored) {
    // The token column holds the digest, so the stored text cannot be used as a URL token. The
    // digests are collected in a set because the query asks for no row order.
    digests.insert(row["token"].get<std::string>());
    EXPECT_EQ(row["port"], 3000);
    EXPECT_GE(row["created_at"].get<std::int64_t>(), before);
    EXPECT_LE(row["created_at"].get<std::int64_t>(), after);
  }
  EXPECT_EQ(digests, (std::set<std::string>{preview::token_digest(a.token), preview::token_digest(b.token)}));
  // resolve hashes what it is given before the lookup. Passing the stored digest hashes it a
  // second time, so it matches no row.
  EXPECT_EQ(run(preview::resolve(*ctx_, a.token)), std::optional<std::uint16_t>(3000));
  EXPECT_EQ(run(preview::resolve(*ctx_, preview::token_digest(a.token))), std::nullopt);  // the digest is no token
}

TEST_F(Preview, HugeTtlGivesTheLargestExpiry) {
  auto m = create(1, CborValue(std::numeric_limits<std::uint64_t>::max()));
  // A double cannot hold max_ms exactly, so the expected value goes through the same rounding as
  // the reply.
  EXPECT_EQ(m.expires_at, static_cast<double>(max_ms));
  // The database column is an integer and keeps the exact limit, without the rounding seen in the
  // reply.
  EXPECT_EQ(rows().at(0)["expires_at"], max_ms);
  EXPECT_TRUE(run(preview::resolve(*ctx_, m.token)));
}

TEST_F(Preview, ArgumentsAreUnsignedNumbers) {
  // The rows cover a negative and a fractional lifetime, a port one above 65535, a negative port,
  // a number given as text and a missing lifetime. No row may be stored for any of them.
  const CborValue bad[] = {CborArray{3000, -1}, CborArray{3000, 1.5}, CborArray{65536, 60}, CborArray{-1, 60},
                           CborArray{3000, "60"}, CborArray{3000}};
  for (const auto& args : bad) EXPECT_NE(err("createSignedPreviewUrl", args), "") << json_text(args);
  EXPECT_NE(err("createSignedPreviewUrl", CborArray{3000, -1}).find("expected a u64"), std::string::npos);
  EXPECT_TRUE(rows().empty());
}

TEST_F(Preview, ExpireDeletesTheRowAndUnknownTokensAreNull) {
  auto m = create(3000, 60);
  // Expiring an unknown token succeeds with null and leaves other rows alone. Repeating the call
  // for a deleted token gives the same answer, so a caller can retry and cannot tell the two cases
  // apart.
  EXPECT_EQ(ok("expireSignedPreviewUrl", CborArray{"no-such-token"}), "null");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(ok("expireSignedPreviewUrl", CborArray{m.token}), "null");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(run(preview::resolve(*ctx_, m.token)), std::nullopt);
  EXPECT_EQ(ok("expireSignedPreviewUrl", CborArray{m.token}), "null");
  EXPECT_NE(err("expireSignedPreviewUrl", CborArray{5}).find("invalid type"), std::string::npos);
}

TEST_F(Preview, AFailedInsertHandsOutNoToken) {
  // Without its table the insert fails. The action must then answer with the database error,
  // because a token that was not stored could not be resolved later.
  sql("DROP TABLE korvane_preview_tokens");
  auto text = err("createSignedPreviewUrl", CborArray{3000, 60});
  EXPECT_NE(text.find("korvane_preview_tokens"), std::string::npos) << text;
  EXPECT_EQ(logs().back().text, "korvane action failed: " + text);
}

}  // namespace
}  // namespace korvane::plugin::testing

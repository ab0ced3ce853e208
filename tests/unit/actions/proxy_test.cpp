// The preview proxy: where a request goes, token lookup by digest and
// expiry, what reaches the guest, and the status of every failure.
#include "actor-plugin/http/preview_proxy.hpp"

#include "action_fixture.hpp"
#include "actor-plugin/actions/preview_tokens.hpp"
#include "actor-plugin/host_sql.hpp"

namespace korvane::plugin::testing {
namespace {

TEST(PreviewTarget, SplitsTokenPathAndQuery) {
  struct Case {
    std::string uri;
    std::optional<std::string> token, path, query;
  };
  // The token ends at the next slash and the rest is the path to forward, "/" when nothing
  // follows. A scheme and host in front are skipped and a fragment is dropped. "/preview/" still
  // counts as a target, with an empty token, while "/previewx/abc" does not, because the prefix
  // includes its closing slash.
  const Case cases[] = {
      {"/preview/abc/index.html?x=1", "abc", "/index.html", "x=1"},
      {"/preview/abc", "abc", "/", std::nullopt},
      {"/preview/abc/", "abc", "/", std::nullopt},
      {"/preview/", "", "/", std::nullopt},
      {"/preview/t/a/b#frag", "t", "/a/b", std::nullopt},
      {"http://host:8080/preview/t/x?q=2#f", "t", "/x", "q=2"},
      {"/previewx/abc", std::nullopt, std::nullopt, std::nullopt},
      {"/prev", std::nullopt, std::nullopt, std::nullopt},
      {"http://host", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = http::preview_target(c.uri);
    // A fatal check: when both sides agree that there is no target the loop moves on, otherwise
    // the fields below can be dereferenced.
    ASSERT_EQ(t.has_value(), c.token.has_value()) << c.uri;
    if (!t) continue;
    EXPECT_EQ(t->token, *c.token) << c.uri;
    EXPECT_EQ(t->forward_path, *c.path) << c.uri;
    EXPECT_EQ(t->has_query, c.query.has_value()) << c.uri;
    if (c.query) {
      EXPECT_EQ(t->query, *c.query) << c.uri;
    }
  }
}

// The fixture calls the proxy directly with an encoded request and turns its encoded reply into
// one line of text, so a test can compare status, headers and body at once.
class Proxy : public ActionTest {
 protected:
  // The first expiry is the largest signed 64-bit time and the second is 1 ms after the epoch,
  // long past. The third row stores the bare text 'plain' in place of a digest, so that a lookup
  // which skipped the hashing would find it.
  Proxy() {
    // A live token and an expired one, stored as their digests.
    sql("INSERT INTO korvane_preview_tokens (token, port, expires_at, created_at) VALUES ('" +
        preview::token_digest("live") + "', 3000, 9223372036854775807, 0), ('" + preview::token_digest("old") +
        "', 3001, 1, 0), ('plain', 3002, 9223372036854775807, 0)");
  }
  static Bytes request(std::string uri, CborMap headers = {}, CborValue body = CborBytes{}) {
    return cbor(CborMap{{"method", "POST"}, {"uri", std::move(uri)}, {"headers", std::move(headers)}, {"body", std::move(body)}});
  }
  // Passing no VM hands the proxy a null pointer, which it must answer with a status.
  std::string proxy(const Bytes& payload, bool with_vm = true) {
    return as_json_status(run(http::proxy_preview(payload, *ctx_, with_vm ? &vm_ : nullptr)));
  }
  static std::string as_json_status(const Bytes& reply) {
    // Reads status, headers and body by their position in the reply's map. An empty body adds
    // nothing to the text, so an expected "404 {}" also proves that the body is empty.
    auto v = abi::codec::read_cbor(reply);
    if (!v) return "! not cbor";
    const auto& m = *v->as_map();
    std::string out = std::to_string(m[0].value.as_integer()->bits) + " " + json_text(m[1].value);
    const auto& body = m[2].value.as_bytes()->data;
    if (!body.empty()) out += " " + std::string(body.begin(), body.end());
    return out;
  }
  std::size_t token_rows() {
    auto rows = run(persistence::query_rows(*ctx_, "SELECT token FROM korvane_preview_tokens", {}));
    // A failed query yields 99, which matches none of the expected counts, so the comparison fails
    // instead of passing as an empty table.
    return rows ? rows->size() : 99;
  }
};

TEST_F(Proxy, ForwardsPathQueryHeadersAndBody) {
  client::HttpResponse answer;
  answer.status = 201;
  answer.headers = {{"Content-Type", "text/plain"}, {"X-Twice", "1"}, {"x-twice", "2"}};
  answer.body = bytes_of("made");
  vm_.fetch_answer = answer;
  // The body may also be an array of byte values: 104 and 105 arrive in the guest as "hi". Of the
  // repeated Accept header the last value is the one forwarded.
  auto reply = proxy(request("/preview/live/api/items?page=2", CborMap{{"Accept", "a"}, {"Accept", "b"}},
                             CborArray{104, 105}));
  EXPECT_EQ(reply, R"(201 {"content-type":"text/plain","x-twice":"2"} made)");
  ASSERT_EQ(vm_.fetches.size(), 1u);
  const auto& [port, req] = vm_.fetches[0];
  EXPECT_EQ(port, 3000);
  EXPECT_EQ(req.method, "POST");
  // The prefix and the token are cut off before the request reaches the guest, while the query is
  // carried over unchanged.
  EXPECT_EQ(req.uri, "/api/items?page=2");
  // Request header names keep their case on the way in; the names in the reply are lower-cased.
  EXPECT_EQ(req.headers, (client::HttpHeaders{{"Accept", "b"}}));
  EXPECT_EQ(req.body, "hi");
}

TEST_F(Proxy, FailuresAreBareStatuses) {
  struct Case {
    Bytes payload;
    bool with_vm;
    std::string reply;
  };
  // The order of the checks shows in the statuses. A payload of the wrong shape, with a missing
  // body or a repeated key, is 400. An unmatched path, an unknown token or an absent VM is 404. A
  // bad header name is 400 even for a live token, and a guest that cannot be reached is 502.
  const Case cases[] = {
      {cbor(CborArray{"GET", "/preview/live"}), true, "400 {}"},
      {cbor(CborMap{{"method", "GET"}, {"uri", "/preview/live"}, {"headers", CborMap{}}}), true, "400 {}"},
      {cbor(CborMap{{"method", "GET"}, {"method", "GET"}, {"uri", "/"}, {"headers", CborMap{}}, {"body", CborBytes{}}}),
       true, "400 {}"},
      {request("/other"), true, "404 {}"},
      {request("/preview/unknown/"), true, "404 {}"},
      {request("/preview/plain/"), true, "404 {}"},  // only digests are looked up
      {request("/preview/live/"), false, "404 {}"},
      {request("/preview/live/", CborMap{{"Bad Name", "x"}}), true, "400 {}"},
      {request("/preview/live/"), true, "502 {}"},  // nothing listens
  };
  for (const auto& c : cases) EXPECT_EQ(proxy(c.payload, c.with_vm), c.reply);
  // Still the three rows from the constructor: none of the failures above deletes a token.
  EXPECT_EQ(token_rows(), 3u);  // a valid token stays without a VM
  // Pins the wire form: 0xA3 opens a map of three, 0x19 0x01 0x94 is 404 as a two-byte integer,
  // 0xA0 is the empty header map and 0x40 the empty byte string.
  EXPECT_EQ(http::encode_resp(404, {}, {}),
            (Bytes{0xA3, 0x66, 's', 't', 'a', 't', 'u', 's', 0x19, 0x01, 0x94, 0x67, 'h', 'e', 'a', 'd', 'e', 'r',
                   's', 0xA0, 0x64, 'b', 'o', 'd', 'y', 0x40}));
}

TEST_F(Proxy, ExpiredTokenIsDeleted) {
  // Looking up an expired token removes its row, so the count falls from 3 to 2. The caller sees
  // the same 404 as for an unknown token, and the guest is not contacted.
  EXPECT_EQ(proxy(request("/preview/old/")), "404 {}");
  EXPECT_EQ(token_rows(), 2u);
  EXPECT_TRUE(vm_.fetches.empty());
}

TEST_F(Proxy, ExpiryDeletesByDigest) {
  // expire takes the token as the caller knows it and hashes it to find the row.
  ASSERT_TRUE(run(preview::expire(*ctx_, "live")));
  EXPECT_EQ(token_rows(), 2u);
  // Pins the digest's exact text. Rows already stored can be matched only while the digest
  // function gives the same output for the same token.
  EXPECT_EQ(preview::token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvane::plugin::testing

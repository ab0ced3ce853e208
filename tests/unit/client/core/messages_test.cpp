// JSON-RPC messages read and written, and byte streams over a broadcast.
#include "fixture.hpp"

#include "actor-plugin/actions/client_records.hpp"
#include "client/core/byte_stream.hpp"
#include "client/core/json_rpc.hpp"

namespace korvane::client::testing {
namespace {

std::vector<std::uint8_t> encode(const JsonRpcResponse& r) {
  // value() throws if encoding fails, which ends the test with an error instead of comparing wrong
  // bytes.
  return abi::codec::encode_json_compat_to_vec(r).value();
}

TEST(JsonRpc, ResponsesAreWrittenWithTheirEntryCount) {
  // {"jsonrpc":"2.0","id":null}
  const std::vector<std::uint8_t> bare = {0xA2, 0x67, 'j', 's', 'o', 'n', 'r', 'p', 'c', 0x63, '2',
                                          '.',  '0',  0x62, 'i', 'd', 0xF6};
  EXPECT_EQ(encode({"2.0", std::nullopt, std::nullopt, std::nullopt}), bare);
  // An id that is absent and an id that is explicitly null are written the same way, while an
  // absent result or error is left out altogether.
  EXPECT_EQ(encode({"2.0", JsonRpcId(std::monostate{}), std::nullopt, std::nullopt}), bare);

  auto both = encode({"2.0", JsonRpcId(std::int64_t{7}), nlohmann::json(1),
                      JsonRpcError{-32000, "x", std::nullopt}});
  // The count in the first byte follows the members present: 0xA2 for the two entries above, 0xA4
  // here, where result and error are added. The writer accepts both together.
  EXPECT_EQ(both[0], 0xA4);
  // ... "error": {"code": -32000, "message": "x"}: a two-entry map, code negative.
  const std::vector<std::uint8_t> error_tail = {0xA2, 0x64, 'c', 'o', 'd', 'e', 0x39, 0x7C, 0xFF,
                                                0x67, 'm',  'e', 's', 's', 'a', 'g', 'e', 0x61, 'x'};
  // Without this check, stepping back from the end could leave the buffer. The error is written
  // last, so its bytes are compared with the tail.
  ASSERT_GE(both.size(), error_tail.size());
  EXPECT_TRUE(std::equal(error_tail.begin(), error_tail.end(), both.end() - error_tail.size()));
}

TEST(JsonRpc, Readers) {
  // A null result reads as no result, and further down a null id as no id. The number 7 and the
  // string "7" remain different ids.
  auto r = parse_json_rpc_response(R"({"jsonrpc":"2.0","id":7,"result":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, JsonRpcId(std::int64_t{7}));
  EXPECT_FALSE(r->result.has_value());
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(parse_json_rpc_response(R"({"jsonrpc":"2.0","id":"7"})")->id, JsonRpcId(std::string("7")));
  EXPECT_FALSE(parse_json_rpc_response(R"({"jsonrpc":"2.0","id":null})")->id.has_value());
  // A response may also be an array, with its members by position: version, id, result, error. All
  // four are required, so an array of one is refused below.
  EXPECT_EQ(parse_json_rpc_response(R"(["2.0",3,{"a":1},{"code":-1,"message":"m","data":[1]}])")->error,
            (JsonRpcError{-1, "m", nlohmann::json::array({1})}));

  auto message = [](std::string_view text) {
    auto v = parse_json_rpc_response(text);
    return v ? std::string("ok") : v.error().message;
  };
  // The id must be an integer as written; 7.0 is refused although its value is whole.
  EXPECT_EQ(message(R"({"jsonrpc":"2.0","id":7.0})"), "data did not match any variant of untagged enum JsonRpcId");
  EXPECT_EQ(message(R"({"jsonrpc":"2.0","id":true})"), "data did not match any variant of untagged enum JsonRpcId");
  EXPECT_EQ(message(R"({"jsonrpc":"2.0","jsonrpc":"2.0"})"), "duplicate field `jsonrpc`");
  EXPECT_EQ(message(R"({"id":1})"), "missing field `jsonrpc`");
  EXPECT_EQ(message(R"(["2.0"])"), "invalid length 1, expected struct JsonRpcResponse with 4 elements");
  // Only the start of this message is fixed: rfind from position 0 finds "invalid" only as a
  // prefix.
  EXPECT_EQ(message(R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"}})").rfind("invalid", 0), 0u);

  // The version text is taken as it stands and unknown members are skipped. Params that are absent
  // stay out of the serialized form.
  auto n = parse_json_rpc_notification(R"({"jsonrpc":"1.0","method":"ping","extra":[1,2]})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, (JsonRpcNotification{"1.0", "ping", std::nullopt}));
  EXPECT_EQ(n->serialize(), (nlohmann::json{{"jsonrpc", "1.0"}, {"method", "ping"}}));
  EXPECT_EQ(json_rpc_notification_from(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "m"}, {"params", {1}}})->params,
            nlohmann::json::array({1}));
}

TEST(ByteStreams, ReadersKeepTheirOwnPlaceAndEndAfterTheLastChunk) {
  rt::Runtime runtime(2);
  auto [tx, unused] = rt::broadcast<Chunk>(4);
  tx.send(Chunk{'x'});  // before the stream: never seen
  ByteStream stream = ByteStream::subscribe(tx);
  for (std::uint8_t i = 0; i < 6; ++i) tx.send(Chunk{i});  // two more than the channel holds
  // Seven chunks have now been sent into a channel of four, so 0, 1 and 2 are lost and the reader
  // starts at 3. The empty chunk must arrive as a chunk and not be taken for the end. Dropping the
  // sender in the next line closes the channel.
  tx.send(Chunk{});
  { auto gone = std::move(tx); }
  auto all = run(runtime, [](ByteStream& s) -> boost::asio::awaitable<std::vector<std::optional<Chunk>>> {
    std::vector<std::optional<Chunk>> got;
    // Six reads for four remaining chunks: the last two show that the end is reported again on
    // each further read.
    for (int i = 0; i < 6; ++i) got.push_back(co_await s.next_chunk());
    co_return got;
  }(stream));
  EXPECT_EQ(all, (std::vector<std::optional<Chunk>>{Chunk{3}, Chunk{4}, Chunk{5}, Chunk{}, std::nullopt,
                                                    std::nullopt}));

  int runs = 0;
  {
    // The action must run once in all, although the subscription is moved, then ended by hand, and
    // both objects are destroyed at the end of the block.
    Subscription s([&] { ++runs; });
    Subscription moved = std::move(s);
    moved.unsubscribe();
  }
  Subscription none;
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace korvane::client::testing

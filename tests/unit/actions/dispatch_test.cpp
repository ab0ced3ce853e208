// The dispatcher and the argument rules every action shares: names, decode
// failures and their texts, "$Undefined" revival, the shorter forms, and
// the replies' exact bytes.
#include "action_fixture.hpp"

namespace korvane::plugin::testing {
namespace {

using Dispatch = ActionTest;

TEST_F(Dispatch, NamesMatchExactlyAndUnknownOnesAreNotLogged) {
  for (std::string name : {"Stat", "stat ", "statx", ""}) {
    EXPECT_EQ(err(name, CborArray{"/"}), "korvane action not implemented yet: " + name);
    // The bytes are not valid CBOR, yet the error is the same: the name is looked up before the
    // arguments are decoded.
    EXPECT_EQ(err(name, bytes_of("\xff\xff")), "korvane action not implemented yet: " + name);
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(vm_.calls.empty());
}

TEST_F(Dispatch, DecodeFailuresNameCountDumpAndCause) {
  struct Case {
    std::string action;
    Bytes args;
    std::string text;
  };
  // The dump is the argument bytes in hex: 82 opens a two-element array, 61 61 is the text "a" and
  // 61 62 is "b". In the last case 82 61 promises a one-byte text that never comes, so the failure
  // is in reading CBOR and not in the element count. Empty input is decoded as unit, and its text
  // says so.
  const Case cases[] = {
      {"stat", cbor(CborArray{"a", "b"}),
       "action args cbor (5 bytes): 8261616162: decode positional action args: decode positional action args from "
       "cbor: expected tuple action payload with 1 elements, got 2"},
      {"stat", {},
       "action args cbor (0 bytes): : decode positional action args as unit: decode positional action args from "
       "cbor: expected tuple action payload with 1 elements, got 0"},
      // The shorter form's error is the one reported.
      {"deleteFile", cbor(CborArray{"/a", 5}),
       "action args cbor (5 bytes): 82622f6105: decode positional action args: decode positional action args from "
       "cbor: expected tuple action payload with 1 elements, got 2"},
      {"readFile", {0x82, 0x61}, "action args cbor (2 bytes): 8261: decode action args from cbor"},
  };
  for (const auto& c : cases) {
    auto text = err(c.action, c.args);
    // Only the start is compared, because the last case's expected text stops before the decoder's
    // own cause.
    EXPECT_TRUE(text.starts_with(c.text)) << c.action << ": " << text;
  }
  EXPECT_TRUE(vm_.calls.empty());
}

TEST_F(Dispatch, DecodeFailureLogNamesTheByteCountNotTheBytes) {
  // Ten bytes: one for the array head, seven for "secret" with its head, two for "b" with its
  // head.
  auto text = err("stat", CborArray{"secret", "b"});
  const auto dump = text.substr(0, text.find(": decode"));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].level, 3u);
  EXPECT_TRUE(logs()[0].text.starts_with("korvane action failed: action args cbor (10 bytes): decode positional"))
      << logs()[0].text;
  // The text after the last space of `dump` is the bare hex. The caller's error carries it, but
  // the log must not, since arguments can hold private content.
  EXPECT_EQ(logs()[0].text.find(dump.substr(dump.rfind(' ') + 1)), std::string::npos);
}

TEST_F(Dispatch, DumpStopsAfterNinetySixBytes) {
  // [text of L bytes, 1] is L + 4 bytes.
  for (std::size_t total : {96u, 97u}) {
    // The four extra bytes are the array head, a two-byte text head (lengths from 24 to 255 need a
    // separate length byte) and the integer 1.
    const auto args = cbor(CborArray{std::string(total - 4, 'x'), 1});
    ASSERT_EQ(args.size(), total);
    auto text = err("exists", args);
    const auto from = text.find("): ") + 3;
    const auto dump = text.substr(from, text.find(": decode") - from);
    // Two hex digits per byte, so 96 bytes fill 192 characters. At 96 nothing follows; at 97 the
    // last byte is dropped and an ellipsis marks the cut.
    EXPECT_EQ(dump.substr(0, 192).size(), 192u);
    EXPECT_EQ(dump.substr(192), total == 96 ? "" : "\u2026") << total;
  }
}

TEST_F(Dispatch, UndefinedEnvelopesAreRevived) {
  vm_.files["/a"] = {};
  // The envelope is a two-element array led by the marker. Its second element does not matter
  // here: null and 0 are both revived.
  const CborValue undefined = CborArray{"$Undefined", nullptr};
  // As an argument: null (options absent); as a map member: gone.
  EXPECT_EQ(ok("deleteFile", CborArray{"/a", undefined}), "null");
  vm_.files["/a"] = {};
  EXPECT_EQ(ok("deleteFile", CborArray{"/a", CborMap{{"recursive", CborArray{"$Undefined", 0}}}}), "null");
  // Both deletes above must reach the guest as non-recursive, so an undefined option acts like an
  // absent one.
  for (const auto& call : vm_.fs_calls) EXPECT_FALSE(call.recursive);
  // Three elements are no envelope; a marker inside a text changes nothing.
  EXPECT_TRUE(err("deleteFile", CborArray{"/a", CborArray{"$Undefined", 1, 2}}).ends_with("got 2"));
  vm_.files["/$Undefined"] = bytes_of("x");
  // "eA==" is base64 for the single byte "x".
  EXPECT_EQ(ok("readFile", CborArray{"/$Undefined"}), R"(["$Uint8Array","eA=="])");
  // A whole argument list sent as one envelope is the empty list.
  EXPECT_EQ(ok("listMounts", undefined), "[]");
}

TEST_F(Dispatch, ShorterFormsAndNullOptions) {
  // Decoded, then refused by a VM that runs no processes.
  const std::string no_processes = "korvane vm does not run guest processes";
  // Null, an empty list, a list holding null and a list holding an empty map all have to decode;
  // the VM's refusal proves that decoding succeeded. Zero bytes, checked after the loop, count as
  // no arguments too.
  for (const CborValue& args : {CborValue(), CborValue(CborArray{}), CborValue(CborArray{nullptr}),
                                CborValue(CborArray{CborValue(CborMap{})})}) {
    EXPECT_EQ(err("openShell", args), no_processes);
  }
  EXPECT_EQ(err("openShell", Bytes{}), no_processes);
  EXPECT_EQ(err("exec", CborArray{"ls"}), no_processes);
  EXPECT_EQ(err("exec", CborArray{"ls", nullptr}), no_processes);
  EXPECT_EQ(err("spawn", CborArray{"ls", CborArray{"-l"}}), no_processes);
}

TEST_F(Dispatch, UnsignedArgumentsAreChecked) {
  // -1 and 65536 lie just outside 0 to 65535. 80.0 is refused although its value would fit,
  // because it is encoded as a float and not as an integer.
  for (const CborValue& port : {CborValue(-1), CborValue(65536), CborValue(80.0)}) {
    auto text = err("createSignedPreviewUrl", CborArray{port, 60000});
    EXPECT_NE(text.find("a u16"), std::string::npos) << text;
  }
}

TEST_F(Dispatch, ListMountsReadsNoArgumentsAndNeverTheRootMount) {
  EXPECT_EQ(ok("listMounts", CborArray{}), "[]");
  client::NativeMountJson mount;
  mount.path = "/data";
  mount.plugin.id = "host_dir";
  // The listing comes from the configuration, so adding the mount here is enough for it to show up
  // without any call on the VM.
  config_.mounts.push_back(mount);
  // These bytes could not be decoded, so success shows that the arguments are ignored.
  auto r = act("listMounts", bytes_of("\xff not cbor"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(as_json(r->bytes), R"([{"path":"/data","kind":"host_dir","config":null,"readOnly":false}])");
}

TEST_F(Dispatch, SingleByteReplies) {
  // 0xF6 is CBOR null, 0xF5 true and 0xF4 false. The order matters: this mkdir creates the
  // directory that the next line finds.
  EXPECT_EQ(act("mkdir", CborArray{"/d"})->bytes, Bytes{0xF6});
  EXPECT_EQ(act("exists", CborArray{"/d"})->bytes, Bytes{0xF5});
  EXPECT_EQ(act("exists", CborArray{"/nope"})->bytes, Bytes{0xF4});
}

}  // namespace
}  // namespace korvane::plugin::testing

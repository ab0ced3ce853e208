/*
 * Pins down the embedded bridge contract and the rules for reading such a document. The first two
 * tests hold the parsed contract against fixed counts, names and dispatch targets, so a change to
 * the document has to be matched here. The third checks that callers on different threads share
 * one parsed object. The last passes small documents straight to parse_bridge_contract and
 * compares the result or the exact error text.
 */
#include "bridge/bridge_contract.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvane::bridge {
namespace {

TEST(BridgeContract, EmbeddedDocumentHasTheContractsShape) {
  const BridgeContract& c = bridge_contract();
  EXPECT_EQ(c.version, 1u);
  ASSERT_EQ(c.groups.size(), 20u);
  // The three counts checked below, 9, 6 and 5, add up to the 20 groups.
  std::map<BridgeCallConvention, int> conventions;
  std::set<std::string> names;
  std::size_t name_count = 0;
  for (const auto& g : c.groups) {
    ++conventions[g.convention];
    // The sum counts repeated names and the set does not, so the two agree only if no name occurs
    // twice, within a group or across groups.
    name_count += g.names.size();
    names.insert(g.names.begin(), g.names.end());
  }
  EXPECT_EQ(conventions[BridgeCallConvention::Sync], 9);
  EXPECT_EQ(conventions[BridgeCallConvention::SyncPromise], 6);
  EXPECT_EQ(conventions[BridgeCallConvention::Async], 5);
  EXPECT_EQ(name_count, 188u);
  EXPECT_EQ(names.size(), 188u);  // each name in exactly one group

  // Document order of the groups: spot checks at both ends and in between.
  EXPECT_EQ(c.groups[0].names, (std::vector<std::string>{"_log", "_error"}));
  EXPECT_EQ(c.groups[3].argument_types,
            (std::vector<std::string>{"specifier: string", "fromDir: string", "mode?: \"require\" | \"import\""}));
  EXPECT_EQ(c.groups[7].names.size(), 24u);
  EXPECT_EQ(c.groups[12].names.size(), 78u);
  EXPECT_TRUE(c.groups[18].argument_types.empty());
  EXPECT_EQ(c.groups[18].return_type, "{ done: boolean; dataBase64?: string }");
  EXPECT_EQ(c.groups[19].names.size(), 10u);

  // All 178 keys are among the 188 names, as checked further down, so ten names have no dispatch
  // entry.
  ASSERT_EQ(c.dispatch.size(), 178u);
  // The comparison is on the key alone, so entries come in byte order of the bridge names, not in
  // document order.
  EXPECT_TRUE(std::is_sorted(c.dispatch.begin(), c.dispatch.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  for (const char* missing : {"process.cpuUsage", "process.memoryUsage", "process.resourceUsage", "process.versions",
                              "_vmCreateContext", "_vmRunInContext", "_vmRunInThisContext", "_dynamicImport",
                              "_pythonRpc", "_pythonStdinRead"})
    EXPECT_FALSE(c.dispatch.contains(missing)) << missing;
  for (const auto& [name, target] : c.dispatch) EXPECT_TRUE(names.contains(name)) << name;
  std::set<std::string> translated;
  for (const auto& [name, target] : c.dispatch)
    if (target.translate_args) translated.insert(name);
  // Just these four binary file calls have their arguments translated. An entry that gains or
  // loses the flag by accident changes the set and fails here.
  EXPECT_EQ(translated, (std::set<std::string>{"_fsReadFileBinary", "_fsReadFileBinaryAsync", "_fsWriteFileBinary",
                                               "_fsWriteFileBinaryAsync"}));
}

// The table mixes regular and irregular names. `_fsLutimes` gains "Sync", `_fsAccessAsync` moves
// under `fs.promises`, a trailing "Raw" is dropped, and HTTP/2 names turn into snake case under
// `net.http2_`. Others follow no such pattern, such as `_dgramSocketRecvRaw`, which maps to
// `dgram.poll`.
TEST(BridgeContract, DispatchFollowsTheNamingRules) {
  const auto& d = bridge_contract().dispatch;
  const std::pair<const char*, const char*> cases[] = {
      {"_cryptoRandomFill", "crypto.randomFill"},
      {"_cryptoDiffieHellmanSessionDestroy", "crypto.diffieHellmanSessionDestroy"},
      {"_fsReadFileBinary", "fs.readFileSync"},
      {"_fsReadDir", "fs.readdirSync"},
      {"_fsLutimes", "fs.lutimesSync"},
      {"_fsAccessAsync", "fs.promises.access"},
      {"_fsReadDirAsync", "fs.promises.readdir"},
      {"_fsWriteFileBinaryAsync", "fs.promises.writeFile"},
      {"_sqliteStatementRunRaw", "sqlite.statement.run"},
      {"_sqliteDatabaseOpenRaw", "sqlite.open"},
      {"_networkHttp2SessionSetLocalWindowSizeRaw", "net.http2_session_set_local_window_size"},
      {"_networkHttp2ServerWaitRaw", "net.http2_server_wait"},
      {"_log", "__log"},
      {"_error", "__log"},
      {"_fsWriteFileBinaryRaw", "fs.writeFileSync"},
      {"fs.futimesSync", "fs.futimesSync"},
      {"_networkDnsLookupSyncRaw", "dns.lookup"},
      {"_dgramSocketRecvRaw", "dgram.poll"},
      {"_netSocketEndRaw", "net.shutdown"},
      {"_kernelStdinRead", "__kernel_stdin_read"},
      {"_scheduleTimer", "__schedule_timer"},
  };
  for (const auto& [name, method] : cases) {
    // This is fatal on purpose: at() below must not be reached with a key that is absent.
    ASSERT_TRUE(d.contains(name)) << name;
    EXPECT_EQ(d.at(name).method, method) << name;
  }
  // Counts entries by the start of their method, not of their bridge name, so two names that share
  // a method count twice.
  auto count = [&](std::string_view prefix) {
    return std::count_if(d.begin(), d.end(), [&](const auto& e) { return e.second.method.starts_with(prefix); });
  };
  EXPECT_EQ(count("crypto."), 24);
  // There are 17 methods under `sqlite.` in all, and one is taken off.
  EXPECT_EQ(count("sqlite.") - 1, 16);  // less sqlite.constants
  EXPECT_EQ(count("net.http2_"), 22);
  EXPECT_EQ(count("fs.promises."), 20);
}

TEST(BridgeContract, ParsedOnceForTheProcess) {
  const BridgeContract* first = &bridge_contract();
  std::vector<std::thread> threads;
  std::vector<const BridgeContract*> seen(8);
  // Each thread writes only its own element of a vector that is already at full size, so no lock
  // is needed. The joins below make the writes visible before they are read.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &bridge_contract(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, first);
  // The count covers the whole process, so calls made by other tests do not raise it either.
  EXPECT_EQ(bridge_contract_parse_count(), 1u);
}

// In array form the fields are taken by position: `["n", true]` is method "n" with translate_args
// set. In object form "f" leaves that field out and gets false. A missing dispatch table reads as
// an empty one.
TEST(BridgeContract, ReadingRules) {
  // Records as arrays of their fields, unknown keys skipped, defaults applied.
  auto c = parse_bridge_contract(
      R"({"groups": [["async", [], "void", ["f"]]], "extra": 1, "version": 2,
          "dispatch": {"f": {"method": "m", "other": true}, "g": ["n", true]}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->version, 2u);
  EXPECT_EQ(c->groups[0].convention, BridgeCallConvention::Async);
  EXPECT_FALSE(c->dispatch.at("f").translate_args);
  EXPECT_TRUE(c->dispatch.at("g").translate_args);
  EXPECT_TRUE(parse_bridge_contract(R"({"version": 1, "groups": []})")->dispatch.empty());

  // Each document breaks one rule, and the text is compared in full. A version given as the string
  // "1" is refused, not converted.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"groups": []})", "missing field `version`"},
      {R"({"version": 1, "version": 1, "groups": []})", "duplicate field `version`"},
      {R"({"version": 1, "groups": [{"convention": "later", "argumentTypes": [], "returnType": "", "names": []}]})",
       "unknown variant `later`, expected one of `sync`, `async`, `syncPromise`"},
      {R"({"version": 1, "groups": [{"convention": "sync", "argumentTypes": [], "names": []}]})",
       "missing field `returnType`"},
      {R"({"version": "1", "groups": []})", "invalid type: string \"1\", expected u32"},
      {R"({"version": 1, "groups": [], "dispatch": {"f": {}}})", "missing field `method`"},
      {R"({"version": 1,)", "the document is not JSON"},
  };
  for (const auto& [doc, text] : failures) {
    auto r = parse_bridge_contract(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), text) << doc;
  }
}

}  // namespace
}  // namespace korvane::bridge

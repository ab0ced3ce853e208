// vmFetch and listSoftware over a VM in memory: the options' forms, what
// reaches the guest, the reply's shape, and the software listing's join of
// configured packages with the VM's provided commands.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "action_fixture.hpp"

namespace korvane::plugin::testing {
namespace {

// The tests in this fixture run vmFetch against the in-memory VM and then read back the request it
// recorded, so decoding, header handling and the reply are checked without a network.
class Fetch : public ActionTest {
 protected:
  // An answer that is set makes the fetch succeed; GuestFailuresAreTheReply resets it to get a
  // refused connection. The defaults of this empty response are what the first test reads as
  // status 200 with no headers and an empty body.
  Fetch() { vm_.fetch_answer = client::HttpResponse{}; }
  // Expects exactly one recorded fetch, so a test that runs the action again must clear
  // vm_.fetches first. The port is the first half of the recorded pair and is checked separately.
  const client::HttpRequest& sent() {
    EXPECT_EQ(vm_.fetches.size(), 1u);
    return vm_.fetches.back().second;
  }
};

TEST_F(Fetch, DefaultsAreAGetWithNoHeadersOrBody) {
  // Leaving the options out, passing null, passing a null method and passing an empty array must
  // all decode to the same request.
  const CborValue forms[] = {CborArray{3000, "/x?q=1"}, CborArray{3000, "/x?q=1", nullptr},
                             CborArray{3000, "/x?q=1", CborMap{{"method", nullptr}}},
                             CborArray{3000, "/x?q=1", CborArray{}}};
  for (const auto& args : forms) {
    // sent() counts the recorded fetches, so the one from the previous form has to go before the
    // next form runs.
    vm_.fetches.clear();
    EXPECT_EQ(ok("vmFetch", args), R"({"status":200,"statusText":"","headers":{},"body":["$Uint8Array",""]})");
    EXPECT_EQ(vm_.fetches[0].first, 3000);
    EXPECT_EQ(sent().method, "GET");
    EXPECT_EQ(sent().uri, "/x?q=1");
    EXPECT_TRUE(sent().headers.empty());
    EXPECT_TRUE(sent().body.empty());
  }
}

TEST_F(Fetch, OptionsInMapAndArrayForm) {
  // The unknown key "extra" is ignored rather than refused. The headers are given as b, then A-Z,
  // and come out with A-Z first because 'A' (0x41) sorts below 'b' (0x62); lower-casing happens
  // after that.
  ok("vmFetch", CborArray{80, "/", CborMap{{"method", "patch"}, {"headers", CborMap{{"b", "2"}, {"A-Z", "1"}}},
                                          {"body", CborArray{0, 104, 255}}, {"extra", 1}}});
  EXPECT_EQ(sent().method, "patch");  // the case is kept
  // Byte order of the names as given, each name lower-cased.
  EXPECT_EQ(sent().headers, (client::HttpHeaders{{"a-z", "1"}, {"b", "2"}}));
  // The explicit length of 3 is needed because the body begins with a zero byte, at which a plain
  // C string would end.
  EXPECT_EQ(sent().body, std::string("\0h\xff", 3));
  vm_.fetches.clear();
  // In array form the position picks the option: method, headers, body. The null in the middle
  // skips the headers while still giving a body.
  ok("vmFetch", CborArray{80, "/", CborArray{"PUT", nullptr, CborArray{1}}});
  EXPECT_EQ(sent().method, "PUT");
  EXPECT_EQ(sent().body, "\x01");
}

TEST_F(Fetch, BadOptionsReportTheShorterFormsError) {
  // A body has to be an array of byte values: text, a byte string and the "$Uint8Array" pair that
  // replies use are each refused as input, and 256 is one above the largest byte. A repeated key
  // is refused even when both values agree.
  const CborValue bad[] = {
      CborMap{{"body", "hi"}},
      CborMap{{"body", CborBytes{bytes_of("hi")}}},
      CborMap{{"body", CborArray{"$Uint8Array", "aGk="}}},
      CborMap{{"body", CborArray{256}}},
      CborMap{{"method", 5}},
      CborMap{{"headers", CborArray{}}},
      CborMap{{"method", "GET"}, {"method", "GET"}},
  };
  for (const auto& options : bad) {
    // The three-element payload is also tried as the two-element form, and it is that second
    // failure which is reported. The text therefore speaks of the element count and not of the bad
    // option.
    auto text = err("vmFetch", CborArray{80, "/", options});
    EXPECT_TRUE(text.ends_with("expected tuple action payload with 2 elements, got 3")) << text;
  }
  // The port is a u16, so 70000 fails on its own element, before any options matter.
  EXPECT_NE(err("vmFetch", CborArray{70000, "/"}).find("expected a u16"), std::string::npos);
  EXPECT_TRUE(vm_.fetches.empty());
}

TEST_F(Fetch, RequestsTheHttpTypesRejectAreNotSent) {
  struct Case {
    CborValue options;
    std::string path, text;
  };
  // These arguments decode without trouble and fail later, when the HTTP request is built. Each
  // row breaks one part, either a header value, a header name, the method or the URI, and names
  // the exact error text expected.
  const Case cases[] = {
      {CborMap{{"headers", CborMap{{"x", "a\r\nInjected: 1"}}}}, "/", "failed to parse header value"},
      {CborMap{{"headers", CborMap{{"x", "a\nb"}}}}, "/", "failed to parse header value"},
      {CborMap{{"headers", CborMap{{"bad name", "1"}}}}, "/", "invalid HTTP header name"},
      {CborMap{{"headers", CborMap{{"", "1"}}}}, "/", "invalid HTTP header name"},
      {CborMap{{"method", "GE T"}}, "/", "invalid HTTP method"},
      {CborMap{{"method", ""}}, "/", "invalid HTTP method"},
      {nullptr, "/a b", "invalid uri character"},
      {nullptr, "/\r\nHost: evil", "invalid uri character"},
      {nullptr, "", "empty string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("vmFetch", CborArray{80, c.path, c.options}), c.text) << c.path;
  EXPECT_TRUE(vm_.fetches.empty());
  // Values may hold tabs and bytes above 127.
  ok("vmFetch", CborArray{80, "/", CborMap{{"headers", CborMap{{"x", "a\tb\xc3\xa9"}}}}});
}

TEST_F(Fetch, ResponseShape) {
  client::HttpResponse answer;
  answer.status = 201;
  answer.status_text = "Created";
  answer.headers = {{"X-Twice", "1"}, {"x-twice", "2"}, {"content-type", "text/plain"}, {"x-high", "caf\xc3\xa9"},
                    {"x-tab", "a\tb"}};
  // In base64 the bytes 0, 1, 2 become "AAEC" and the lone 255 becomes "/w==", which is the text
  // expected in the reply's body.
  answer.body = {0, 1, 2, 255};
  vm_.fetch_answer = answer;
  // Reply headers are lower-cased and sorted, and of two names that then coincide the later value
  // wins, so x-twice is "2". A value with bytes above 127 turns into an empty string, while a tab
  // is kept.
  EXPECT_EQ(ok("vmFetch", CborArray{80, "/"}),
            R"({"status":201,"statusText":"Created","headers":{"content-type":"text/plain","x-high":"",)"
            R"("x-tab":"a\tb","x-twice":"2"},"body":["$Uint8Array","AAEC/w=="]})");
}

TEST_F(Fetch, GuestFailuresAreTheReply) {
  // With no answer set, the in-memory VM refuses the connection.
  vm_.fetch_answer.reset();
  EXPECT_EQ(err("vmFetch", CborArray{80, "/"}), "kernel error [ECONNREFUSED]: nothing listens");
  // The caller gets the bare kernel error; the prefix "korvane action failed: " is added just for
  // the log.
  EXPECT_EQ(logs().back().text, "korvane action failed: kernel error [ECONNREFUSED]: nothing listens");
}

// The fixture builds real package directories on disk, since listSoftware reads each configured
// package's files, and takes the command lists from the in-memory VM.
class Software : public ActionTest {
 protected:
  Software() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories. Removing the directory first clears what an earlier process with the same id
    // may have left.
    root_ = std::filesystem::temp_directory_path() / ("korvane-software-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  ~Software() override { std::filesystem::remove_all(root_); }
  // A package directory with the given files; its path is configured.
  void package(const std::string& dir, std::map<std::string, std::string> files) {
    // Each ofstream is a temporary that is closed at the end of its statement, so the files are
    // complete before an action reads them.
    std::filesystem::create_directories(root_ / dir);
    for (const auto& [name, text] : files) std::ofstream(root_ / dir / name) << text;
    config_.packages.push_back({(root_ / dir).string()});
  }
  // Counts the VM calls by name, which shows whether the VM was asked even when the listing comes
  // out empty.
  std::size_t provided_requests() const { return std::count(vm_.calls.begin(), vm_.calls.end(), "provided_commands"); }
  std::filesystem::path root_;
};

TEST_F(Software, NoPackagesStillAsksTheVm) {
  // The payload is not decoded: surplus arguments and bytes that are not CBOR both give the empty
  // listing, and each call still sends its own request to the VM, hence the count of 2.
  EXPECT_EQ(ok("listSoftware", CborArray{"ignored", 1}), "[]");
  auto raw = act("listSoftware", bytes_of("\xff not cbor"));
  ASSERT_TRUE(raw && raw->ok);
  EXPECT_EQ(as_json(raw->bytes), "[]");
  EXPECT_EQ(provided_requests(), 2u);
}

TEST_F(Software, PackagesJoinTheProvidedCommands) {
  package("pi", {{"korvane-package.json", R"({"name":"pi","agent":{}})"}, {"package.json", R"({"version":"1.2.3"})"}});
  package("tools", {{"korvane-package.json", R"({"name":"tools"})"}});
  package("nameless", {{"package.json", R"({"version":"1"})"}});
  package("numbered", {{"korvane-package.json", R"({"name":7})"}});
  // A configured directory that does not exist is skipped without an error, as are the package
  // with no korvane-package.json and the one whose name is a number.
  config_.packages.push_back({(root_ / "missing").string()});
  // The join goes from configured packages to commands. "elsewhere" has commands but no configured
  // package, so it is dropped; "tools" is configured without commands, so it is listed with an
  // empty array.
  vm_.provided = std::map<std::string, std::vector<std::string>>{{"pi", {"pi", "pi-agent"}}, {"elsewhere", {"x"}}};
  // The "agent" key in korvane-package.json makes the kind "agent". The version comes from
  // package.json and is null when that file is absent.
  EXPECT_EQ(ok("listSoftware", CborArray{}),
            R"([{"package":"pi","kind":"agent","version":"1.2.3","commands":["pi","pi-agent"]},)"
            R"({"package":"tools","kind":"wasm-commands","version":null,"commands":[]}])");
}

TEST_F(Software, AFailedProvidedCommandsRequestFailsTheAction) {
  package("tools", {{"korvane-package.json", R"({"name":"tools"})"}});
  // Without a map the VM's request fails. The action then fails as a whole instead of listing
  // "tools" with no commands.
  vm_.provided.reset();
  EXPECT_EQ(err("listSoftware", CborArray{}), "kernel error [EIO]: no commands");
}

}  // namespace
}  // namespace korvane::plugin::testing

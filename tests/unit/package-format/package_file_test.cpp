/*
 * Builds small .krvpkg packages byte by byte and checks that the header parser, the manifest
 * decoder and the file reader accept the good ones and refuse the rest with the expected errors.
 * The helpers nest: sample() gives a manifest, chunk() puts a version before its encoding, and
 * package() sets the 16-byte header in front and filler behind. Header and decoder tests work on
 * bytes in memory; the PackageFile fixture writes packages to a directory of its own and reads
 * them back by path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "package-format/package_file.hpp"

namespace korvane::package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as put32 does: 0x1234 is stored as 34 12.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out 4 + 2 + 2 + 4 + 4 = 16 bytes; m is the manifest length and i the index length. The
// defaults make a valid header, so a test overrides just the field it wants to break.
Bytes header(std::uint32_t m, std::uint32_t i, std::uint16_t version = 1, std::uint16_t flags = 0,
             std::uint32_t magic = kMagic) {
  Bytes b;
  put32(b, magic);
  put16(b, version);
  put16(b, flags);
  put32(b, m);
  put32(b, i);
  return b;
}

PackageManifest sample(bool agent) {
  PackageManifest m;
  m.name = "cowsay";
  m.version = "1.2.3";
  if (agent) m.agent = AgentBlock{"t", true, {{"k", "v"}}, {"x"}};
  m.pairs_a = {{"a", "b"}};
  m.note = "n";
  return m;
}

// A versioned manifest chunk.
Bytes chunk(const PackageManifest& m, std::uint16_t version = 1) {
  Bytes b;
  put16(b, version);
  auto body = protocol::bare::encode(m).value();
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The header records the manifest and index lengths but not the data length, so data is whatever
// follows the index. Both chunks are 0xEE filler, since the tests read no more than the manifest.
Bytes package(const Bytes& manifest, std::uint32_t index_len = 3, std::size_t data_len = 5) {
  Bytes b = header(static_cast<std::uint32_t>(manifest.size()), index_len);
  b.insert(b.end(), manifest.begin(), manifest.end());
  b.insert(b.end(), index_len + data_len, 0xEE);
  return b;
}

TEST(PackageHeader, Checks) {
  using package_format::parse_krvpkg_header_from_prefix;
  struct Case {
    Bytes prefix;
    // Size of the whole file, given apart from the prefix so that a case can claim any length
    // without building it.
    std::uint64_t size;
    const char* message;
  };
  // The last case guards the sum: 16 + 2 * 4294967295 would wrap to 14 in 32 bits and seem to fit
  // in 100 bytes. The case before it misses by one byte, 16 + 10 + 20 = 46 against 45.
  const Case cases[] = {
      {Bytes(15, 0), 100, ".krvpkg header truncated: 15 bytes < 16 bytes"},
      {header(0, 0), 15, ".krvpkg file truncated: 15 bytes < 16 bytes"},
      {header(0, 0, 1, 0, 0x56524B88), 16, "invalid .krvpkg magic"},
      {header(0, 0, 2), 16, "unsupported .krvpkg format version: 2"},
      {header(0, 0, 1, 1), 16, "unsupported .krvpkg flags: 1"},
      {header(10, 20), 45, ".krvpkg chunks exceed file size: header 16 bytes + manifest 10 bytes + index 20 bytes > 45 bytes"},
      {header(0xFFFFFFFF, 0xFFFFFFFF), 100,
       ".krvpkg chunks exceed file size: header 16 bytes + manifest 4294967295 bytes + index 4294967295 bytes > 100 "
       "bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_krvpkg_header_from_prefix(c.prefix, c.size);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), (VfsError{"EINVAL", c.message}));
  }
  auto exact = parse_krvpkg_header_from_prefix(header(10, 20), 46);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (PackageLayout{{16, 26}, {26, 46}, {46, 46}, 10, 20}));
  EXPECT_TRUE(parse_krvpkg_header_from_prefix(header(0, 0), 16).has_value());
}

TEST(PackageManifest, VersionedDecoding) {
  using versioned::decode_package_manifest;
  auto ok = decode_package_manifest(chunk(sample(true)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->name, "cowsay");
  EXPECT_EQ(ok->version, "1.2.3");
  ASSERT_TRUE(ok->agent.has_value());
  EXPECT_EQ(ok->agent->agent_map.at("k"), "v");
  EXPECT_EQ(ok->note, "n");

  // Bytes after the manifest are ignored; any non-zero option byte is present.
  Bytes extra = chunk(sample(false));
  extra.push_back(0x7F);
  EXPECT_TRUE(decode_package_manifest(extra).has_value());
  Bytes two = chunk(sample(true));
  // Version 2 bytes, then a length byte and the 6 letters of "cowsay", a length byte and the 5 of
  // "1.2.3": the option byte is at 15. The assertion below catches a change of layout.
  const std::size_t agent_byte = 2 + 1 + 6 + 1 + 5;
  ASSERT_EQ(two[agent_byte], 1);
  two[agent_byte] = 2;
  EXPECT_TRUE(decode_package_manifest(two).value().agent.has_value());

  const std::pair<Bytes, const char*> bad[] = {
      {{}, "payload too short for embedded version"},
      {{0x01}, "payload too short for embedded version"},
      {chunk(sample(false), 2), "invalid package manifest version: 2"},
      {chunk(sample(false), 0), "invalid package manifest version: 0"},
  };
  for (const auto& [bytes, reason] : bad) {
    auto r = decode_package_manifest(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().outermost(), "decode package manifest");
    EXPECT_EQ(r.error().cause(), reason);
  }
  Bytes cut = chunk(sample(false));
  cut.resize(cut.size() - 3);
  auto r = decode_package_manifest(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().outermost(), "decode package manifest");
}

class PackageFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-pkg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PackageFile, ReadsOnlyTheManifest) {
  auto path = write("a.krvpkg", package(chunk(sample(true))));
  auto m = package_format::read_manifest_chunk_from_file(path);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->name, "cowsay");
  EXPECT_TRUE(m->agent.has_value());
  // Empty index and data chunks.
  EXPECT_TRUE(package_format::read_manifest_chunk_from_file(write("b.krvpkg", package(chunk(sample(false)), 0, 0))));
}

TEST_F(PackageFile, Failures) {
  using package_format::read_manifest_chunk_from_file;
  // Ten bytes can't fill the header, so the read itself fails with EIO before the magic is looked
  // at.
  auto ten = write("ten", Bytes(10, 0x89));
  EXPECT_EQ(read_manifest_chunk_from_file(ten).error(),
            (VfsError{"EIO", "read " + ten + " header: failed to fill whole buffer"}));
  // A 16-byte file passes the header check; its empty manifest chunk then fails for want of a
  // version.
  auto empty_manifest = write("empty", header(0, 0));
  EXPECT_EQ(read_manifest_chunk_from_file(empty_manifest).error(),
            (VfsError{"EINVAL", "decode package manifest in " + empty_manifest + ": decode package manifest"}));
  // With no data chunk the removed byte belongs to the index, so the file ends one byte before the
  // header says.
  Bytes short_by_one = package(chunk(sample(false)), 3, 0);
  short_by_one.pop_back();
  auto shorter = write("short", short_by_one);
  EXPECT_EQ(read_manifest_chunk_from_file(shorter).error().message.rfind(".krvpkg chunks exceed file size", 0), 0u);
  auto missing = (dir_ / "missing").string();
  EXPECT_EQ(read_manifest_chunk_from_file(missing).error().display(),
            "EIO: open " + missing + ": No such file or directory");
  auto magic = write("magic", Bytes(32, 0));
  EXPECT_EQ(read_manifest_chunk_from_file(magic).error().display(), "EINVAL: invalid .krvpkg magic");
}

}  // namespace
}  // namespace korvane::package

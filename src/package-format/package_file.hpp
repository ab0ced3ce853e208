// Package files (.krvpkg): the 16-byte header, the chunk layout and the
// versioned manifest. The plug-in only reads the manifest, to list the
// configured software; index and data chunks are never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sidecar-protocol/bare.hpp"
#include "util/error.hpp"

namespace korvane::package {

// An errno-style code ("EIO", "EINVAL") and a message.
struct VfsError {
  std::string code;
  std::string message;
  // "{code}: {message}"
  std::string display() const { return code + ": " + message; }
  friend bool operator==(const VfsError&, const VfsError&) = default;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct PackageLayout {
  ByteRange manifest;
  ByteRange index;
  ByteRange data;
  std::uint32_t manifest_len = 0;
  std::uint32_t index_len = 0;
  friend bool operator==(const PackageLayout&, const PackageLayout&) = default;
};

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kMagic = 0x56524B89;  // 0x89 "KRV", little-endian

struct ManPage {
  std::string first;
  std::string second;
};
KORVANE_RECORD(ManPage, first, second)

struct AgentBlock {
  std::string agent_text;
  bool agent_flag = false;
  protocol::TextMap agent_map;
  std::vector<std::string> agent_list;
};
KORVANE_RECORD(AgentBlock, agent_text, agent_flag, agent_map, agent_list)

struct ProvidesBlock {
  protocol::TextMap provides_map;
  std::vector<ManPage> provides_pairs;
};
KORVANE_RECORD(ProvidesBlock, provides_map, provides_pairs)

// Version 1 of the manifest.
struct PackageManifest {
  std::string name;
  std::string version;
  std::optional<AgentBlock> agent;  // present: an agent package
  std::optional<ProvidesBlock> provides;
  std::vector<ManPage> pairs_a;
  std::vector<ManPage> pairs_b;
  std::optional<std::string> note;
};
KORVANE_RECORD(PackageManifest, name, version, agent, provides, pairs_a, pairs_b, note)

namespace package_format {

// Checks the header in `prefix` (the file's first bytes) against the file's
// size and gives the chunk ranges.
std::expected<PackageLayout, VfsError> parse_krvpkg_header_from_prefix(std::span<const std::uint8_t> prefix,
                                                                       std::uint64_t file_size);

// Reads the header and the manifest chunk of the file at `path`.
std::expected<PackageManifest, VfsError> read_manifest_chunk_from_file(const std::string& path);

}  // namespace package_format

namespace versioned {

// A manifest chunk: a 16-bit little-endian version (only 1), then the
// manifest. Errors read "decode package manifest" with the reason beneath.
std::expected<PackageManifest, util::Error> decode_package_manifest(std::span<const std::uint8_t> bytes);

}  // namespace versioned
}  // namespace korvane::package

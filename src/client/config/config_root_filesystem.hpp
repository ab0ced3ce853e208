// The root file system section of the client configuration: overlay or
// native, its mode, and the lower layers (the built-in base file system or
// inline snapshot exports of file-system entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/config/config_mounts.hpp"
#include "json/json_record.hpp"

namespace korvane::client {

enum class RootFilesystemKind { Overlay, Native };
enum class RootFilesystemMode { Ephemeral, ReadOnly };
// A one-value enum lets the "kind" field be checked while decoding by the same word tables as the
// other enums.
enum class SnapshotExportKind { SnapshotExport };
enum class DirEntryType { File, Directory, Symlink };
enum class FilesystemEntryEncoding { Utf8, Base64 };

// One file, directory or symlink of a snapshot. All types share this flat record, so code that
// reads an entry must look at type and must expect any of the optional members to be empty.
struct FilesystemEntry {
  std::string path;
  DirEntryType type = DirEntryType::File;
  std::string mode;  // octal permission text, checked when the VM is created
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // Held as written in the document; the encoding beside it tells how the text stands for the
  // file's bytes.
  std::optional<std::string> content;
  // nullopt when the document names no encoding, which compares unequal to an explicit Utf8.
  std::optional<FilesystemEntryEncoding> encoding;
  std::optional<std::string> target;
  friend bool operator==(const FilesystemEntry&, const FilesystemEntry&) = default;
};

// Mirrors a nesting level of the JSON: the list of a lower layer sits at
// source.filesystem.entries, and each struct on the way stands for one object.
struct FilesystemSnapshotEntries {
  std::vector<FilesystemEntry> entries;
  friend bool operator==(const FilesystemSnapshotEntries&, const FilesystemSnapshotEntries&) = default;
};

struct FilesystemSnapshotExport {
  std::string format;
  FilesystemSnapshotEntries filesystem;
  friend bool operator==(const FilesystemSnapshotExport&, const FilesystemSnapshotExport&) = default;
};

struct RootSnapshotExport {
  // Since the enum has one value, this member never tells two exports apart; it is there for the
  // decoder to check the key.
  SnapshotExportKind kind = SnapshotExportKind::SnapshotExport;
  FilesystemSnapshotExport source;
  friend bool operator==(const RootSnapshotExport&, const RootSnapshotExport&) = default;
};

// The base file system that the sidecar provides.
struct BundledBaseFilesystem {
  // With no members, any two compare equal, so RootLowerInput values that both hold this
  // alternative are equal too.
  friend bool operator==(const BundledBaseFilesystem&, const BundledBaseFilesystem&) = default;
};

using RootLowerInput = std::variant<BundledBaseFilesystem, RootSnapshotExport>;

// The decoder relies on these initializers for keys that the document leaves out, so changing one
// changes what a shorter document means.
struct RootFilesystemConfig {
  RootFilesystemKind type = RootFilesystemKind::Overlay;
  std::optional<RootFilesystemMode> mode;
  std::optional<MountPlugin> native_plugin;
  bool disable_default_base_layer = false;
  // Kept in document order, and the order counts in comparisons: the same layers listed
  // differently make an unequal configuration.
  std::vector<RootLowerInput> lowers;
  // Every field at its default: what a document without the section gives.
  bool is_default() const { return *this == RootFilesystemConfig{}; }
  // is_default() rests on this comparison. Being defaulted, it takes in a new member by itself,
  // but it needs every nested type, MountPlugin included, to be comparable as well.
  friend bool operator==(const RootFilesystemConfig&, const RootFilesystemConfig&) = default;
};

json::Result<RootFilesystemKind> decode(json::Reader& r, json::Tag<RootFilesystemKind>);
json::Result<RootFilesystemMode> decode(json::Reader& r, json::Tag<RootFilesystemMode>);
json::Result<SnapshotExportKind> decode(json::Reader& r, json::Tag<SnapshotExportKind>);
json::Result<DirEntryType> decode(json::Reader& r, json::Tag<DirEntryType>);
json::Result<FilesystemEntryEncoding> decode(json::Reader& r, json::Tag<FilesystemEntryEncoding>);
json::Result<FilesystemEntry> decode(json::Reader& r, json::Tag<FilesystemEntry>);
json::Result<FilesystemSnapshotEntries> decode(json::Reader& r, json::Tag<FilesystemSnapshotEntries>);
json::Result<FilesystemSnapshotExport> decode(json::Reader& r, json::Tag<FilesystemSnapshotExport>);
json::Result<RootSnapshotExport> decode(json::Reader& r, json::Tag<RootSnapshotExport>);
json::Result<RootLowerInput> decode(json::Reader& r, json::Tag<RootLowerInput>);
json::Result<RootFilesystemConfig> decode(json::Reader& r, json::Tag<RootFilesystemConfig>);

}  // namespace korvane::client

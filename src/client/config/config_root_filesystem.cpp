/*
 * Decodes the root file system section from JSON, from the enum words up to the whole
 * configuration. Enums are read through word tables and structs through static field records, each
 * nested type being read by its own overload. A lower layer carries no outer tag, so its two forms
 * are tried in turn and told apart by the text of their "kind" field. The plug-in reference is the
 * MountPlugin record that the mount decoders read.
 */
#include "client/config/config_root_filesystem.hpp"

namespace korvane::client {

using json::Presence;
using json::UnknownKeys;

json::Result<RootFilesystemKind> decode(json::Reader& r, json::Tag<RootFilesystemKind>) {
  static constexpr std::array<json::Word<RootFilesystemKind>, 2> words{
      {{"overlay", RootFilesystemKind::Overlay}, {"native", RootFilesystemKind::Native}}};
  return json::decode_word(r, words);
}

json::Result<RootFilesystemMode> decode(json::Reader& r, json::Tag<RootFilesystemMode>) {
  static constexpr std::array<json::Word<RootFilesystemMode>, 2> words{
      {{"ephemeral", RootFilesystemMode::Ephemeral}, {"read-only", RootFilesystemMode::ReadOnly}}};
  return json::decode_word(r, words);
}

// The table holds a single word because the enum has a single value. As "kind" is Required in
// RootSnapshotExport, this is what keeps an object of another kind from being taken for a snapshot
// export.
json::Result<SnapshotExportKind> decode(json::Reader& r, json::Tag<SnapshotExportKind>) {
  static constexpr std::array<json::Word<SnapshotExportKind>, 1> words{
      {{"snapshot-export", SnapshotExportKind::SnapshotExport}}};
  return json::decode_word(r, words);
}

json::Result<DirEntryType> decode(json::Reader& r, json::Tag<DirEntryType>) {
  static constexpr std::array<json::Word<DirEntryType>, 3> words{
      {{"file", DirEntryType::File}, {"directory", DirEntryType::Directory}, {"symlink", DirEntryType::Symlink}}};
  return json::decode_word(r, words);
}

json::Result<FilesystemEntryEncoding> decode(json::Reader& r, json::Tag<FilesystemEntryEncoding>) {
  static constexpr std::array<json::Word<FilesystemEntryEncoding>, 2> words{
      {{"utf8", FilesystemEntryEncoding::Utf8}, {"base64", FilesystemEntryEncoding::Base64}}};
  return json::decode_word(r, words);
}

// The first five fields must be present for every entry type. Content, encoding and target are
// optional whatever the type says, and this decoder does not compare them with it; content is
// stored as the text it was read as, with no Base64 decoding.
json::Result<FilesystemEntry> decode(json::Reader& r, json::Tag<FilesystemEntry>) {
  static const json::Record<FilesystemEntry> record{
      "FilesystemEntry", UnknownKeys::Skip,
      {json::field<&FilesystemEntry::path>("path", Presence::Required),
       json::field<&FilesystemEntry::type>("type", Presence::Required),
       json::field<&FilesystemEntry::mode>("mode", Presence::Required),
       json::field<&FilesystemEntry::uid>("uid", Presence::Required),
       json::field<&FilesystemEntry::gid>("gid", Presence::Required),
       json::field<&FilesystemEntry::content>("content"), json::field<&FilesystemEntry::encoding>("encoding"),
       json::field<&FilesystemEntry::target>("target")}};
  return json::decode_record(r, record);
}

json::Result<FilesystemSnapshotEntries> decode(json::Reader& r, json::Tag<FilesystemSnapshotEntries>) {
  static const json::Record<FilesystemSnapshotEntries> record{
      "FilesystemSnapshotEntries", UnknownKeys::Skip,
      {json::field<&FilesystemSnapshotEntries::entries>("entries", Presence::Required)}};
  return json::decode_record(r, record);
}

// The format is kept as plain text and not matched against a word table here, unlike the "kind" of
// the enclosing RootSnapshotExport.
json::Result<FilesystemSnapshotExport> decode(json::Reader& r, json::Tag<FilesystemSnapshotExport>) {
  static const json::Record<FilesystemSnapshotExport> record{
      "FilesystemSnapshotExport", UnknownKeys::Skip,
      {json::field<&FilesystemSnapshotExport::format>("format", Presence::Required),
       json::field<&FilesystemSnapshotExport::filesystem>("filesystem", Presence::Required)}};
  return json::decode_record(r, record);
}

json::Result<RootSnapshotExport> decode(json::Reader& r, json::Tag<RootSnapshotExport>) {
  static const json::Record<RootSnapshotExport> record{
      "RootSnapshotExport", UnknownKeys::Skip,
      {json::field<&RootSnapshotExport::kind>("kind", Presence::Required),
       json::field<&RootSnapshotExport::source>("source", Presence::Required)}};
  return json::decode_record(r, record);
}

namespace {

// The base layer's tag: the text itself only, never the one-member object.
struct BundledTag {
  // A place for the record decoder to store the field; the value is dropped once the record has
  // been accepted.
  bool kind = false;
};

// Gives true or an error, never false: a text other than the expected one fails the field, and
// with it the whole BundledTag record.
json::Result<bool> decode_bundled_word(json::Reader& r) {
  if (auto s = json::decode_exact_text(r, "bundled-base-filesystem"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// Decodes the object only to check its "kind". BundledBaseFilesystem has no members, so on success
// an empty one is returned and nothing of the tag is kept.
json::Result<RootLowerInput> decode_bundled(json::Reader& r) {
  static const json::Record<BundledTag> record{
      "BundledBaseFilesystem", UnknownKeys::Skip,
      {json::field_with<&BundledTag::kind, &decode_bundled_word>("kind", Presence::Required)}};
  auto tag = json::decode_record(r, record);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return RootLowerInput(BundledBaseFilesystem{});
}

// Adapts the snapshot decoder to the common result type that the list of alternatives needs; the
// entries are moved, not copied.
json::Result<RootLowerInput> decode_snapshot(json::Reader& r) {
  auto snapshot = decode(r, json::Tag<RootSnapshotExport>{});
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return RootLowerInput(std::move(*snapshot));
}

}  // namespace

// The bundled form is tried first. For {"kind":"snapshot-export","source":...} decode_bundled
// fails on the text of "kind" and decode_snapshot then reads the value. The two forms require
// different texts, so at most one can accept a value; a further form needs a kind text of its own
// to keep that true.
json::Result<RootLowerInput> decode(json::Reader& r, json::Tag<RootLowerInput>) {
  return json::decode_untagged<RootLowerInput>(r, "RootLowerInput", {&decode_bundled, &decode_snapshot});
}

// No field is marked Required, so {} is a valid section and leaves the struct's own defaults:
// overlay, no mode, no plug-in and no lowers. Whether nativePlugin is present is not compared with
// the type here.
json::Result<RootFilesystemConfig> decode(json::Reader& r, json::Tag<RootFilesystemConfig>) {
  static const json::Record<RootFilesystemConfig> record{
      "RootFilesystemConfig", UnknownKeys::Skip,
      {json::field<&RootFilesystemConfig::type>("type"), json::field<&RootFilesystemConfig::mode>("mode"),
       json::field<&RootFilesystemConfig::native_plugin>("nativePlugin"),
       json::field<&RootFilesystemConfig::disable_default_base_layer>("disableDefaultBaseLayer"),
       json::field<&RootFilesystemConfig::lowers>("lowers")}};
  return json::decode_record(r, record);
}

}  // namespace korvane::client

// Request payloads: everything the host can ask of the sidecar, and the
// records shared with responses, events and sidecar requests.
#pragma once

#include "sidecar-protocol/bare.hpp"

namespace korvane::protocol {

// A plain enum member below that is written with {} starts at its first enumerator, such as File,
// JavaScript or Requested, so a forgotten field looks like a deliberate value. The optional ones
// start absent instead.
BOOST_DEFINE_ENUM_CLASS(ContentEncoding, Utf8, Base64)
BOOST_DEFINE_ENUM_CLASS(RootFilesystemEntryKind, File, Directory, Symlink)
BOOST_DEFINE_ENUM_CLASS(GuestRuntimeKind, JavaScript, Python, WebAssembly)
BOOST_DEFINE_ENUM_CLASS(DisposeReason, Requested, Shutdown, Failed)
BOOST_DEFINE_ENUM_CLASS(WasmPermissionTier, Full, ReadWrite, ReadOnly, Isolated)
BOOST_DEFINE_ENUM_CLASS(OverlayMode, Ephemeral, Persistent)
BOOST_DEFINE_ENUM_CLASS(GuestFilesystemOperation, ReadFile, WriteFile, CreateDir, Mkdir, Exists, Stat, Lstat,
                        ReadDir, ReadDirRecursive, RemoveFile, RemoveDir, Remove, Copy, Move, Rename, Realpath,
                        Symlink, ReadLink, Link, Chmod, Chown, Utimes, Truncate, Pread, Pwrite)
BOOST_DEFINE_ENUM_CLASS(FilesystemOperation, Read, Write, Stat, ReadDir, Mkdir, Remove, Rename)

namespace v1 {

using protocol::operator==;

// Allow comes first, so a mode left at {} means Allow and a rule has to set its own explicitly.
// The same goes for a permission scope built without a value, as this enum is its first
// alternative.
BOOST_DEFINE_ENUM_CLASS(PermissionMode, Allow, Ask, Deny)

struct RootFilesystemEntry {
  // The same record travels both ways: bootstrap and import requests send it, snapshot responses
  // return it. A change to its fields changes both directions at once.
  std::string path{};
  RootFilesystemEntryKind kind{};
  // The optional keeps "not given" apart from 0, so an entry with mode 0 differs from one that
  // names no mode. The same holds for uid and gid, where 0 is a real id.
  std::optional<std::uint32_t> mode{};
  std::optional<std::uint32_t> uid{};
  std::optional<std::uint32_t> gid{};
  std::optional<std::string> content{};
  // Nothing in the type ties this to content: either can be present without the other, so a reader
  // has to handle each combination.
  std::optional<ContentEncoding> encoding{};
  std::optional<std::string> target{};
  bool executable = false;
};
KORVANE_RECORD(RootFilesystemEntry, path, kind, mode, uid, gid, content, encoding, target, executable)

struct FsPermissionRule {
  PermissionMode mode{};
  // Free text, not values of the FilesystemOperation enum, so the types do not catch a misspelled
  // operation.
  std::vector<std::string> operations{};
  std::vector<std::string> paths{};
};
KORVANE_RECORD(FsPermissionRule, mode, operations, paths)

struct FsPermissionRuleSet {
  // Absent is a state of its own, apart from Allow, Ask and Deny; code that reads a rule set has
  // to decide what it means.
  std::optional<PermissionMode> default_{};
  std::vector<FsPermissionRule> rules{};
};
KORVANE_RECORD(FsPermissionRuleSet, default_, rules)

// Tag 0: the whole scope has one mode; tag 1: a rule set.
using FsPermissionScope = std::variant<PermissionMode, FsPermissionRuleSet>;

// Has the shape of FsPermissionRule with patterns in place of paths. Five of the six scopes in
// PermissionsPolicy share it, so a change here reaches them all.
struct PatternPermissionRule {
  PermissionMode mode{};
  std::vector<std::string> operations{};
  std::vector<std::string> patterns{};
};
KORVANE_RECORD(PatternPermissionRule, mode, operations, patterns)

struct PatternPermissionRuleSet {
  std::optional<PermissionMode> default_{};
  std::vector<PatternPermissionRule> rules{};
};
KORVANE_RECORD(PatternPermissionRuleSet, default_, rules)

using PatternPermissionScope = std::variant<PermissionMode, PatternPermissionRuleSet>;

struct PermissionsPolicy {
  // Each scope has three forms. Absent, the single mode Deny (tag 0), and a rule set whose
  // default_ is Deny with no rules (tag 1) are three different values, and they do not compare
  // equal.
  std::optional<FsPermissionScope> fs{};
  std::optional<PatternPermissionScope> network{};
  std::optional<PatternPermissionScope> child_process{};
  std::optional<PatternPermissionScope> process{};
  std::optional<PatternPermissionScope> env{};
  std::optional<PatternPermissionScope> binding{};
};
KORVANE_RECORD(PermissionsPolicy, fs, network, child_process, process, env, binding)

}  // namespace v1

// Carries another protocol (ACP) inside this one, tagged by namespace.
struct ExtEnvelope {
  std::string namespace_{};  // a trailing "_" only dodges the keyword; renderings drop it
  // Plain bytes to the frame codec, so a malformed inner message does not make decoding the outer
  // frame fail. The envelope is an alternative of both payload variants, but under different tags:
  // 27 among the requests, 29 among the responses.
  Bytes payload{};
};
KORVANE_RECORD(ExtEnvelope, namespace_, payload)

struct AuthenticateRequest {
  std::string client_name{};
  std::string auth_token{};
  // The frame codec does not look at this or at bridge_version. validate_frame compares only the
  // frame's own schema, so a mismatch here is left to the code that handles the payload.
  std::uint16_t protocol_version = 0;
  std::uint32_t bridge_version = 0;
};
KORVANE_RECORD(AuthenticateRequest, client_name, auth_token, protocol_version, bridge_version)

struct PlacementShared {
  std::optional<std::string> pool{};
};
KORVANE_RECORD(PlacementShared, pool)
struct PlacementExplicit {
  std::string id{};
};
KORVANE_RECORD(PlacementExplicit, id)
using SidecarPlacement = std::variant<PlacementShared, PlacementExplicit>;

struct OpenSession {
  // Left alone, this is PlacementShared with no pool named, since that is the first alternative.
  SidecarPlacement placement{};
  TextMap metadata{};
};
KORVANE_RECORD(OpenSession, placement, metadata)

struct CreateVmRequest {
  GuestRuntimeKind runtime{};
  // Decoding a frame does not parse this text, so malformed JSON gets through the codec and shows
  // up only where the document is read.
  std::string config{};  // the VM creation document as JSON text
};
KORVANE_RECORD(CreateVmRequest, runtime, config)

struct DisposeVmRequest {
  DisposeReason reason{};
};
KORVANE_RECORD(DisposeVmRequest, reason)

struct BootstrapRootFilesystem {
  std::vector<v1::RootFilesystemEntry> entries{};
};
KORVANE_RECORD(BootstrapRootFilesystem, entries)

struct MountPluginDescriptor {
  std::string id{};
  std::string config{};  // JSON text
};
KORVANE_RECORD(MountPluginDescriptor, id, config)

struct MountDescriptor {
  std::string guest_path{};
  bool read_only = false;
  MountPluginDescriptor plugin{};
};
KORVANE_RECORD(MountDescriptor, guest_path, read_only, plugin)

struct SoftwareDescriptor {
  std::string package_name{};
  std::string root{};
};
KORVANE_RECORD(SoftwareDescriptor, package_name, root)

struct ProjectedModuleDescriptor {
  std::string package_name{};
  std::string entrypoint{};
};
KORVANE_RECORD(ProjectedModuleDescriptor, package_name, entrypoint)

struct PackageDescriptor {
  std::string path{};
};
KORVANE_RECORD(PackageDescriptor, path)

struct ConfigureVmRequest {
  std::vector<MountDescriptor> mounts{};
  std::vector<SoftwareDescriptor> software{};
  // Can say "not given", which the lists in this record cannot: for them, unset and empty look the
  // same. An absent policy also differs from a present one whose scopes are all absent.
  std::optional<v1::PermissionsPolicy> permissions{};
  std::optional<std::string> module_access_cwd{};
  std::vector<std::string> instructions{};
  std::vector<ProjectedModuleDescriptor> projected_modules{};
  // Holds one tier per command, in no order. Look names up with find: operator[] on a missing name
  // would insert Full, the first tier.
  std::unordered_map<std::string, WasmPermissionTier> command_permissions{};
  std::vector<std::uint16_t> loopback_exempt_ports{};
  std::vector<PackageDescriptor> packages{};
  std::string packages_mount_at{};
  std::vector<std::string> bootstrap_commands{};
  std::vector<std::string> tool_shim_commands{};
};
KORVANE_RECORD(ConfigureVmRequest, mounts, software, permissions, module_access_cwd, instructions, projected_modules,
               command_permissions, loopback_exempt_ports, packages, packages_mount_at, bootstrap_commands,
               tool_shim_commands)

struct RegisteredHostCallbackExample {
  std::string description{};
  std::string input{};
};
KORVANE_RECORD(RegisteredHostCallbackExample, description, input)

struct RegisteredHostCallbackDefinition {
  std::string description{};
  std::string input_schema{};  // JSON text
  // Absent and 0 are different values: the first names no timeout, the second names one of zero
  // milliseconds.
  std::optional<std::uint64_t> timeout_ms{};
  std::vector<RegisteredHostCallbackExample> examples{};
};
KORVANE_RECORD(RegisteredHostCallbackDefinition, description, input_schema, timeout_ms, examples)

struct RegisterHostCallbacksRequest {
  std::string name{};
  std::string description{};
  std::vector<std::string> command_aliases{};
  std::vector<std::string> registry_command_aliases{};
  // The key is the only place a callback's name is given, as the definition does not repeat it.
  // Two callbacks of one registration therefore cannot share a name.
  std::unordered_map<std::string, RegisteredHostCallbackDefinition> callbacks{};
};
KORVANE_RECORD(RegisterHostCallbacksRequest, name, description, command_aliases, registry_command_aliases, callbacks)

struct CreateLayer {};
KORVANE_RECORD(CreateLayer)

struct SealLayer {
  std::string layer_id{};
};
KORVANE_RECORD(SealLayer, layer_id)

struct ImportSnapshot {
  std::vector<v1::RootFilesystemEntry> entries{};
};
KORVANE_RECORD(ImportSnapshot, entries)

struct ExportSnapshot {
  std::string layer_id{};
};
KORVANE_RECORD(ExportSnapshot, layer_id)

struct CreateOverlayRequest {
  OverlayMode mode{};
  // The type allows an overlay with no upper layer, and also one whose list of lower layers is
  // empty; neither is refused by the codec.
  std::optional<std::string> upper_layer_id{};
  std::vector<std::string> lower_layer_ids{};
};
KORVANE_RECORD(CreateOverlayRequest, mode, upper_layer_id, lower_layer_ids)

// One guest file-system operation; fields the operation does not need stay absent.
struct GuestFilesystemCallRequest {
  // One flat record serves all 25 operations, so the types do not tie an operation to the fields
  // it needs. A Rename without destination_path still encodes and decodes; the code that carries
  // out the call has to check for it.
  GuestFilesystemOperation operation{};
  std::string path{};
  std::optional<std::string> destination_path{};
  std::optional<std::string> target{};
  std::optional<std::string> content{};
  std::optional<ContentEncoding> encoding{};
  bool recursive = false;
  std::optional<std::uint32_t> max_depth{};
  std::optional<std::uint32_t> mode{};
  std::optional<std::uint32_t> uid{};
  std::optional<std::uint32_t> gid{};
  std::optional<std::uint64_t> atime_ms{};
  std::optional<std::uint64_t> mtime_ms{};
  std::optional<std::uint64_t> len{};
  // As an optional it tells offset 0, the start of the file, from no offset at all; test for
  // presence, not for a non-zero value.
  std::optional<std::uint64_t> offset{};
};
KORVANE_RECORD(GuestFilesystemCallRequest, operation, path, destination_path, target, content, encoding, recursive,
               max_depth, mode, uid, gid, atime_ms, mtime_ms, len, offset)

struct SnapshotRootFilesystem {};
KORVANE_RECORD(SnapshotRootFilesystem)

struct ExecuteRequest {
  // Supplied by the host in the request itself. Later requests for stdin, signals and terminal
  // size name the process by this string, not by its pid.
  std::string process_id{};
  // command, runtime and entrypoint are all optional, and the type permits none of them or all
  // three at once, so the receiver has to sort out the combinations.
  std::optional<std::string> command{};
  std::optional<GuestRuntimeKind> runtime{};
  std::optional<std::string> entrypoint{};
  std::vector<std::string> args{};
  TextMap env{};
  std::optional<std::string> cwd{};
  std::optional<WasmPermissionTier> wasm_permission_tier{};
};
KORVANE_RECORD(ExecuteRequest, process_id, command, runtime, entrypoint, args, env, cwd, wasm_permission_tier)

struct WriteStdinRequest {
  std::string process_id{};
  // Raw bytes, so unlike the text content of file-system calls it needs no encoding field. End of
  // input has its own request, CloseStdin, and an empty chunk need not stand for it.
  Bytes chunk{};
};
KORVANE_RECORD(WriteStdinRequest, process_id, chunk)

struct CloseStdin {
  std::string process_id{};
};
KORVANE_RECORD(CloseStdin, process_id)

struct KillProcess {
  std::string process_id{};
  // A name, while SignalStateResponse lists its handlers by number; comparing the two needs a
  // mapping between them.
  std::string signal{};  // "SIGTERM", "SIGKILL", ...
};
KORVANE_RECORD(KillProcess, process_id, signal)

struct GetProcessSnapshot {};
KORVANE_RECORD(GetProcessSnapshot)

struct FindListenerRequest {
  // The three criteria are independent optionals: a request can name a port, a path, both or
  // nothing.
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> path{};
};
KORVANE_RECORD(FindListenerRequest, host, port, path)

struct FindBoundUdpRequest {
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
};
KORVANE_RECORD(FindBoundUdpRequest, host, port)

struct GetSignalState {
  std::string process_id{};
};
KORVANE_RECORD(GetSignalState, process_id)

struct GetZombieTimerCount {};
KORVANE_RECORD(GetZombieTimerCount)

struct HostFilesystemCallRequest {
  // Uses the short enum, not GuestFilesystemOperation. Names they share have different positions:
  // Stat is 2 here and 5 there, so a numeric cast between them gives the wrong operation.
  FilesystemOperation operation{};
  std::string path{};
  // Only the size of the data travels here; the record has no field for the bytes themselves.
  std::uint64_t payload_size_bytes = 0;
};
KORVANE_RECORD(HostFilesystemCallRequest, operation, path, payload_size_bytes)

struct PermissionQuery {
  std::string capability{};
};
KORVANE_RECORD(PermissionQuery, capability)

struct PersistenceQuery {
  std::string key{};
  std::uint64_t size = 0;
};
KORVANE_RECORD(PersistenceQuery, key, size)

// One HTTP request to a server in the guest.
struct VmFetchRequest {
  std::uint16_t port = 0;
  std::string method{};
  std::string path{};  // with query; "/" when there is none
  std::string headers_json{};
  // Base64 takes four characters for each three bytes, so a body of 300 bytes becomes 400
  // characters, and it is those that count towards the frame limit. Absent differs from an empty
  // string.
  std::optional<std::string> body{};  // Base64
};
KORVANE_RECORD(VmFetchRequest, port, method, path, headers_json, body)

struct GuestKernelCallRequest {
  std::string execution_id{};
  std::string operation{};
  Bytes payload{};
};
KORVANE_RECORD(GuestKernelCallRequest, execution_id, operation, payload)

struct ResizePtyRequest {
  std::string process_id{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
KORVANE_RECORD(ResizePtyRequest, process_id, cols, rows)

struct GetResourceSnapshot {};
KORVANE_RECORD(GetResourceSnapshot)

struct LinkPackage {
  std::string path{};
};
KORVANE_RECORD(LinkPackage, path)

struct GetProvidedCommands {};
KORVANE_RECORD(GetProvidedCommands)

// Tag = alternative index: the order is the wire's.
using RequestPayload =
    std::variant<AuthenticateRequest, OpenSession, CreateVmRequest, DisposeVmRequest, BootstrapRootFilesystem,
                 ConfigureVmRequest, RegisterHostCallbacksRequest, CreateLayer, SealLayer, ImportSnapshot,
                 ExportSnapshot, CreateOverlayRequest, GuestFilesystemCallRequest, SnapshotRootFilesystem,
                 ExecuteRequest, WriteStdinRequest, CloseStdin, KillProcess, GetProcessSnapshot,
                 FindListenerRequest, FindBoundUdpRequest, GetSignalState, GetZombieTimerCount,
                 HostFilesystemCallRequest, PermissionQuery, PersistenceQuery, VmFetchRequest, ExtEnvelope,
                 GuestKernelCallRequest, ResizePtyRequest, GetResourceSnapshot, LinkPackage, GetProvidedCommands>;
// Catches an alternative added or dropped by accident, but not two that trade places. Tags run
// from 0 for AuthenticateRequest to 32 for GetProvidedCommands; a new request put anywhere but at
// the end shifts the tags after it, and both sides must change together.
static_assert(std::variant_size_v<RequestPayload> == 33);

}  // namespace korvane::protocol

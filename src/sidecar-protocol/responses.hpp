// Response payloads: the sidecar's one reply to one request of the host.
#pragma once

#include "sidecar-protocol/requests.hpp"

namespace korvane::protocol {

BOOST_DEFINE_ENUM_CLASS(ProcessSnapshotStatus, Running, Exited, Stopped)
BOOST_DEFINE_ENUM_CLASS(SignalDispositionAction, Default, Ignore, User)

struct ProjectedCommand {
  // Shared by the replies to configuring a VM and to linking a package, so both change with it.
  std::string name{};
  std::string guest_path{};
};
KORVANE_RECORD(ProjectedCommand, name, guest_path)

struct KorvaneProjectedAgent {
  std::string id{};
  std::string acp_entrypoint{};
  std::string adapter_entrypoint{};
};
KORVANE_RECORD(KorvaneProjectedAgent, id, acp_entrypoint, adapter_entrypoint)

struct GuestDirEntry {
  std::string name{};
  std::string path{};
  // Two independent flags. With both false the entry is neither a directory nor a symbolic link,
  // which does not by itself make it a regular file.
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint64_t size = 0;
};
KORVANE_RECORD(GuestDirEntry, name, path, is_directory, is_symbolic_link, size)

struct GuestFilesystemStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t dev = 0;
  std::uint64_t rdev = 0;
  bool is_directory = false;
  bool is_symbolic_link = false;
  // The times are whole milliseconds, so finer parts of a timestamp are lost, and they are
  // unsigned, so a time before the epoch cannot be expressed.
  std::uint64_t atime_ms = 0;
  std::uint64_t mtime_ms = 0;
  std::uint64_t ctime_ms = 0;
  std::uint64_t birthtime_ms = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
KORVANE_RECORD(GuestFilesystemStat, mode, size, blocks, dev, rdev, is_directory, is_symbolic_link, atime_ms, mtime_ms,
               ctime_ms, birthtime_ms, ino, nlink, uid, gid)

struct ProcessSnapshotEntry {
  std::string process_id{};
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t sid = 0;
  std::string driver{};
  std::string command{};
  std::vector<std::string> args{};
  std::string cwd{};
  // Starts as Running, the first enumerator, so an entry for a process that has ended has to set
  // it.
  ProcessSnapshotStatus status{};
  // Signed and optional: 0 is a real exit code, so "no code" needs the absent state. The type does
  // not tie it to status, and a reader should test it before use.
  std::optional<std::int32_t> exit_code{};
};
KORVANE_RECORD(ProcessSnapshotEntry, process_id, pid, ppid, pgid, sid, driver, command, args, cwd, status, exit_code)

struct SocketStateEntry {
  std::string process_id{};
  // Carries the same three optionals as FindListenerRequest, so an entry can describe a host and
  // port, a path, or a mixture.
  std::optional<std::string> host{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> path{};
};
KORVANE_RECORD(SocketStateEntry, process_id, host, port, path)

struct SignalHandlerRegistration {
  SignalDispositionAction action{};
  // A list of numbers, not a bit set: {2, 15} is two entries, and the type does not rule out
  // duplicates.
  std::vector<std::uint32_t> mask{};
  std::uint32_t flags = 0;
};
KORVANE_RECORD(SignalHandlerRegistration, action, mask, flags)

struct QueueSnapshotEntry {
  std::string name{};
  std::string category{};
  std::uint64_t depth = 0;
  std::uint64_t high_water = 0;
  std::uint64_t capacity = 0;
  // Sent as a whole number next to depth and capacity. Nothing in the record keeps the three
  // consistent or holds this one to 100.
  std::uint64_t fill_percent = 0;
};
KORVANE_RECORD(QueueSnapshotEntry, name, category, depth, high_water, capacity, fill_percent)

struct PackageCommands {
  std::string package_name{};
  std::vector<std::string> commands{};
};
KORVANE_RECORD(PackageCommands, package_name, commands)

struct AuthenticatedResponse {
  std::string sidecar_id{};
  std::string connection_id{};
  // A WireFrameCodec that takes this as its limit counts the body alone, without the four prefix
  // bytes. Left at 0 it would refuse every frame, since a body always holds at least its tag.
  std::uint32_t max_frame_bytes = 0;
};
KORVANE_RECORD(AuthenticatedResponse, sidecar_id, connection_id, max_frame_bytes)

struct SessionOpenedResponse {
  std::string session_id{};
  std::string owner_connection_id{};
};
KORVANE_RECORD(SessionOpenedResponse, session_id, owner_connection_id)

struct VmCreatedResponse {
  std::string vm_id{};
};
KORVANE_RECORD(VmCreatedResponse, vm_id)

struct VmDisposedResponse {
  std::string vm_id{};
};
KORVANE_RECORD(VmDisposedResponse, vm_id)

struct RootFilesystemBootstrappedResponse {
  std::uint32_t entry_count = 0;
};
KORVANE_RECORD(RootFilesystemBootstrappedResponse, entry_count)

struct VmConfiguredResponse {
  // This and applied_software are bare counts: a caller cannot learn from them which entries of
  // the request they cover.
  std::uint32_t applied_mounts = 0;
  std::uint32_t applied_software = 0;
  std::vector<ProjectedCommand> projected_commands{};
  std::vector<KorvaneProjectedAgent> agents{};
};
KORVANE_RECORD(VmConfiguredResponse, applied_mounts, applied_software, projected_commands, agents)

struct HostCallbacksRegisteredResponse {
  std::string registration{};
  std::uint32_t command_count = 0;
};
KORVANE_RECORD(HostCallbacksRegisteredResponse, registration, command_count)

struct LayerCreatedResponse {
  // Several layer replies consist of just this id. They stay separate types so that the variant's
  // tag tells them apart; merging two of them would shift the tags of the alternatives behind.
  std::string layer_id{};
};
KORVANE_RECORD(LayerCreatedResponse, layer_id)

struct LayerSealedResponse {
  std::string layer_id{};
};
KORVANE_RECORD(LayerSealedResponse, layer_id)

struct SnapshotImportedResponse {
  std::string layer_id{};
};
KORVANE_RECORD(SnapshotImportedResponse, layer_id)

struct SnapshotExportedResponse {
  std::string layer_id{};
  std::vector<v1::RootFilesystemEntry> entries{};
};
KORVANE_RECORD(SnapshotExportedResponse, layer_id, entries)

struct OverlayCreatedResponse {
  std::string layer_id{};
};
KORVANE_RECORD(OverlayCreatedResponse, layer_id)

struct GuestFilesystemResultResponse {
  // The counterpart of GuestFilesystemCallRequest, and as flat: the result fields are optional,
  // and which of them to expect follows from the operation, not from the type.
  GuestFilesystemOperation operation{};
  std::string path{};
  std::optional<std::string> content{};
  std::optional<ContentEncoding> encoding{};
  // A present but empty vector is a listing with no entries; an absent one is no listing at all.
  std::optional<std::vector<GuestDirEntry>> entries{};
  std::optional<GuestFilesystemStat> stat{};
  // Three states. Testing the optional itself asks only whether an answer is there: it is true
  // even when the value held is false, so read the value after that test.
  std::optional<bool> exists{};
  std::optional<std::string> target{};
};
KORVANE_RECORD(GuestFilesystemResultResponse, operation, path, content, encoding, entries, stat, exists, target)

struct RootFilesystemSnapshotResponse {
  std::vector<v1::RootFilesystemEntry> entries{};
};
KORVANE_RECORD(RootFilesystemSnapshotResponse, entries)

struct ProcessStartedResponse {
  std::string process_id{};
  // May be absent, so code must not rely on it to address the process; the requests that act on a
  // process take process_id.
  std::optional<std::uint32_t> pid{};
};
KORVANE_RECORD(ProcessStartedResponse, process_id, pid)

struct StdinWrittenResponse {
  std::string process_id{};
  // Lets the sender compare with the size of the chunk it sent; the type allows a smaller number.
  std::uint64_t accepted_bytes = 0;
};
KORVANE_RECORD(StdinWrittenResponse, process_id, accepted_bytes)

struct StdinClosedResponse {
  std::string process_id{};
};
KORVANE_RECORD(StdinClosedResponse, process_id)

struct ProcessKilledResponse {
  std::string process_id{};
};
KORVANE_RECORD(ProcessKilledResponse, process_id)

struct ProcessSnapshotResponse {
  std::vector<ProcessSnapshotEntry> processes{};
};
KORVANE_RECORD(ProcessSnapshotResponse, processes)

struct ListenerSnapshotResponse {
  // Empty when the reply names no listener. That is still this alternative, not a
  // RejectedResponse, so a caller has to handle both.
  std::optional<SocketStateEntry> listener{};
};
KORVANE_RECORD(ListenerSnapshotResponse, listener)

struct BoundUdpSnapshotResponse {
  std::optional<SocketStateEntry> socket{};
};
KORVANE_RECORD(BoundUdpSnapshotResponse, socket)

struct SignalStateResponse {
  std::string process_id{};
  // Use find here: operator[] on a signal that is not listed would insert a registration with
  // action Default, and "not listed" could no longer be told from "listed as Default".
  std::unordered_map<std::uint32_t, SignalHandlerRegistration> handlers{};  // by signal number
};
KORVANE_RECORD(SignalStateResponse, process_id, handlers)

struct ZombieTimerCountResponse {
  std::uint64_t count = 0;
};
KORVANE_RECORD(ZombieTimerCountResponse, count)

struct FilesystemResultResponse {
  FilesystemOperation operation{};
  std::string status{};
  std::uint64_t payload_size_bytes = 0;
};
KORVANE_RECORD(FilesystemResultResponse, operation, status, payload_size_bytes)

struct PermissionDecisionResponse {
  std::string capability{};
  // Starts as Allow, the first enumerator, so the code that answers must set it in each case. Ask
  // is a possible value too, and a reader that tests only for Deny would treat it as Allow.
  v1::PermissionMode decision{};
};
KORVANE_RECORD(PermissionDecisionResponse, capability, decision)

struct PersistenceStateResponse {
  std::string key{};
  // Separates a missing key from a stored value of zero bytes: both can have payload_size_bytes 0,
  // but only the second has found set.
  bool found = false;
  std::uint64_t payload_size_bytes = 0;
};
KORVANE_RECORD(PersistenceStateResponse, key, found, payload_size_bytes)

struct PersistenceFlushedResponse {
  std::string key{};
  std::uint64_t committed_bytes = 0;
};
KORVANE_RECORD(PersistenceFlushedResponse, key, committed_bytes)

struct RejectedResponse {
  // An alternative of the same variant as the regular replies, so it can stand where one of them
  // was expected. Check for it first: std::get for another type throws std::bad_variant_access.
  std::string code{};
  std::string message{};
};
KORVANE_RECORD(RejectedResponse, code, message)

struct VmFetchResponse {
  std::string response_json{};
};
KORVANE_RECORD(VmFetchResponse, response_json)

struct GuestKernelResultResponse {
  // Repeats neither the execution_id nor the operation of the call, so the reply can be matched
  // only through the request_id of its frame.
  Bytes payload{};
};
KORVANE_RECORD(GuestKernelResultResponse, payload)

struct PtyResizedResponse {
  std::string process_id{};
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
KORVANE_RECORD(PtyResizedResponse, process_id, cols, rows)

struct ResourceSnapshotResponse {
  // The counters have no absent state: one that was never filled in looks the same as a real 0.
  std::uint64_t running_processes = 0;
  std::uint64_t exited_processes = 0;
  std::uint64_t fd_tables = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t pipes = 0;
  std::uint64_t pipe_buffered_bytes = 0;
  std::uint64_t ptys = 0;
  std::uint64_t pty_buffered_input_bytes = 0;
  std::uint64_t pty_buffered_output_bytes = 0;
  std::uint64_t sockets = 0;
  std::uint64_t socket_listeners = 0;
  std::uint64_t socket_connections = 0;
  std::uint64_t socket_buffered_bytes = 0;
  std::uint64_t socket_datagram_queue_len = 0;
  std::vector<QueueSnapshotEntry> queue_snapshots{};
};
KORVANE_RECORD(ResourceSnapshotResponse, running_processes, exited_processes, fd_tables, open_fds, pipes,
               pipe_buffered_bytes, ptys, pty_buffered_input_bytes, pty_buffered_output_bytes, sockets,
               socket_listeners, socket_connections, socket_buffered_bytes, socket_datagram_queue_len,
               queue_snapshots)

struct PackageLinkedResponse {
  // The same two lists as in VmConfiguredResponse, without the counts, so code that takes in
  // commands and agents can serve both replies.
  std::vector<ProjectedCommand> projected_commands{};
  std::vector<KorvaneProjectedAgent> agents{};
};
KORVANE_RECORD(PackageLinkedResponse, projected_commands, agents)

struct ProvidedCommandsResponse {
  // A list and not a map, so the type does not rule out two entries with the same package_name.
  std::vector<PackageCommands> packages{};
};
KORVANE_RECORD(ProvidedCommandsResponse, packages)

// Tag = alternative index: the order is the wire's.
using ResponsePayload =
    std::variant<AuthenticatedResponse, SessionOpenedResponse, VmCreatedResponse, VmDisposedResponse,
                 RootFilesystemBootstrappedResponse, VmConfiguredResponse, HostCallbacksRegisteredResponse,
                 LayerCreatedResponse, LayerSealedResponse, SnapshotImportedResponse, SnapshotExportedResponse,
                 OverlayCreatedResponse, GuestFilesystemResultResponse, RootFilesystemSnapshotResponse,
                 ProcessStartedResponse, StdinWrittenResponse, StdinClosedResponse, ProcessKilledResponse,
                 ProcessSnapshotResponse, ListenerSnapshotResponse, BoundUdpSnapshotResponse, SignalStateResponse,
                 ZombieTimerCountResponse, FilesystemResultResponse, PermissionDecisionResponse,
                 PersistenceStateResponse, PersistenceFlushedResponse, RejectedResponse, VmFetchResponse,
                 ExtEnvelope, GuestKernelResultResponse, PtyResizedResponse, ResourceSnapshotResponse,
                 PackageLinkedResponse, ProvidedCommandsResponse>;
// Guards the number of alternatives, not their order. Tags 0 to 25 line up with those of the
// matching requests, but from 26 on they part: VmFetchRequest has tag 26 and VmFetchResponse 28.
// The reply type therefore cannot be worked out from the request's tag.
static_assert(std::variant_size_v<ResponsePayload> == 35);

}  // namespace korvane::protocol

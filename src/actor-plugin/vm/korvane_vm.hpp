// The actor VM served by the VM client: every operation is the client
// object's own, or, for the batch, move and listing steps that the file
// actions take, built from its guest file-system calls.
#pragma once

#include "actor-plugin/vm/actor_vm.hpp"
#include "client/korvane.hpp"

namespace korvane::plugin::vm {

class KorvaneVm final : public ActorVm {
 public:
  explicit KorvaneVm(client::Korvane client) : client_(std::move(client)) {}
  const client::Korvane& client() const { return client_; }
  const client::Korvane* korvane() const override { return &client_; }

  VmOp<protocol::GuestFilesystemResultResponse> guest_fs_call(protocol::GuestFilesystemCallRequest req) override;
  VmOp<bool> kernel_exists(std::string path) override;
  VmOp<std::vector<std::string>> kernel_readdir(std::string path) override;
  VmOp<Bytes> read_file(std::string path) override;
  VmOp<std::string> read_file_base64(std::string path) override;
  VmOp<void> write_file(std::string path, Bytes content) override;
  VmOp<std::vector<BatchReadResult>> read_files(std::vector<std::string> paths) override;
  VmOp<std::vector<BatchWriteResult>> write_files(std::vector<BatchWriteEntry> entries) override;
  VmOp<void> mkdirp(std::string path) override;
  VmOp<void> move_path(std::string from, std::string to) override;
  VmOp<std::vector<VirtualDirEntry>> acp_read_dir_with_types(std::string path) override;
  VmOp<std::vector<DirEntry>> readdir_recursive(std::string path) override;
  VmOp<client::HttpResponse> fetch(std::uint16_t port, client::HttpRequest request) override;
  VmOp<std::map<std::string, std::vector<std::string>>> provided_commands() override;
  VmOp<void> shutdown() override;
  bool connection_lost() const override;

 private:
  client::Korvane client_;
};

class KorvaneLauncher final : public VmLauncher {
 public:
  VmOp<VmHandle> create(client::KorvaneConfig config, rt::CancellationToken cancel) override;
};

}  // namespace korvane::plugin::vm

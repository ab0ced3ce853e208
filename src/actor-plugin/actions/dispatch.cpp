#include "actor-plugin/actions/dispatch.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/fetch.hpp"
#include "actor-plugin/actions/filesystem.hpp"
#include "actor-plugin/actions/preview.hpp"
#include "actor-plugin/actions/cron.hpp"
#include "actor-plugin/actions/processes.hpp"
#include "actor-plugin/actions/software.hpp"
#include "actor-plugin/actions/sessions.hpp"
#include "actor-plugin/actions/shells.hpp"
#include "client/config/config_listing.hpp"

// GCC 12 sees the moved std::expected error of a coroutine as uninitialised
// (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvane::plugin::actions {

namespace {

using codec::CborValue;
using std::optional;
using std::string;
using std::vector;

struct Call {
  const HostCtx& ctx;
  std::uint64_t request_id;
  const string& name;
  ArgBytes args;
  util::HeldBytes& arg_storage;  // what `args` views
  vm::ActorVm& vm;
  const client::KorvaneConfigJson& config;
  Vars& vars;
};

using Handler = boost::asio::awaitable<void> (*)(Call&);

template <class R>
void answer(const Call& c, vm::VmResult<R> r) {
  if (!r) return reply_err(c.ctx, c.request_id, std::move(r.error()));
  if constexpr (std::is_void_v<R>) reply_ok(c.ctx, c.request_id, std::monostate{});
  else reply_ok(c.ctx, c.request_id, *r);
}

// Decodes Args (a tuple type, or a Fallback) and runs Fn over the VM with them.
template <class Args>
struct Decode;
template <class... T>
struct Decode<std::tuple<T...>> {
  static auto run(ArgBytes b) { return decode_as<T...>(b); }
};
template <class Full, class Short>
struct Decode<Fallback<Full, Short>> {
  static auto run(ArgBytes b) { return Fallback<Full, Short>::decode(b); }
};

// Once decoded, the argument bytes go: a file's content is not held twice
// while it is written.
void release_args(Call& c) {
  c.args = {};
  c.arg_storage.reset();
}

template <class Args, auto Fn>
boost::asio::awaitable<void> on_vm(Call& c) {
  auto args = Decode<Args>::run(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    co_return;
  }
  release_args(c);
  auto r = co_await std::apply([&](auto&... a) { return Fn(c.vm, std::move(a)...); }, *args);
  answer(c, std::move(r));
}

// An action on the actor's database rather than its VM.
template <class Args, auto Fn>
boost::asio::awaitable<void> on_db(Call& c) {
  auto args = Decode<Args>::run(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    co_return;
  }
  release_args(c);
  auto r = co_await std::apply([&](auto&... a) { return Fn(c.ctx, std::move(a)...); }, *args);
  answer(c, std::move(r));
}

boost::asio::awaitable<void> list_software(Call& c) {
  answer(c, co_await actions::list_software(c.vm, c.config));
}

// An action of the process, shell, cron or session families: it decodes its
// own arguments and answers itself.
template <auto Fn>
boost::asio::awaitable<void> on_call(Call& c) {
  co_await Fn(ActionCall{c.ctx, c.request_id, c.args, c.vm, c.vars});
}

boost::asio::awaitable<void> list_mounts(Call& c) {
  reply_ok(c.ctx, c.request_id, client::list_mounts(c.config.mounts));
  co_return;
}

namespace fs = filesystem;
using Text = std::tuple<string>;
using Content = WriteFileContent;

struct Entry {
  std::string_view name;
  Handler handler;
};

constexpr std::array<Entry, 42> table{{
    {"stat", &on_vm<Text, fs::stat>},
    {"exists", &on_vm<Text, fs::exists>},
    {"readFile", &on_vm<Text, fs::read_file>},
    {"readFiles", &on_vm<std::tuple<vector<string>>, fs::read_files>},
    {"writeFile", &on_vm<std::tuple<string, Content>, fs::write_file>},
    {"writeFiles", &on_vm<std::tuple<vector<WriteFilesEntryArg>>, fs::write_files>},
    {"deleteFile", &on_vm<Fallback<std::tuple<string, optional<DeleteFileOptions>>, Text>, fs::delete_file>},
    {"mkdir", &on_vm<Text, fs::mkdir>},
    {"move", &on_vm<std::tuple<string, string>, fs::move_path>},
    {"readdir", &on_vm<Text, fs::readdir>},
    {"readdirEntries", &on_vm<Text, fs::readdir_entries>},
    {"readdirRecursive", &on_vm<Text, fs::readdir_recursive>},
    {"listMounts", &list_mounts},
    {"vmFetch", &on_vm<Fallback<std::tuple<std::uint16_t, string, optional<network::FetchOptions>>,
                                std::tuple<std::uint16_t, string>>,
                       network::vm_fetch>},
    {"listSoftware", &list_software},
    {"createSignedPreviewUrl", &on_db<std::tuple<std::uint16_t, std::uint64_t>, create_signed_preview_url>},
    {"expireSignedPreviewUrl", &on_db<Text, expire_signed_preview_url>},
    {"scheduleCron", &on_call<cron::schedule_cron>},
    {"listCronJobs", &on_call<cron::list_cron_jobs>},
    {"cancelCronJob", &on_call<cron::cancel_cron_job>},
    {"exec", &on_call<process::exec>},
    {"spawn", &on_call<process::spawn>},
    {"getProcess", &on_call<process::get_process>},
    {"waitProcess", &on_call<process::wait_process>},
    {"killProcess", &on_call<process::kill_process>},
    {"stopProcess", &on_call<process::stop_process>},
    {"writeProcessStdin", &on_call<process::write_process_stdin>},
    {"closeProcessStdin", &on_call<process::close_process_stdin>},
    {"listProcesses", &on_call<process::list_processes>},
    {"allProcesses", &on_call<process::all_processes>},
    {"processTree", &on_call<process::process_tree>},
    {"openShell", &on_call<shell::open_shell_action>},
    {"writeShell", &on_call<shell::write_shell_action>},
    {"resizeShell", &on_call<shell::resize_shell_action>},
    {"closeShell", &on_call<shell::close_shell_action>},
    {"waitShell", &on_call<shell::wait_shell_action>},
    {"createSession", &on_call<session::create_session>},
    {"sendPrompt", &on_call<session::send_prompt>},
    {"respondPermission", &on_call<session::respond_permission>},
    {"closeSession", &on_call<session::close_session>},
    {"getSessionEvents", &on_call<session::get_session_events>},
    {"listPersistedSessions", &on_call<session::list_persisted_sessions>},
}};

Handler find(std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.handler;
  return nullptr;
}

}  // namespace

bool is_action(std::string_view name) { return find(name) != nullptr; }

boost::asio::awaitable<void> dispatch(const HostCtx& ctx, std::uint64_t request_id, std::string name,
                                      util::HeldBytes args, vm::ActorVm& vm, const client::KorvaneConfigJson& config,
                                      Vars& vars) {
  Handler handler = find(name);
  if (!handler) {
    ctx.reply_err(request_id, "korvane action not implemented yet: " + name);
    co_return;
  }
  Call call{ctx, request_id, name, args, args, vm, config, vars};
  co_await handler(call);
}

}  // namespace korvane::plugin::actions

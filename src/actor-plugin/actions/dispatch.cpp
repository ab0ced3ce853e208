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
#include "client/config/config_listing.hpp"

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

template <class Args, auto Fn>
boost::asio::awaitable<void> on_vm(Call& c) {
  auto args = Decode<Args>::run(c.args);
  if (!args) {
    reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
    co_return;
  }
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
  auto r = co_await std::apply([&](auto&... a) { return Fn(c.ctx, std::move(a)...); }, *args);
  answer(c, std::move(r));
}

boost::asio::awaitable<void> list_software(Call& c) {
  answer(c, co_await actions::list_software(c.vm, c.config));
}

// A family that has not landed yet: its arguments are still checked.
template <class Args>
boost::asio::awaitable<void> later(Call& c) {
  if constexpr (!std::is_void_v<Args>) {
    if (auto args = Decode<Args>::run(c.args); !args) {
      reply_decode_err(c.ctx, c.request_id, std::move(args.error()));
      co_return;
    }
  }
  c.ctx.reply_err(c.request_id, "korvane action not implemented yet: " + c.name);
  co_return;
}

// A process action: it decodes its own arguments and answers itself.
template <auto Fn>
boost::asio::awaitable<void> on_process(Call& c) {
  co_await Fn(process::ActionCall{c.ctx, c.request_id, c.args, c.vm, c.vars});
}

template <auto Fn>
boost::asio::awaitable<void> on_cron(Call& c) {
  co_await Fn(cron::ActionCall{c.ctx, c.request_id, c.args, c.vm, c.vars});
}

boost::asio::awaitable<void> list_mounts(Call& c) {
  reply_ok(c.ctx, c.request_id, client::list_mounts(c.config.mounts));
  co_return;
}

// A session action: it decodes its own arguments and answers itself.
template <auto Fn>
boost::asio::awaitable<void> on_session(Call& c) {
  co_await Fn(session::ActionCall{c.ctx, c.request_id, c.args, c.vm, c.vars});
}

namespace fs = filesystem;
using Text = std::tuple<string>;
using Options = optional<CborValue>;  // option records of the later families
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
    {"scheduleCron", &on_cron<cron::schedule_cron>},
    {"listCronJobs", &on_cron<cron::list_cron_jobs>},
    {"cancelCronJob", &on_cron<cron::cancel_cron_job>},
    {"exec", &on_process<process::exec>},
    {"spawn", &on_process<process::spawn>},
    {"getProcess", &on_process<process::get_process>},
    {"waitProcess", &on_process<process::wait_process>},
    {"killProcess", &on_process<process::kill_process>},
    {"stopProcess", &on_process<process::stop_process>},
    {"writeProcessStdin", &on_process<process::write_process_stdin>},
    {"closeProcessStdin", &on_process<process::close_process_stdin>},
    {"listProcesses", &on_process<process::list_processes>},
    {"allProcesses", &on_process<process::all_processes>},
    {"processTree", &on_process<process::process_tree>},
    {"openShell", &later<Fallback<std::tuple<Options>, std::tuple<>>>},
    {"writeShell", &later<std::tuple<string, Content>>},
    {"resizeShell", &later<std::tuple<string, std::uint16_t, std::uint16_t>>},
    {"closeShell", &later<Text>},
    {"waitShell", &later<Text>},
    {"createSession", &on_session<session::create_session>},
    {"sendPrompt", &on_session<session::send_prompt>},
    {"respondPermission", &on_session<session::respond_permission>},
    {"closeSession", &on_session<session::close_session>},
    {"getSessionEvents", &on_session<session::get_session_events>},
    {"listPersistedSessions", &on_session<session::list_persisted_sessions>},
}};

Handler find(std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.handler;
  return nullptr;
}

}  // namespace

bool is_action(std::string_view name) { return find(name) != nullptr; }

boost::asio::awaitable<void> dispatch(const HostCtx& ctx, std::uint64_t request_id, std::string name,
                                      abi::Bytes args, vm::ActorVm& vm, const client::KorvaneConfigJson& config,
                                      Vars& vars) {
  Handler handler = find(name);
  if (!handler) {
    ctx.reply_err(request_id, "korvane action not implemented yet: " + name);
    co_return;
  }
  Call call{ctx, request_id, name, args, vm, config, vars};
  co_await handler(call);
}

}  // namespace korvane::plugin::actions

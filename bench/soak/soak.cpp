// The dev host as a server under load: N actors on one pooled dev sidecar
// doing mixed file actions through the HTTP front for a bounded time, with
// the sidecar killed once halfway. Reports throughput, latency, peak memory
// of host and sidecar, the host's descriptors and threads before and after
// (they must return to their start), failures after the kill, and whether
// every acknowledged write reads back intact after a sleep and wake.
// Before the kill, once every actor is up, a steady window measures the
// rate, its ratio to one actor's (`x_one_actor`, when 1 is among the
// counts) and the cores each process used, so that a reader sees whether
// the rate is bound by CPU.
//
// With --sleep P, P% of each actor's requests put it to sleep instead, so
// that its next action brings a VM up again on the pool that the others use;
// the bring-ups that failed before the kill are counted.
//
//   soak [--actors 1,16,64] [--seconds 20] [--sleep P] [--host PATH --plugin PATH --sidecar PATH]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- one process seen from /proc ------------------------------------------

std::size_t count_entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A "Key:   123 kB" line of /proc/PID/status, in kB (0 when gone).
std::size_t status_kb(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoul(line.substr(key.size() + 1));
  return 0;
}

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, e->d_name));
      for (pid_t child; in >> child;) out.push_back(child);
    }
    ::closedir(d);
  }
  return out;
}

struct Census {
  std::size_t fds = 0, threads = 0, sidecars = 0;
  bool operator==(const Census&) const = default;
};
Census census(pid_t host) {
  return {count_entries(fmt::format("/proc/{}/fd", host)), count_entries(fmt::format("/proc/{}/task", host)),
          children(host).size()};
}

// CPU time in clock ticks: of a process or thread from its stat file, of
// the whole machine (busy, all CPUs) from /proc/stat.
std::uint64_t cpu_ticks(const std::string& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  std::uint64_t user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

std::uint64_t machine_busy_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  std::uint64_t busy = 0, v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) busy += i == 3 || i == 4 ? 0 : v;  // not idle, not iowait
  return busy;
}

// A process's ticks and those of its busiest-so-far threads, by tid.
struct CpuSample {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> threads;
};
CpuSample sample_cpu(pid_t pid) {
  CpuSample s{cpu_ticks(fmt::format("/proc/{}/stat", pid)), {}};
  if (DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') s.threads[e->d_name] = cpu_ticks(fmt::format("/proc/{}/task/{}/stat", pid, e->d_name));
    ::closedir(d);
  }
  return s;
}

// "1.23 cores (busiest thread 0.45)" over `seconds` between two samples.
std::string cores_used(const CpuSample& a, const CpuSample& b, double seconds) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds;
  std::uint64_t busiest = 0;
  for (const auto& [tid, ticks] : b.threads)
    if (auto it = a.threads.find(tid); it != a.threads.end()) busiest = std::max(busiest, ticks - it->second);
  return fmt::format("{:.2f} cores (busiest thread {:.2f})", static_cast<double>(b.total - a.total) / tick,
                     static_cast<double>(busiest) / tick);
}

// ---- the host process -------------------------------------------------------

struct Paths {
  std::string host = KORVANE_HOST_PATH, plugin = KORVANE_PLUGIN_PATH, sidecar = KORVANE_DEV_SIDECAR_PATH;
};

struct Host {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::filesystem::path state;
};

std::optional<Host> start_host(const Paths& paths, const std::filesystem::path& state) {
  std::filesystem::create_directories(state);
  std::ofstream(state / "config.json") << "{}";
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string err = (state / "host.err").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{paths.host,      "--plugin", paths.plugin, "--config", (state / "config.json").string(),
                                "--sidecar",     paths.sidecar, "--state", state.string(), "serve", "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Host host{.state = state};
  const int rc = ::posix_spawn(&host.pid, paths.host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // "korvane-host: serving on http://127.0.0.1:PORT/"
  std::string line;
  for (char c; line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1;) line += c;
  ::close(out[0]);  // the host writes one more line when it stops: ignored
  const auto at = line.rfind(':');
  if (at == std::string::npos || line.find("serving on") == std::string::npos) return std::nullopt;
  host.port = static_cast<std::uint16_t>(std::stoul(line.substr(at + 1)));
  return host;
}

// ---- a client ---------------------------------------------------------------

struct Answer {
  unsigned status = 0;  // 0: no answer (transport error)
  Json body;
  double ms = 0;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  Answer post(const std::string& target, const std::string& body = {}) {
    const auto start = Clock::now();
    Answer a;
    for (int attempt = 0; attempt < 2 && a.status == 0; ++attempt) {
      try {
        if (!stream_) {
          stream_.emplace(io_);
          stream_->expires_after(std::chrono::seconds(5));
          stream_->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        }
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.body() = body;
        req.prepare_payload();
        stream_->expires_after(std::chrono::seconds(150));
        http::write(*stream_, req);
        http::response<http::string_body> res;
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::size_t{64} << 20);
        http::read(*stream_, buffer_, parser);
        res = parser.release();
        a.status = res.result_int();
        a.body = Json::parse(res.body(), nullptr, false);
        if (!res.keep_alive()) stream_.reset();
      } catch (const std::exception&) {
        stream_.reset();  // a kept-alive connection the host closed: once more on a fresh one
        buffer_.clear();
      }
    }
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return a;
  }

 private:
  std::uint16_t port_;
  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

std::string error_text(const Answer& a) {
  if (a.status == 0) return "no answer";
  if (a.body.is_object() && a.body.contains("error") && a.body["error"].is_string())
    return fmt::format("{} {}", a.status, a.body["error"].get<std::string>());
  return fmt::format("{}", a.status);
}

// ---- one actor's load -------------------------------------------------------

// What a file may hold: its last acknowledged write, or any write tried
// after it that failed (it may have landed before the failure).
struct Expect {
  std::optional<std::string> acked;
  std::set<std::size_t> tried_since;  // hashes
};

struct Tally {
  std::vector<double> latencies;  // of the requests answered as they should be
  std::size_t ok = 0, failed_before = 0, failed_after = 0, mismatches = 0, writes_acked = 0;
  std::size_t sleeps = 0, bringups_failed = 0;  // the second before the kill
  std::map<std::string, std::size_t> errors;  // after the kill, by text
  std::optional<double> recovered_after_ms;   // first success after the kill
};

struct Shared {
  std::atomic<std::size_t> up{0};  // actors past their first requests
  std::atomic<std::size_t> ok{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  Clock::time_point killed_at;
  unsigned sleep_percent = 0;
};

constexpr int dirs = 4, files_per_dir = 8;

std::string file_path(int d, int f) { return fmt::format("/d{}/f{}.txt", d, f); }

bool no_such_file(const Answer& a) { return a.status == 422 && error_text(a).find("ENOENT") != std::string::npos; }

// The bytes of a readFile answer.
std::optional<std::string> read_content(const Answer& a) {
  if (a.status != 200 || !a.body.is_object()) return std::nullopt;
  const Json ok = a.body.value("ok", Json());
  if (!ok.is_array() || ok.size() != 2 || ok[0] != "$Uint8Array" || !ok[1].is_string()) return std::nullopt;
  auto bytes = korvane::util::base64_decode(ok[1].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether a read of the file (200) holds what it may; nothing to say
// before the first acknowledged write.
bool holds(const Expect& e, const std::optional<std::string>& content) {
  if (!e.acked) return true;
  return content && (*content == *e.acked || e.tried_since.contains(std::hash<std::string>{}(*content)));
}

void actor_load(std::uint16_t port, const std::string& actor, unsigned seed, Shared& shared,
                std::map<std::string, Expect>& expect, Tally& tally) {
  Client client(port);
  std::mt19937 rng(seed);
  const std::string base = "/actors/" + actor + "/actions/";
  for (int d = 0; d < dirs; ++d) client.post(base + "mkdir", Json::array({fmt::format("/d{}", d)}).dump());
  ++shared.up;
  for (std::uint64_t seq = 0; !shared.stop; ++seq) {
    const int d = static_cast<int>(rng() % dirs), f = static_cast<int>(rng() % files_per_dir);
    const std::string path = file_path(d, f);
    const unsigned pick = rng() % 100;
    const bool started_after = shared.killed;  // a request in flight at the kill shows no recovery
    if (shared.sleep_percent > 0 && rng() % 100 < shared.sleep_percent) {
      client.post("/actors/" + actor + "/sleep");
      ++tally.sleeps;
      continue;
    }
    Answer a;
    bool fine = false;
    if (pick < 40) {
      std::string content = fmt::format("{}:{}:{}|", actor, path, seq);
      content.resize(content.size() + 64 + rng() % 16384, static_cast<char>('a' + seq % 26));
      a = client.post(base + "writeFile", Json::array({path, content}).dump());
      fine = a.status == 200;
      auto& e = expect[path];
      if (fine) {
        e = {std::move(content), {}};
        ++tally.writes_acked;
      } else {
        e.tried_since.insert(std::hash<std::string>{}(content));
      }
    } else if (pick < 75) {
      a = client.post(base + "readFile", Json::array({path}).dump());
      const auto it = expect.find(path);
      fine = a.status == 200 || (it == expect.end() && no_such_file(a));  // never written
      if (a.status == 200 && it != expect.end() && !holds(it->second, read_content(a))) ++tally.mismatches;
    } else if (pick < 90) {
      a = client.post(base + "readdir", Json::array({fmt::format("/d{}", d)}).dump());
      fine = a.status == 200;
    } else {
      a = client.post(base + "stat", Json::array({path}).dump());
      fine = a.status == 200 || (!expect.contains(path) && no_such_file(a));
    }
    const bool after = shared.killed;
    if (fine) {
      ++tally.ok;
      ++shared.ok;
      tally.latencies.push_back(a.ms);
      if (started_after && !tally.recovered_after_ms)
        tally.recovered_after_ms = std::chrono::duration<double, std::milli>(Clock::now() - shared.killed_at).count();
    } else {
      ++(after ? tally.failed_after : tally.failed_before);
      if (after) ++tally.errors[error_text(a)];
      else if (error_text(a).find("bring-up failed") != std::string::npos) ++tally.bringups_failed;
      std::this_thread::sleep_for(milliseconds(5));  // no busy loop on a broken actor
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

template <class Pred>
bool eventually(Pred pred, milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

// Peak resident memory of every sidecar seen, sampled while `stop` is unset.
struct SidecarWatch {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> peak_kb{0};
  std::thread thread;
  void start(pid_t host) {
    thread = std::thread([this, host] {
      while (!stop) {
        for (pid_t child : children(host)) peak_kb = std::max<std::size_t>(peak_kb, status_kb(child, "VmHWM"));
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

struct Steady {
  double rate = 0;  // answered as they should be, per second
  std::string report;
};

// The rate and the CPU use of every process while all `actors` run.
Steady steady_window(pid_t host, const Shared& shared, std::size_t actors, double seconds) {
  eventually([&] { return shared.up == actors; }, std::chrono::seconds(60));
  const auto sidecars = children(host);
  auto sample = [&] {
    std::vector<CpuSample> out{sample_cpu(host), sample_cpu(::getpid())};
    for (pid_t s : sidecars) out.push_back(sample_cpu(s));
    return out;
  };
  const auto ok0 = shared.ok.load();
  const auto busy0 = machine_busy_ticks();
  const auto before = sample();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto ok1 = shared.ok.load();
  const auto busy1 = machine_busy_ticks();
  const auto after = sample();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  Steady out{static_cast<double>(ok1 - ok0) / s, {}};
  out.report = fmt::format("  steady        {:.0f}/s over {:.1f} s with every actor up\n", out.rate, s);
  out.report += fmt::format("  CPU           host {}, soak client {}", cores_used(before[0], after[0], s),
                            cores_used(before[1], after[1], s));
  for (std::size_t i = 2; i < after.size(); ++i) out.report += ", sidecar " + cores_used(before[i], after[i], s);
  out.report += fmt::format("; machine {:.1f} of {} CPUs busy\n",
                            static_cast<double>(busy1 - busy0) / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * s),
                            std::thread::hardware_concurrency());
  return out;
}

int soak(const Paths& paths, int actors, int seconds, unsigned sleep_percent, std::optional<double>& one_actor_rate) {
  const auto state = std::filesystem::temp_directory_path() / fmt::format("korvane-soak-{}-{}", ::getpid(), actors);
  std::filesystem::remove_all(state);
  auto host = start_host(paths, state);
  if (!host) {
    fmt::print("soak: the host did not start\n");
    return 1;
  }
  // One actor up and down first: what the plug-in sets up once (its
  // runtime's event loop) is not counted as growth.
  {
    Client warm(host->port);
    warm.post("/actors/warm-up/actions/writeFile", R"(["/w.txt", "w"])");
    warm.post("/actors/warm-up/sleep");
  }
  eventually([&] { return census(host->pid).sidecars == 0; }, std::chrono::seconds(10));
  std::this_thread::sleep_for(milliseconds(1500));  // the host frees ended instances each second
  const Census before = census(host->pid);
  SidecarWatch watch;
  watch.start(host->pid);

  Shared shared;
  shared.sleep_percent = sleep_percent;
  std::vector<std::map<std::string, Expect>> expects(static_cast<std::size_t>(actors));
  std::vector<Tally> tallies(static_cast<std::size_t>(actors));
  std::vector<std::thread> load;
  const auto started = Clock::now();
  for (int i = 0; i < actors; ++i)
    load.emplace_back([&, i] {
      actor_load(host->port, fmt::format("soak-{}", i), 1000u + static_cast<unsigned>(i), shared,
                 expects[static_cast<std::size_t>(i)], tallies[static_cast<std::size_t>(i)]);
    });
  const Steady steady = steady_window(host->pid, shared, static_cast<std::size_t>(actors), seconds / 2.0);
  if (actors == 1) one_actor_rate = steady.rate;
  std::size_t sidecars_killed = 0;
  for (pid_t child : children(host->pid)) sidecars_killed += ::kill(child, SIGKILL) == 0;
  shared.killed_at = Clock::now();
  shared.killed = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  shared.stop = true;
  for (auto& t : load) t.join();
  const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();

  // Read back every acknowledged write through a fresh instance and VM.
  Client client(host->port);
  std::size_t checked = 0, intact = 0, differ = 0, unreadable = 0, slept_ok = 0;
  std::map<std::string, std::size_t> read_errors;
  for (int i = 0; i < actors; ++i) {
    const std::string actor = fmt::format("soak-{}", i);
    slept_ok += client.post("/actors/" + actor + "/sleep").status == 200;
    for (const auto& [path, want] : expects[static_cast<std::size_t>(i)]) {
      if (!want.acked) continue;
      ++checked;
      const auto a = client.post("/actors/" + actor + "/actions/readFile", Json::array({path}).dump());
      if (a.status == 200 && holds(want, read_content(a))) ++intact;
      else if (a.status == 200) ++differ;
      else ++unreadable, ++read_errors[error_text(a)];
    }
    client.post("/actors/" + actor + "/sleep");
  }
  // Every VM is down: the sidecar goes, instances are freed.
  const bool settled = eventually([&] { return census(host->pid) == before; }, std::chrono::seconds(20));
  const Census after = census(host->pid);
  watch.finish();
  const std::size_t host_peak_kb = status_kb(host->pid, "VmHWM");

  ::kill(host->pid, SIGTERM);
  int status = 0;
  const bool exited = eventually([&] { return ::waitpid(host->pid, &status, WNOHANG) == host->pid; },
                                 std::chrono::seconds(60));
  if (!exited) {
    ::kill(host->pid, SIGKILL);
    ::waitpid(host->pid, &status, 0);
  }

  Tally all;
  for (auto& t : tallies) {
    all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
    all.ok += t.ok;
    all.failed_before += t.failed_before;
    all.failed_after += t.failed_after;
    all.mismatches += t.mismatches;
    all.writes_acked += t.writes_acked;
    all.sleeps += t.sleeps;
    all.bringups_failed += t.bringups_failed;
    for (auto& [e, n] : t.errors) all.errors[e] += n;
  }
  std::vector<double> recovery;
  for (auto& t : tallies)
    if (t.recovered_after_ms) recovery.push_back(*t.recovered_after_ms);

  fmt::print("== {} actor{}, {:.1f} s, {} sidecar{} killed after the steady window\n", actors, actors == 1 ? "" : "s",
             ran_s, sidecars_killed, sidecars_killed == 1 ? "" : "s");
  fmt::print("{}", steady.report);
  if (one_actor_rate && *one_actor_rate > 0)
    fmt::print("  x_one_actor   {:.2f}\n", steady.rate / *one_actor_rate);
  const std::size_t requests = all.ok + all.failed_before + all.failed_after;
  fmt::print("  requests      {}, answered as they should be {} ({:.0f}/s)\n", requests, all.ok,
             static_cast<double>(all.ok) / ran_s);
  fmt::print("  latency ms    p50 {:.2f}  p99 {:.2f}  max {:.2f} (of those answered)\n", percentile(all.latencies, 0.5),
             percentile(all.latencies, 0.99), percentile(all.latencies, 1.0));
  fmt::print("  failed        before the kill {}, after {}\n", all.failed_before, all.failed_after);
  for (const auto& [e, n] : all.errors) fmt::print("                  {} x {}\n", n, e);
  if (sleep_percent > 0)
    fmt::print("  churn         {} sleeps, {} bring-ups failed before the kill\n", all.sleeps, all.bringups_failed);
  fmt::print("  recovered     {}/{} actors answered again after the kill", recovery.size(), actors);
  if (!recovery.empty())
    fmt::print(" (first success p50 {:.0f} ms, max {:.0f} ms)", percentile(recovery, 0.5),
               percentile(recovery, 1.0));
  fmt::print("\n  during run    {} reads of an acknowledged write differed\n", all.mismatches);
  fmt::print("  read back     {} writes acknowledged; after sleep and wake {}/{} files intact, {} differ, "
             "{} unreadable; {}/{} sleeps answered\n",
             all.writes_acked, intact, checked, differ, unreadable, slept_ok, actors);
  for (const auto& [e, n] : read_errors) fmt::print("                  {} x {}\n", n, e);
  fmt::print("  peak RSS      host {:.1f} MB, sidecar {:.1f} MB\n", static_cast<double>(host_peak_kb) / 1024,
             static_cast<double>(watch.peak_kb.load()) / 1024);
  fmt::print("  host          descriptors {} -> {}, threads {} -> {}, sidecars {} -> {}{}\n", before.fds, after.fds,
             before.threads, after.threads, before.sidecars, after.sidecars,
             settled ? "" : "  (NOT back to the start within 20 s)");
  fmt::print("  host exit     {}\n", !exited                 ? "did not stop within 60 s (killed)"
                                    : WIFEXITED(status)      ? fmt::format("status {}", WEXITSTATUS(status))
                                                             : fmt::format("signal {}", WTERMSIG(status)));
  std::ifstream err(state / "host.err");
  for (std::string line; std::getline(err, line);)
    if (line.find("korvane-host") != std::string::npos) fmt::print("                  {}\n", line);
  std::filesystem::remove_all(state);
  const bool sound =
      differ == 0 && unreadable == 0 && all.mismatches == 0 && all.bringups_failed == 0 && settled && exited;
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Paths paths;
  std::vector<int> counts{1, 16, 64};
  int seconds = 20;
  unsigned sleep_percent = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--actors") {
      counts.clear();
      std::stringstream in(value);
      for (std::string n; std::getline(in, n, ',');) counts.push_back(std::stoi(n));
    } else if (flag == "--seconds") {
      seconds = std::max(2, std::stoi(value));
    } else if (flag == "--sleep") {
      sleep_percent = static_cast<unsigned>(std::clamp(std::stoi(value), 0, 100));
    } else if (flag == "--host") {
      paths.host = value;
    } else if (flag == "--plugin") {
      paths.plugin = value;
    } else if (flag == "--sidecar") {
      paths.sidecar = value;
    } else {
      fmt::print(stderr, "usage: soak [--actors 1,16,64] [--seconds 20] [--sleep P] [--host P] [--plugin P] [--sidecar P]\n");
      return 2;
    }
  }
  int rc = 0;
  std::optional<double> one_actor_rate;
  for (int n : counts) rc |= soak(paths, n, seconds, sleep_percent, one_actor_rate);
  return rc;
}

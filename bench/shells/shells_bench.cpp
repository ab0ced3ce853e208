// Keystroke echo latency through a shell: the dev host sends writeShell with
// one byte to the plug-in, whose worker hands it through the client to the
// dev sidecar's terminal in the VM's sandbox, where `cat` sits reading; the
// terminal echoes the byte, and the time ends when the "shellData"
// broadcast holding it reaches the dev host. Its floor is the same round
// trip on a terminal driven directly: openpty, `cat` forked on the slave,
// one byte written to the master and read back. The two alternate in every
// round so both see the same machine load. Prints median and p99 of each
// and their ratio.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../usage.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"
#include "util/base64.hpp"

namespace {

using namespace korvane::devhost;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Canonical mode keeps the typed line; ending it well under the terminal's
// 4096-byte line limit keeps every byte echoed.
constexpr int kLine = 64;

std::filesystem::path scratch() {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-shell-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One actor of the plug-in's default configuration with one shell open.
struct Shell {
  std::filesystem::path dir = scratch();
  std::unique_ptr<DevHost> host;
  HostInstance* actor = nullptr;
  std::uint64_t id = 1;
  std::string shell;
  std::size_t seen = 0;  // broadcasts already looked at

  Shell() {
    auto opened = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 1, 2});
    if (!opened) throw std::runtime_error(opened.error());
    host = std::move(*opened);
    auto factory = host->new_factory("", KORVANE_DEV_SIDECAR_PATH);
    if (!factory) throw std::runtime_error(factory.error());
    actor = &host->run(*factory, "bench");
    shell = payload_json(call("openShell", Json::array()).bytes)["shellId"].get<std::string>();
    write("cat\n");
    wait_reply(id - 1);
    wait_output("cat\r\n");
    // The shell's line editor may still be reading when the echo shows;
    // what is typed before `cat` runs would go to the shell.
    std::this_thread::sleep_for(500ms);
  }
  ~Shell() {
    actor->cancel();
    actor->wait_exit();
    host->shutdown_plugin();
    host.reset();
    std::filesystem::remove_all(dir);
  }
  std::uint64_t send(std::string_view name, const Json& args) {
    auto bytes = action_args(args);
    if (!bytes) throw std::runtime_error(bytes.error());
    actor->push_action(id, name, *bytes);
    return id++;
  }
  Reply wait_reply(std::uint64_t request) {
    auto r = actor->wait_reply(request, 60s);
    if (!r || !r->ok) throw std::runtime_error("shell action failed: " + (r ? r->text() : std::string("no reply")));
    return *r;
  }
  Reply call(std::string_view name, const Json& args) { return wait_reply(send(name, args)); }
  void write(const std::string& bytes) { send("writeShell", Json::array({shell, bytes})); }

  // Waits until the shell's output since the last call contains `text`.
  void wait_output(const std::string& text) {
    std::string out;
    const bool shown = actor->wait_for(
        [&](const Records& r) {
          for (; seen < r.broadcasts.size(); ++seen) {
            const auto& b = r.broadcasts[seen];
            if (b.name != "shellData") continue;
            Json p = payload_json(b.payload);
            if (p.is_array() && p.size() == 1) p = p[0];
            if (p["shellId"] != shell) continue;
            auto bytes = korvane::util::base64_decode(p["data"][1].get<std::string>());
            if (bytes) out.append(bytes->begin(), bytes->end());
          }
          return out.find(text) != std::string::npos;
        },
        60s);
    if (!shown) throw std::runtime_error("shell never showed " + Json(text).dump() + "; it showed " + Json(out).dump());
  }
};

// `cat` on a terminal of its own, driven through the master.
struct Pty {
  int master = -1;
  pid_t pid = -1;
  std::string pending;

  Pty() {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      if (slave > 2) ::close(slave);
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
  }
  ~Pty() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
  }
  void write(const std::string& bytes) {
    if (::write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("pty write failed");
  }
  void wait_output(const std::string& text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("pty never showed \"" + text + "\"");
      const auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("pty read failed");
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Ends the typed line and waits for the newline's echo and `cat`'s copy of
// the line, so no output of one round is left for the next.
template <class T>
void end_line(T& t, const std::string& line) {
  t.write("\n");
  t.wait_output("\r\n" + line + "\r\n");
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
    return 2;
  }
  try {
    Shell shell;
    Pty pty;
    // Both `cat`s are up once a line comes back twice.
    shell.write("warm");
    end_line(shell, "warm");
    pty.write("warm");
    end_line(pty, "warm");

    std::vector<double> through, direct;
    Usage used;  // the host process's, over the path's rounds
    std::string line;
    for (int i = 0; i < rounds; ++i) {
      const std::string key(1, static_cast<char>('a' + i % 26));

      auto start = Clock::now();
      pty.write(key);
      pty.wait_output(key);
      direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

      const Usage before = Usage::now();
      start = Clock::now();
      const auto request = shell.send("writeShell", Json::array({shell.shell, key}));
      shell.wait_output(key);
      through.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      shell.wait_reply(request);
      used += Usage::now() - before;

      line += key;
      if (static_cast<int>(line.size()) == kLine || i + 1 == rounds) {
        end_line(pty, line);
        end_line(shell, line);
        line.clear();
      }
    }

    const double sm = at(through, 0.5), sp = at(through, 0.99);
    const double pm = at(direct, 0.5), pp = at(direct, 0.99);
    std::printf("keystroke echo, %d rounds (us)\n", rounds);
    std::printf("%-28s %10s %10s\n", "", "median", "p99");
    std::printf("%-28s %10.1f %10.1f\n", "shell (host->sidecar->host)", sm, sp);
    std::printf("%-28s %10.1f %10.1f\n", "pty driven directly", pm, pp);
    std::printf("%-28s %10.2f %10.2f\n", "x_floor", sm / pm, sp / pp);
    std::printf("host process per keystroke: %.1f waits (voluntary context switches, the bench's own wait for the "
                "broadcast among them), %.1f us CPU\n",
                used.waits / rounds, used.cpu_us / rounds);
    std::printf("goal: x_floor <= 3 at the median (%s), <= 8 at the p99 (%s)\n", sm / pm <= 3.0 ? "met" : "not met",
                sp / pp <= 8.0 ? "met" : "not met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shells_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

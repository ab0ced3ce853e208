#include "fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/proc_table.hpp"

namespace korvane::client::testing {

void ClientTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  dir_ = std::filesystem::temp_directory_path() / ("korvane-client-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(vm_dir());
  pool_prefix_ = name + ":";
}

void ClientTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ClientTest::sidecar_program(const Env& env) {
  auto path = dir_ / ("sidecar-" + std::to_string(scripts_++) + ".sh");
  std::ofstream out(path);
  out << "#!/bin/sh\nexec env KORVANE_DEV_SIDECAR_LOG='" << log_path().string() << "' KORVANE_DEV_SIDECAR_VM_DIR='"
      << vm_dir().string() << "'";
  for (const auto& [k, v] : env) out << " " << k << "='" << v << "'";
  out << " '" << KORVANE_DEV_SIDECAR_PATH << "'\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

KorvaneConfig ClientTest::config(const Env& env, const std::string& pool) {
  KorvaneConfig c;
  c.sidecar = SharedSidecarPool{pool_prefix_ + pool};
  c.sidecar_program = sidecar_program(env);
  return c;
}

int ClientTest::logged(std::string_view kind) const {
  std::ifstream in(log_path());
  std::string line;
  int n = 0;
  const std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

std::expected<Korvane, ClientError> ClientTest::try_create(KorvaneConfig c, std::chrono::seconds limit) {
  return run(runtime_, Korvane::create(std::move(c)), limit);
}

Korvane ClientTest::create(KorvaneConfig c) {
  auto vm = try_create(std::move(c));
  if (!vm) throw std::runtime_error("creation failed: " + vm.error().message());
  return std::move(*vm);
}

void ClientTest::shutdown(const Korvane& vm) { ASSERT_TRUE(run(runtime_, vm.shutdown()).has_value()); }

LoopbackHttpServer::LoopbackHttpServer(std::function<std::string(const std::string&)> respond)
    : respond_(std::move(respond)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      // The head, then as many body bytes as content-length names.
      for (;;) {
        auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t want = 0;
          std::string lower = request.substr(0, head_end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (auto at = lower.find("content-length:"); at != std::string::npos)
            want = std::stoul(lower.substr(at + 15));
          if (request.size() >= head_end + 4 + want) break;
        }
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_ = request;
      }
      std::string answer = respond_(request);
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::last_request() const {
  std::lock_guard lock(mutex_);
  return last_;
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return korvane::testing::eventually(
      [&] {
        // Gone, or a zombie no one has reaped yet (it runs no more).
        auto stat = korvane::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        return !stat || stat->find(") Z ") != std::string::npos;
      },
      limit);
}

}  // namespace korvane::client::testing

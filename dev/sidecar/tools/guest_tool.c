/* The guest's `korvane` command (and every `korvane-<toolkit>` alias): hands
 * its working directory, its name and its arguments to the sidecar over the
 * VM's socket, prints the host's answer (a result on standard output, an
 * error on standard error) and exits 0 or 1. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int send_all(int fd, const char* data, size_t size) {
  while (size) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* socket_path = getenv("KORVANE_TOOLS_SOCKET");
  if (!socket_path || !*socket_path) socket_path = "/tmp/.korvane/vm/sock";
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "/");

  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(socket_path) >= sizeof address.sun_path) {
    fprintf(stderr, "%s: socket path too long\n", name);
    return 1;
  }
  strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    fprintf(stderr, "%s: host tools unavailable: %s\n", name, strerror(errno));
    return 1;
  }
  if (send_all(fd, cwd, strlen(cwd) + 1) || send_all(fd, name, strlen(name) + 1)) return 1;
  for (int i = 1; i < argc; ++i)
    if (send_all(fd, argv[i], strlen(argv[i]) + 1)) return 1;
  shutdown(fd, SHUT_WR);

  char status = 0;
  ssize_t n;
  while ((n = read(fd, &status, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) {
    fprintf(stderr, "%s: no answer from the host\n", name);
    return 1;
  }
  FILE* out = status == '0' ? stdout : stderr;
  char buffer[65536];
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    fwrite(buffer, 1, (size_t)n, out);
  }
  fputc('\n', out);
  return status == '0' ? 0 : 1;
}

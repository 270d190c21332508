// Raw control-protocol lines sent from inside the genuine program, as an injected library
// would: loaded into `hushway` with LD_PRELOAD, it runs before the program's main and connects
// to the control socket ($HUSHWAY_RUNTIME_DIR/control.sock, /run/hushway without it). Tests
// only. Two uses:
//
// - HUSHWAY_INJECT_LINES=FILE: sends every line of FILE, prints each line the service sends
//   back and ends the process once every request has its reply. Exit codes: 0 every request
//   answered; 3 the service closed the connection before any line (a refusal); 4 no answer to
//   all within 10 seconds; 5 the socket or the file could not be opened.
// - HUSHWAY_INJECT_FLOOD=N and HUSHWAY_INJECT_HOLD=M: on one connection, once the service has
//   sent its first line, N requests whose answers are never read; then M more connections,
//   opened and held. Prints "holding K" (K the connections it could open) and waits to be
//   killed.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

std::string SocketPath() {
  const char* dir = std::getenv("HUSHWAY_RUNTIME_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/run/hushway") + "/control.sock";
}

[[noreturn]] void Flood(long requests, long idle) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  const std::string socket = SocketPath();
  const int flood = Connect(socket);
  char first[1];
  if (flood < 0 || ::read(flood, first, 1) != 1) std::_Exit(3);
  std::string lines;
  for (long id = 1; id <= requests; ++id) lines += "{\"id\":" + std::to_string(id) + ",\"m\":\"Snapshot\"}\n";
  // Written by a child, so that holding the other connections does not wait for the flood
  // (which blocks once the service stops reading it).
  if (::fork() == 0) {
    for (std::size_t at = 0; at < lines.size();) {
      const ssize_t n = ::write(flood, lines.data() + at, lines.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::pause();
    std::_Exit(0);
  }
  long held = 0;
  while (held < idle && Connect(socket) >= 0) ++held;
  std::printf("holding %ld\n", held);
  std::fflush(stdout);
  while (true) ::pause();
}

[[noreturn]] void Run(const char* linesFile) {
  const std::string socket = SocketPath();
  std::ifstream in(linesFile);
  std::string requests;
  int expected = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    requests += line + "\n";
    ++expected;
  }
  const int fd = Connect(socket);
  if (!in.eof() || fd < 0) {
    std::fprintf(stderr, "inject: cannot open %s or %s\n", linesFile, socket.c_str());
    std::_Exit(5);
  }
  if (::write(fd, requests.data(), requests.size()) != static_cast<ssize_t>(requests.size())) {
    std::_Exit(3);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string pending;
  int lines = 0, replies = 0;
  while (replies < expected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) std::_Exit(4);
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::_Exit(lines == 0 ? 3 : 4);
    pending.append(buf, n);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      ++lines;
      if (line.find("\"ev\":") == std::string::npos) ++replies;
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}

__attribute__((constructor)) void InjectControlLines() {
  if (const char* flood = std::getenv("HUSHWAY_INJECT_FLOOD")) {
    const char* hold = std::getenv("HUSHWAY_INJECT_HOLD");
    Flood(std::atol(flood), hold != nullptr ? std::atol(hold) : 0);
  }
  const char* file = std::getenv("HUSHWAY_INJECT_LINES");
  if (file == nullptr || *file == '\0') return;
  Run(file);
}

}  // namespace

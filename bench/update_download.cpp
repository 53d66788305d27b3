// Update download: the program's peak memory while it downloads a large update (chunked, no
// length announced, from a server in another process) into the file beside the program and
// checks its minisign signature over that file. The download goes to disk as it arrives, so
// the peak stays where it was before, whatever the size. BENCH_QUICK=1 downloads 32 MiB
// instead of 300 MiB. Exits 1 when the peak grew by more than a fixed bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/program_file.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnu;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// In a child process: answers one request with `file` in 64 KiB chunks and no length.
[[noreturn]] void serve_chunked(int listener, const fs::path& file) {
  int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) ::_exit(1);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) ::_exit(1);
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string start = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!write_all(c, start.data(), start.size())) ::_exit(1);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(64 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    std::string size_line = fmt::format("{:x}\r\n", n);
    if (!write_all(c, size_line.data(), size_line.size()) || !write_all(c, chunk.data(), n) || !write_all(c, "\r\n", 2))
      ::_exit(1);
  }
  write_all(c, "0\r\n\r\n", 5);
  ::close(c);
  ::_exit(0);
}

}  // namespace

int main() {
  const bool quick = std::getenv("BENCH_QUICK") != nullptr;
  const std::size_t size = (quick ? 32u : 300u) << 20;
  // Far below the download's size, far above what a transfer's buffers take.
  const long allowed_growth_kib = 64 * 1024;
  testing::TempDir dir;

  // The update: deterministic bytes, signed with a key made here (prehashed, as minisign signs by default).
  const fs::path payload = dir / "tarnu-desktop-9.0.0";
  {
    std::ofstream out(payload, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t at = 0; at < size; at += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t n = (at + i) / 8;
        std::memcpy(&block[i], &n, sizeof n);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()},
           {"/usr/bin/minisign", "-S", "-W", "-s", (dir / "k.key").string(), "-m", payload.string(), "-t",
            "version:9.0.0"}}) {
    auto r = testing::run_process(argv);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "minisign failed: %s\n", r.err.c_str());
      return 1;
    }
  }
  const std::string pubkey = common::base64_encode(read_file(dir / "k.pub"));
  const std::string signature = common::base64_encode(read_file(dir.path() / "tarnu-desktop-9.0.0.minisig"));
  const fs::path program = dir / "tarnu-desktop";
  fs::copy_file("/bin/true", program);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  pid_t server = ::fork();
  if (server == 0) serve_chunked(listener, payload);
  ::close(listener);

  const long before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  try {
    platform::StagedProgram file(program);
    platform::updater::DownloadEvents events;
    platform::updater::CancelToken cancel;
    auto got = platform::updater::download(
        fmt::format("http://127.0.0.1:{}/tarnu-desktop-9.0.0", ntohs(a.sin_port)),
        [&](std::span<const std::uint8_t> bytes) { file.append(bytes); }, events, cancel);
    platform::updater::verify_update_file(file.fd(), signature, pubkey, "9.0.0");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long after = peak_rss_kib();
    std::printf("downloaded and checked %.0f MiB (chunked, no length) in %.2f s (%.0f MiB/s)\n", got / 1048576.0,
                seconds, got / 1048576.0 / seconds);
    std::printf("peak RSS: %.1f MiB before, %.1f MiB after (growth %.1f MiB)\n", before / 1024.0, after / 1024.0,
                (after - before) / 1024.0);
    if (got != size) {
      std::fprintf(stderr, "received %llu of %zu bytes\n", static_cast<unsigned long long>(got), size);
      status = 1;
    }
    if (after - before > allowed_growth_kib) {
      std::fprintf(stderr, "the peak grew by more than %ld MiB\n", allowed_growth_kib / 1024);
      status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update download failed: %s\n", e.what());
    status = 1;
  }
  int child = 0;
  ::waitpid(server, &child, 0);
  return status;
}

/*
 * Reads an open file into one string in 64 KiB chunks, refusing it when fstat or the bytes read so
 * far pass the limit. Each failure returns a fresh WholeFile, so partly read data is dropped.
 */
#include "core/whole_file.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnu::core {

WholeFile read_whole_file(int fd, std::uint64_t limit) {
  WholeFile out;
  auto fail = [](WholeFile::Fault fault, int err, std::uint64_t size = 0) {
    WholeFile failed;
    failed.fault = fault;
    failed.err = err;
    failed.size = size;
    return failed;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(WholeFile::Fault::Stat, errno);
  if (!S_ISREG(st.st_mode)) return fail(WholeFile::Fault::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const auto stated = static_cast<std::uint64_t>(st.st_size);
  if (stated > limit) return fail(WholeFile::Fault::TooLarge, 0, stated);
  out.data.reserve(static_cast<std::size_t>(stated));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(WholeFile::Fault::Read, errno);
    if (n == 0) break;
    const std::uint64_t grown = out.data.size() + static_cast<std::uint64_t>(n);
    // Checked per chunk because the stated size may be stale or 0: with limit 100, reads of 64
    // then 64 bytes fail with size 128.
    if (grown > limit) return fail(WholeFile::Fault::TooLarge, 0, grown);
    out.data.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarnu::core

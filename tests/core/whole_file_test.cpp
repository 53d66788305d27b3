#include <cerrno>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fd.hpp"
#include "core/whole_file.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

using Fault = WholeFile::Fault;

// What every bounded reader of the program rests on: a file is read whole only while it stays
// within the limit, whatever its size said, and each kind of failure is told apart.
TEST(WholeFile, ReadsUpToTheLimitAndTellsEachFailureApart) {
  testing::TempDir dir;
  std::ofstream(dir / "seven", std::ios::binary) << "1234567";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<Fd()> open;
    std::uint64_t limit;
    Fault fault;
    int err;
    std::string data;
  } cases[] = {
      {"a file at the limit", [&] { return Fd(::open((dir / "seven").c_str(), O_RDONLY)); }, 7, Fault::None, 0,
       "1234567"},
      {"a byte past it, told from its size", [&] { return Fd(::open((dir / "seven").c_str(), O_RDONLY)); }, 6,
       Fault::TooLarge, 0, ""},
      // Its size says 0: only the reading finds it longer than the limit.
      {"a file longer than it says", [] { return Fd(::open("/proc/self/status", O_RDONLY)); }, 16, Fault::TooLarge, 0,
       ""},
      {"a folder", [&] { return Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)); }, 7, Fault::NotRegular, EISDIR,
       ""},
      {"a pipe", [&] { return Fd(::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK)); }, 7, Fault::NotRegular,
       EINVAL, ""},
      {"a file open only for writing", [&] { return Fd(::open((dir / "seven").c_str(), O_WRONLY)); }, 7, Fault::Read,
       EBADF, ""},
      {"no file at all", [] { return Fd(); }, 7, Fault::Stat, EBADF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd fd = c.open();
    WholeFile read = read_whole_file(fd.get(), c.limit);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.err, c.err);
    EXPECT_EQ(read.data, c.data);
    if (c.fault == Fault::TooLarge) {
      EXPECT_GT(read.size, c.limit);
    }
  }
}

}  // namespace
}  // namespace tarnu::core

#pragma once
// Reading a whole file into memory, bounded: the size is told from the open file before any of
// it is read, and checked again while reading, since the file may grow meanwhile or not know
// its size (a /proc file says 0). Each reader words the failures in its own terms.
#include <cstdint>
#include <string>

namespace tarnu::core {

struct WholeFile {
  enum class Fault {
    None,        // `data` holds the whole file
    Stat,        // its kind and size could not be told (`err`)
    NotRegular,  // a folder (`err` EISDIR) or a pipe, device or socket (`err` EINVAL)
    TooLarge,    // `size` bytes, more than the limit; `data` is empty
    Read,        // a read failed (`err`)
  };
  Fault fault = Fault::None;
  std::string data;
  int err = 0;
  std::uint64_t size = 0;
};

// Reads the open file `fd` from where it stands to its end. Only a regular file is read (a
// pipe would block a reader that opened it without O_NONBLOCK, or end it early with one), and
// one of more than `limit` bytes is refused. The caller keeps and closes `fd`.
WholeFile read_whole_file(int fd, std::uint64_t limit);

}  // namespace tarnu::core

// Reading a whole file into memory, with the system's reason on failure.
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace files {

Result<std::string> readWholeFile(const std::filesystem::path& file) {
  auto errnoText = [&](int err) {
    return fail(fmt::format("{}: {}", file.string(), std::generic_category().message(err)));
  };
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoText(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // a directory fails here with EISDIR
      ::close(fd);
      return errnoText(err);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace files

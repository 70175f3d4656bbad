/*
 * Plain POSIX calls whose results are discarded; O_EXCL with O_NOFOLLOW leaves any existing file
 * or symbolic link untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessovar/server/owner_only.h"

namespace tessovar::server {

void create_owner_only_file(const std::filesystem::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void set_owner_only_mode(const std::filesystem::path& path) noexcept {
  ::chmod(path.c_str(), 0600);
}

}  // namespace tessovar::server

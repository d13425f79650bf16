#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string InstanceLockPath(const std::string& name) {
  std::string folder;
  if (const char* dir = std::getenv("KELTO_LOCK_DIR"); dir != nullptr && *dir != '\0')
    folder = dir;
  else if (access("/run/lock", W_OK) == 0)
    folder = "/run/lock";
  else
    folder = "/tmp";
  return folder + "/" + name + ".lock";
}

bool AcquireInstanceLock(const std::string& name) {
  // Read access is all flock needs, so servers run by different users on one
  // host still see each other's lock; a planted symbolic link is not followed.
  // The descriptor stays open on purpose.
  const int fd = open(InstanceLockPath(name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return !(errno == EACCES || errno == EPERM);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    close(fd);
    return false;
  }
  return true;
}

}  // namespace platform

// The host-wide single-instance rule.
#pragma once

#include <string>

namespace platform {

// Takes an exclusive advisory lock on the file <folder>/<name>.lock and keeps
// it until the process ends (the kernel drops it when the process dies).
// The folder is $KELTO_LOCK_DIR when set, else /run/lock when writable, else
// /tmp. Returns false when another process holds the lock or the lock file
// may not be opened (access denied); true otherwise, also when the folder
// itself is missing (the rule then cannot be enforced).
bool AcquireInstanceLock(const std::string& name);

// The lock file that AcquireInstanceLock uses for name.
std::string InstanceLockPath(const std::string& name);

}  // namespace platform

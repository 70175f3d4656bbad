/*
 * Runs the server side of the macOS broker. serve_forever checks for root, clears the socket path,
 * binds under a narrowed umask, applies the group and mode, and then hands the listener to the
 * serve loop. Once the socket exists, every exit removes it, but only while the path still holds a
 * socket. The helpers here change nothing on disk except that path.
 */
#include <cerrno>
#include <filesystem>

#include "tessovar/broker/macos_privileged_broker.h"
#include "tessovar/broker/socket.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::broker {

namespace {

constexpr BrokerPlatform PLATFORM = BrokerPlatform::kMacOS;

void require_root() {
  const core::Platform& host = core::platform();
  // A non-POSIX host is refused with EPERM in the same way as a non-zero effective uid.
  if (host.platform_class() != core::PlatformClass::kPosix || host.effective_uid() != 0) {
    throw core::PermissionDenied(EPERM, "macOS privileged broker must run as root");
  }
}

// Refuses anything at the path but a socket; removes a stale socket. Only that removal
// changes anything on disk.
void prepare_socket_path(const std::string& socket_path) {
  const std::filesystem::path path(socket_path);
  if (!path.is_absolute()) {
    throw core::InvalidArgument("macOS privileged broker socket path must be absolute");
  }
  // This check uses stat, which follows links, so a parent that is a link to a directory passes.
  if (!is_existing_directory(path.parent_path().string())) {
    throw core::InvalidArgument("macOS privileged broker socket directory does not exist");
  }
  // The kind comes from lstat, so a symlink at the path counts as kOther and is refused rather
  // than followed.
  switch (path_kind_no_follow(socket_path)) {
    case PathKind::kMissing:
      return;
    case PathKind::kOther:
      throw core::InvalidArgument("refusing to replace a non-socket broker path");
    case PathKind::kSocket:
      remove_file(socket_path);
      return;
  }
}

void apply_ownership(const std::string& socket_path, const std::string& socket_group) {
  // Without a group name, bind's owner and group are left as they are and only the mode is set.
  if (!socket_group.empty()) {
    const std::optional<long> gid = group_id_by_name(socket_group);
    if (!gid) {
      // group_id_by_name also returns nullopt on a failed lookup, so that case is reported as a
      // missing group as well.
      throw core::OsError(0, "macOS privileged broker group does not exist: " + socket_group);
    }
    change_owner(socket_path, 0, *gid);
  }
  change_mode(socket_path, BROKER_SOCKET_MODE);
}

// Removes the socket file if the path still holds a socket. Never fails.
void remove_socket_file(const std::string& socket_path) noexcept {
  try {
    if (path_kind_no_follow(socket_path) == PathKind::kSocket) remove_file(socket_path);
  } catch (const core::Error&) {
  }
}

}  // namespace

MacOSPrivilegedBrokerServer::MacOSPrivilegedBrokerServer(std::string socket_path,
                                                         std::string authkey,
                                                         std::string socket_group,
                                                         BrokerRequestHandler dispatcher)
    : socket_path_(std::move(socket_path)),
      authkey_(std::move(authkey)),
      socket_group_(std::move(socket_group)),
      dispatcher_(dispatcher ? std::move(dispatcher)
                             : own_agent_core(std::string(MACOS_BROKER_NODE_ID))) {
  // The check runs in the constructor, so a short key fails before serve_forever can touch the
  // disk.
  require_broker_key(authkey_, PLATFORM);
}

void MacOSPrivilegedBrokerServer::serve_forever() {
  require_root();
  prepare_socket_path(socket_path_);

  std::shared_ptr<LocalListener> listener;
  {
    // The socket file is created with mode 0660 from the start.
    ScopedFileCreationMask mask(BROKER_SOCKET_UMASK);
    // The earlier mask comes back when this block ends, right after the bind.
    listener = LocalListener::listen_unix(socket_path_, authkey_);
  }
  // Invariant: from here on, the socket file does not outlive this call.
  try {
    apply_ownership(socket_path_, socket_group_);
  } catch (...) {
    // Dropping the listener closes its descriptor before the file is unlinked.
    listener.reset();
    remove_socket_file(socket_path_);
    throw;
  }
  loop_.attach(std::move(listener));
  try {
    loop_.serve(dispatcher_, PLATFORM);
  } catch (...) {
    // The listener is detached on both the throwing path and the normal path, so the loop lets go
    // of it before the socket file is removed.
    loop_.detach();
    remove_socket_file(socket_path_);
    throw;
  }
  loop_.detach();
  remove_socket_file(socket_path_);
}

}  // namespace tessovar::broker

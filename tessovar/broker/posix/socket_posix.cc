/*
 * Provides POSIX byte streams, listeners and the file helpers used by the macOS server. Each
 * stream is made close-on-exec and blocking. Reads wait in poll(2) against an optional deadline
 * before recv, and writes loop until every byte is sent. A listener is non-blocking and is paired
 * with a self-pipe: wake writes a byte that accept's poll sees, and accept then returns nullopt.
 * FdGuard owns each new descriptor until it is handed to a Socket or ListeningSocket, so a failure
 * partway through closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "tessovar/broker/socket.h"
#include "tessovar/core/errors.h"

namespace tessovar::broker {

using core::throw_os_error;

namespace {

// This is the queue length passed to listen(2); pending connections wait there while one handshake
// runs.
constexpr int LISTEN_BACKLOG = 16;

// A negative value marks a descriptor that was already closed or released, so it is skipped.
void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// RAII for a descriptor that is not yet handed to its owner.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() { close_fd(fd_); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  // Hands the descriptor out and leaves -1 behind, so the destructor closes nothing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Close-on-exec, blocking, and no SIGPIPE where the platform offers a socket option for it.
void prepare_stream_fd(int fd) {
  // Set here even when SOCK_CLOEXEC was used, because accepted sockets and platforms without that
  // flag also pass through.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_os_error(errno);
  // Sockets accepted from a non-blocking listener inherit O_NONBLOCK on BSD systems.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_os_error(errno);
  // Failures of either setsockopt below are ignored; the stream works without them.
  int on = 1;
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  // Each side sends a frame and then waits for the answer; don't let small frames linger.
  // Fails harmlessly on a Unix-domain socket.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int new_socket(int family) {
#ifdef SOCK_CLOEXEC
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
#endif
  if (fd < 0) throw_os_error(errno);
  FdGuard guard(fd);
  prepare_stream_fd(fd);
  // If prepare_stream_fd throws, the guard closes the new socket; otherwise ownership passes to
  // the caller.
  return guard.release();
}

// Milliseconds left until the deadline for poll(2): -1 without a deadline, 0 once passed.
int poll_timeout_ms(Deadline deadline) {
  if (!deadline) return -1;
  // Rounding up keeps a short wait from becoming a zero timeout: 0.4 ms left gives 1, and 1.2 ms
  // gives 2.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Capped at INT_MAX milliseconds, about 24.8 days, because poll takes an int.
  return static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
}

// Resolves a numeric or named host to one socket address of the family the host implies.
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

ResolvedAddress resolve(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw core::InvalidArgument("port is out of range");
  addrinfo hints{};
  // The family comes from the text alone: "::1" gives AF_INET6 and "localhost" gives AF_INET, so a
  // name that resolves only to IPv6 cannot be found.
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    // Only EAI_SYSTEM leaves the cause in errno; other codes are raised with error code 0 and
    // gai_strerror's text.
    if (rc == EAI_SYSTEM) throw_os_error(errno);
    throw core::OsError(0, std::string("cannot resolve host: ") + ::gai_strerror(rc));
  }
  ResolvedAddress address;
  // Only the first address returned is used, and no fallback to later entries is tried.
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  address.family = found->ai_family;
  ::freeaddrinfo(found);
  return address;
}

sockaddr_un unix_address(const std::string& path, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Room must remain for the terminating NUL. With a 104-byte sun_path the longest accepted path
  // is 103 bytes. An empty path or an embedded NUL is also reported as ENAMETOOLONG.
  if (path.empty() || path.size() >= sizeof address.sun_path ||
      path.find('\0') != std::string::npos) {
    throw_os_error(ENAMETOOLONG, path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the trailing NUL, which the zero-initialised address already holds.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

void connect_or_throw(int fd, const sockaddr* address, socklen_t length,
                      std::optional<std::string_view> path) {
  while (::connect(fd, address, length) != 0) {
    // Under POSIX, a connect interrupted by a signal keeps going, and calling it again would fail
    // with EALREADY, so the outcome is read from SO_ERROR once the socket is writable.
    if (errno == EINTR) {
      // The connection goes on in the background; wait until it is settled.
      pollfd entry{fd, POLLOUT, 0};
      while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) throw_os_error(errno, path);
      if (error != 0) throw_os_error(error, path);
      return;
    }
    // Any other failure ends the attempt. The path, when given, is attached only for Unix-domain
    // connects.
    throw_os_error(errno, path);
  }
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held here is closed before the other one is taken, and the source is left at
    // -1.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() noexcept { close_fd(std::exchange(fd_, -1)); }

void Socket::write_all(std::string_view bytes) {
  if (fd_ < 0) throw_os_error(EBADF);
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;
#endif
  while (!bytes.empty()) {
    // send may take fewer bytes than offered, so the rest is sent again on the next pass; EINTR
    // retries the same slice.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool Socket::wait_readable(Deadline deadline) {
  if (fd_ < 0) throw_os_error(EBADF);
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int rc = ::poll(&entry, 1, poll_timeout_ms(deadline));
    // A hang-up or socket error also counts as ready, so the recv that follows is what reports the
    // end of stream or the failure.
    if (rc > 0) return true;  // readable, hung up or failed: the read tells which
    if (rc == 0) {
      // poll can return just before the deadline. The remaining time is computed again, and the
      // wait repeats until it reaches 0.
      if (poll_timeout_ms(deadline) == 0) return false;
      continue;  // woke a little early
    }
    // On EINTR the loop polls again with a fresh remaining time, so the deadline still holds.
    if (errno != EINTR) throw_os_error(errno);
  }
}

std::size_t Socket::read_some(char* buffer, std::size_t size, Deadline deadline) {
  for (;;) {
    // Every pass waits again, so readiness that does not hold costs more waiting but never runs
    // past the deadline.
    if (!wait_readable(deadline)) throw core::TimedOut(ETIMEDOUT, "timed out");
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    // A result of 0 is the peer's orderly close and is returned as it is.
    if (got >= 0) return static_cast<std::size_t>(got);
    // EAGAIN is retried after a fresh wait, because readiness may no longer hold by the time recv
    // runs.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw_os_error(errno);
  }
}

Socket connect_tcp(const std::string& host, int port) {
  const ResolvedAddress address = resolve(host, port);
  FdGuard fd(new_socket(address.family));
  connect_or_throw(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                   std::nullopt);
  return Socket(fd.release());
}

Socket connect_unix(const std::string& path) {
  socklen_t length = 0;
  const sockaddr_un address = unix_address(path, length);
  FdGuard fd(new_socket(AF_UNIX));
  connect_or_throw(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, path);
  return Socket(fd.release());
}

ListeningSocket::ListeningSocket(int fd, int wake_read_fd, int wake_write_fd) noexcept
    : fd_(fd), wake_read_fd_(wake_read_fd), wake_write_fd_(wake_write_fd) {}

// All three descriptors are closed, including both pipe ends.
ListeningSocket::~ListeningSocket() {
  close_fd(fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
}

std::unique_ptr<ListeningSocket> ListeningSocket::listen_tcp(const std::string& host, int port) {
  const ResolvedAddress address = resolve(host, port);
  FdGuard fd(new_socket(address.family));
  // Lets a restarted broker bind again while old connections linger in TIME_WAIT; on POSIX
  // this never lets a second listener share the port.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    throw_os_error(errno);
  }
  return from_bound(fd.release());
}

std::unique_ptr<ListeningSocket> ListeningSocket::listen_unix(const std::string& path) {
  socklen_t length = 0;
  const sockaddr_un address = unix_address(path, length);
  FdGuard fd(new_socket(AF_UNIX));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw_os_error(errno, path);
  }
  // Once bind has succeeded the socket file exists, so a failure in from_bound unlinks it before
  // rethrowing.
  try {
    return from_bound(fd.release());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

std::unique_ptr<ListeningSocket> ListeningSocket::from_bound(int bound_fd) {
  FdGuard fd(bound_fd);
  // The guard adopts the bound descriptor first, so any failure below closes it.
  if (::listen(fd.get(), LISTEN_BACKLOG) != 0) throw_os_error(errno);
  // The listener waits in poll(2) and accepts without blocking, so that a connection that
  // vanishes between the two cannot leave accept(2) stuck.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw_os_error(errno);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw_os_error(errno);
  FdGuard read_end(pipe_fds[0]);
  FdGuard write_end(pipe_fds[1]);
  // Both pipe ends are non-blocking, so wake's write never blocks on a full pipe. Both are also
  // close-on-exec, so a child process inherits neither.
  for (int end : pipe_fds) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) throw_os_error(errno);
    const int end_flags = ::fcntl(end, F_GETFL);
    if (end_flags < 0 || ::fcntl(end, F_SETFL, end_flags | O_NONBLOCK) != 0) throw_os_error(errno);
  }
  return std::unique_ptr<ListeningSocket>(
      new ListeningSocket(fd.release(), read_end.release(), write_end.release()));
}

std::optional<Socket> ListeningSocket::accept() {
  for (;;) {
    // The wake pipe comes first and is checked first, so a close wins over a pending connection
    // when both are ready.
    pollfd entries[2] = {{wake_read_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int rc = ::poll(entries, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    // The wake byte stays in the pipe, so every later accept returns at once as well.
    if (entries[0].revents != 0) return std::nullopt;
    // Readiness without a connection falls through to another poll.
    if (entries[1].revents == 0) continue;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) {
      // The descriptor is wrapped before prepare_stream_fd, so it is closed if that call throws.
      Socket accepted(fd);
      prepare_stream_fd(fd);
      return accepted;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
      // These errors concern only the pending connection that was lost between poll and accept.
      case ECONNABORTED:
      case EPROTO:
        continue;  // that peer went away; the listener is fine
      default:
        throw_os_error(errno);
    }
  }
}

void ListeningSocket::wake() noexcept {
  const char byte = 1;
  // A full pipe already holds a wake byte, so a failed write changes nothing.
  while (::write(wake_write_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// For a listener bound to port 0 this returns the port the kernel chose. A Unix-domain listener
// has no port and gives 0.
int ListeningSocket::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw_os_error(errno);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

PathKind path_kind_no_follow(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Only ENOENT counts as missing; any other lstat failure is raised with the path.
    if (errno == ENOENT) return PathKind::kMissing;
    throw_os_error(errno, path);
  }
  return S_ISSOCK(status.st_mode) ? PathKind::kSocket : PathKind::kOther;
}

bool is_existing_directory(const std::string& path) {
  struct stat status {};
  // Any stat failure, such as a missing path or a denied search, yields false rather than an
  // error.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw_os_error(errno, path);
}

// umask returns the mask it replaces, and the destructor restores it; the mask applies to the
// whole process.
ScopedFileCreationMask::ScopedFileCreationMask(unsigned mask) noexcept
    : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedFileCreationMask::~ScopedFileCreationMask() { ::umask(static_cast<mode_t>(previous_)); }

std::optional<long> group_id_by_name(const std::string& name) {
  // The buffer starts at 16 KiB and doubles on ERANGE: 16 KiB, 32 KiB and so on up to 4 MiB. A
  // further ERANGE, any other error, or no such group gives nullopt.
  std::vector<char> buffer(16384);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return static_cast<long>(found->gr_gid);
  }
}

void change_owner(const std::string& path, long uid, long gid) {
  // lchown acts on a link itself and never on its target.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    throw_os_error(errno, path);
  }
}

void change_mode(const std::string& path, unsigned mode) {
  // chmod(2) follows links; refuse anything that is no longer the socket created here.
  if (path_kind_no_follow(path) != PathKind::kSocket) throw_os_error(ENOENT, path);
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_os_error(errno, path);
}

}  // namespace tessovar::broker

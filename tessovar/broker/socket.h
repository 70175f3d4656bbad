#pragma once

// Blocking stream sockets for the broker's local connections: loopback TCP and Unix-domain
// sockets, with time limits. This is the platform edge of the broker: every operating-system
// failure becomes an OsError of the right sub-kind here, once. The POSIX implementation lives
// in posix/socket_posix.cc, the Winsock one (TCP only) in windows/socket_windows.cc.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessovar::broker {

using Clock = std::chrono::steady_clock;
// A point in time after which a wait gives up; nullopt means wait without limit.
using Deadline = std::optional<Clock::time_point>;

// A deadline `seconds` from now (a negative or zero value means "already expired").
Clock::time_point deadline_after(double seconds);

// The operating system's handle of a socket: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = -1;
#endif

// A connected stream socket. Owns its handle; move-only. Not safe for concurrent use.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool is_open() const noexcept { return fd_ != INVALID_NATIVE_SOCKET; }

  // Writes every byte, resuming after partial writes and interruptions. A peer that has gone
  // raises ConnectionReset; never raises SIGPIPE.
  void write_all(std::string_view bytes);

  // Reads at most `size` bytes into `buffer` once data is available; returns 0 at end of
  // stream. Raises TimedOut ("timed out") when nothing arrives before the deadline.
  std::size_t read_some(char* buffer, std::size_t size, Deadline deadline);

  // Waits until data (or end of stream) can be read; false when the deadline passed first.
  bool wait_readable(Deadline deadline);

  // Closes the handle; harmless when already closed.
  void close() noexcept;

 private:
  NativeSocket fd_ = INVALID_NATIVE_SOCKET;
};

// Opens a TCP connection to a host name or address literal; an IPv6 literal (one holding ':')
// uses IPv6, anything else IPv4. No time limit of its own. Raises the connect failure
// (ConnectionRefused when nothing listens).
Socket connect_tcp(const std::string& host, int port);

// Opens a Unix-domain stream connection to the socket file at `path`. Not on Windows, whose
// broker is reached over loopback TCP: there it raises OsError.
Socket connect_unix(const std::string& path);

// A listening stream socket whose blocked `accept` another thread can wake with `wake`.
// Thread-safety: `wake` may be called from any thread at any time, concurrently with
// `accept`; everything else belongs to the owning thread.
class ListeningSocket {
 public:
  // Binds and listens on (host, port), IPv4 unless the host is an IPv6 literal. Port 0 picks a
  // free port (see `port`).
  static std::unique_ptr<ListeningSocket> listen_tcp(const std::string& host, int port);
  // Binds and listens at `path`, creating the socket file with the process's umask. Not on
  // Windows: there it raises OsError.
  static std::unique_ptr<ListeningSocket> listen_unix(const std::string& path);

  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // Waits for the next connection. Returns nullopt once `wake` has been called (before or
  // during the wait). Transient failures that concern one peer only are skipped; any other
  // failure of the listening socket raises OsError.
  std::optional<Socket> accept();

  // Makes the current and every later `accept` return nullopt. Never fails.
  void wake() noexcept;

  // The bound port of a TCP listener (0 for a Unix-domain listener).
  int port() const;

 private:
  // Listens on a bound socket (whose ownership passes in, also on failure) and adds the
  // wake-up signal.
  static std::unique_ptr<ListeningSocket> from_bound(NativeSocket fd);

#ifdef _WIN32
  // The events are WSAEVENT handles: `accept_event_` is signalled while a connection waits,
  // `wake_event_` (manual reset) once `wake` has been called.
  ListeningSocket(NativeSocket fd, void* accept_event, void* wake_event) noexcept;

  NativeSocket fd_;
  void* accept_event_;
  void* wake_event_;
#else
  ListeningSocket(int fd, int wake_read_fd, int wake_write_fd) noexcept;

  int fd_;
  int wake_read_fd_;
  int wake_write_fd_;
#endif
};

#ifndef _WIN32
// File helpers of the Unix-domain socket broker (POSIX only).

// What lies at a path, looked at without following a symbolic link.
enum class PathKind { kMissing, kSocket, kOther };
PathKind path_kind_no_follow(const std::string& path);

// True when `path` names an existing directory (links followed).
bool is_existing_directory(const std::string& path);

// Removes a file (not a directory); raises the operating-system error, NotFound included.
void remove_file(const std::string& path);

// Sets the process's file-creation mask for the lifetime of the object and restores the
// previous mask afterwards. The mask is process-wide: every thread sees it meanwhile.
class ScopedFileCreationMask {
 public:
  explicit ScopedFileCreationMask(unsigned mask) noexcept;
  ~ScopedFileCreationMask();
  ScopedFileCreationMask(const ScopedFileCreationMask&) = delete;
  ScopedFileCreationMask& operator=(const ScopedFileCreationMask&) = delete;

 private:
  unsigned previous_;
};

// The id of a group from the group database; nullopt when there is no such group.
std::optional<long> group_id_by_name(const std::string& name);

// chown(2) and chmod(2) of `path`, following nothing but the path itself.
void change_owner(const std::string& path, long uid, long gid);
void change_mode(const std::string& path, unsigned mode);
#endif

}  // namespace tessovar::broker

// Winsock implementation of the broker's sockets. The Windows broker is reached over loopback
// TCP only, so the Unix-domain entry points refuse.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// <winsock2.h> includes <windows.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "tessovar/broker/socket.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/windows/win32_text.h"

namespace tessovar::broker {

namespace {

constexpr int LISTEN_BACKLOG = 16;
// The longest single send; Winsock counts in int.
constexpr std::size_t MAX_SEND = 1 << 30;

static_assert(sizeof(NativeSocket) == sizeof(SOCKET));

SOCKET native(NativeSocket socket) noexcept { return static_cast<SOCKET>(socket); }

// The error number whose sub-kind a Winsock error code belongs to (0: plain OsError).
int errno_for_winsock_error(int code) noexcept {
  switch (code) {
    case WSAEACCES:
      return EACCES;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return ECONNRESET;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEBADF:
    case WSAENOTSOCK:
      return EBADF;
    default:
      return 0;
  }
}

// "[WinError 10061] No connection could be made because the target machine actively refused
// it", as the sub-kind the code belongs to.
[[noreturn]] void throw_winsock_error(int code) {
  core::throw_os_error_message(errno_for_winsock_error(code),
                               core::win32::win32_error_text(static_cast<DWORD>(code)));
}

[[noreturn]] void throw_last_winsock_error() { throw_winsock_error(WSAGetLastError()); }

// Winsock is started once per process and stays started for its lifetime.
void ensure_winsock() {
  static const int failure = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (failure != 0) throw_winsock_error(failure);
}

void close_socket(NativeSocket socket) noexcept {
  if (socket != INVALID_NATIVE_SOCKET) ::closesocket(native(socket));
}

// RAII for a socket that is not yet handed to its owner.
class SocketGuard {
 public:
  explicit SocketGuard(NativeSocket socket) noexcept : socket_(socket) {}
  ~SocketGuard() { close_socket(socket_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  SOCKET get() const noexcept { return native(socket_); }
  NativeSocket release() noexcept { return std::exchange(socket_, INVALID_NATIVE_SOCKET); }

 private:
  NativeSocket socket_;
};

// RAII for a WSAEVENT that is not yet handed to its owner.
class EventGuard {
 public:
  EventGuard() : event_(WSACreateEvent()) {
    if (event_ == WSA_INVALID_EVENT) throw_last_winsock_error();
  }
  ~EventGuard() {
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;
  WSAEVENT get() const noexcept { return event_; }
  WSAEVENT release() noexcept { return std::exchange(event_, WSA_INVALID_EVENT); }

 private:
  WSAEVENT event_;
};

// Each side sends a frame and then waits for the answer; don't let small frames linger.
void set_no_delay(SOCKET socket) noexcept {
  BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// A TCP socket that child processes do not inherit (the broker starts commands).
NativeSocket new_socket(int family) {
  ensure_winsock();
  const SOCKET socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) throw_last_winsock_error();
  set_no_delay(socket);
  return static_cast<NativeSocket>(socket);
}

// The timeval for select until the deadline: nullptr without one. Long waits are cut into
// slices of a day; the caller waits again when a slice ends before the deadline.
timeval* select_timeout(Deadline deadline, timeval& storage) {
  if (!deadline) return nullptr;
  const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
  const std::int64_t micros = std::clamp<std::int64_t>(left.count(), 0, 86'400'000'000LL);
  storage.tv_sec = static_cast<long>(micros / 1'000'000);
  storage.tv_usec = static_cast<long>(micros % 1'000'000);
  return &storage;
}

bool deadline_passed(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

// Resolves a numeric or named host to one socket address of the family the host implies.
struct ResolvedAddress {
  sockaddr_storage storage{};
  int length = 0;
  int family = AF_INET;
};

ResolvedAddress resolve(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw core::InvalidArgument("port is out of range");
  ensure_winsock();
  ADDRINFOW hints{};
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  const std::wstring wide_host = core::win32::to_wide(host);
  const std::wstring service = std::to_wstring(port);
  const int rc = GetAddrInfoW(wide_host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw core::OsError(
        0, "cannot resolve host: " + core::win32::win32_error_text(static_cast<DWORD>(rc)));
  }
  ResolvedAddress address;
  const std::size_t length = std::min<std::size_t>(found->ai_addrlen, sizeof address.storage);
  std::memcpy(&address.storage, found->ai_addr, length);
  address.length = static_cast<int>(length);
  address.family = found->ai_family;
  FreeAddrInfoW(found);
  return address;
}

[[noreturn]] void refuse_unix_socket(const std::string& path) {
  throw core::OsError(0, "Unix-domain broker sockets are not available on Windows", path);
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, INVALID_NATIVE_SOCKET)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, INVALID_NATIVE_SOCKET);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() noexcept { close_socket(std::exchange(fd_, INVALID_NATIVE_SOCKET)); }

void Socket::write_all(std::string_view bytes) {
  if (!is_open()) throw_winsock_error(WSAENOTSOCK);
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min(bytes.size(), MAX_SEND));
    const int sent = ::send(native(fd_), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      if (code == WSAEINTR) continue;
      throw_winsock_error(code);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool Socket::wait_readable(Deadline deadline) {
  if (!is_open()) throw_winsock_error(WSAENOTSOCK);
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(fd_), &readable);
    timeval storage{};
    // The first argument is ignored by Winsock.
    const int rc = ::select(0, &readable, nullptr, nullptr, select_timeout(deadline, storage));
    if (rc > 0) return true;  // readable, closed or failed: the read tells which
    if (rc == 0) {
      if (deadline_passed(deadline)) return false;
      continue;  // a slice of a long wait ended, or woke a little early
    }
    const int code = WSAGetLastError();
    if (code != WSAEINTR) throw_winsock_error(code);
  }
}

std::size_t Socket::read_some(char* buffer, std::size_t size, Deadline deadline) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
  for (;;) {
    if (!wait_readable(deadline)) throw core::TimedOut(ETIMEDOUT, "timed out");
    const int got = ::recv(native(fd_), buffer, chunk, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int code = WSAGetLastError();
    if (code == WSAEINTR || code == WSAEWOULDBLOCK) continue;
    throw_winsock_error(code);
  }
}

Socket connect_tcp(const std::string& host, int port) {
  const ResolvedAddress address = resolve(host, port);
  SocketGuard socket(new_socket(address.family));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) == SOCKET_ERROR) {
    throw_last_winsock_error();
  }
  return Socket(socket.release());
}

Socket connect_unix(const std::string& path) { refuse_unix_socket(path); }

ListeningSocket::ListeningSocket(NativeSocket fd, void* accept_event, void* wake_event) noexcept
    : fd_(fd), accept_event_(accept_event), wake_event_(wake_event) {}

ListeningSocket::~ListeningSocket() {
  close_socket(fd_);
  WSACloseEvent(static_cast<WSAEVENT>(accept_event_));
  WSACloseEvent(static_cast<WSAEVENT>(wake_event_));
}

std::unique_ptr<ListeningSocket> ListeningSocket::listen_tcp(const std::string& host, int port) {
  const ResolvedAddress address = resolve(host, port);
  SocketGuard socket(new_socket(address.family));
  // No other socket, of whatever account and with whatever options, may bind the broker's
  // port while it listens (Winsock's SO_REUSEADDR would let one take it over).
  BOOL exclusive = TRUE;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == SOCKET_ERROR) {
    throw_last_winsock_error();
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      SOCKET_ERROR) {
    throw_last_winsock_error();
  }
  return from_bound(socket.release());
}

std::unique_ptr<ListeningSocket> ListeningSocket::listen_unix(const std::string& path) {
  refuse_unix_socket(path);
}

std::unique_ptr<ListeningSocket> ListeningSocket::from_bound(NativeSocket bound) {
  SocketGuard socket(bound);
  if (::listen(socket.get(), LISTEN_BACKLOG) == SOCKET_ERROR) throw_last_winsock_error();
  EventGuard accept_event;
  EventGuard wake_event;  // WSACreateEvent makes manual-reset events, unsignalled
  // The listener waits on its event and accepts without blocking (WSAEventSelect makes it
  // non-blocking), so that a connection that vanishes between the two cannot leave accept
  // stuck.
  if (WSAEventSelect(socket.get(), accept_event.get(), FD_ACCEPT) == SOCKET_ERROR) {
    throw_last_winsock_error();
  }
  return std::unique_ptr<ListeningSocket>(
      new ListeningSocket(socket.release(), accept_event.release(), wake_event.release()));
}

std::optional<Socket> ListeningSocket::accept() {
  const WSAEVENT events[2] = {static_cast<WSAEVENT>(wake_event_),
                              static_cast<WSAEVENT>(accept_event_)};
  for (;;) {
    const DWORD rc = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (rc == WSA_WAIT_FAILED) throw_last_winsock_error();
    // The wake event stays set, so every later accept returns at once as well; a set wake
    // event wins over a waiting connection, as it is the lower index.
    if (rc == WSA_WAIT_EVENT_0) return std::nullopt;
    if (rc != WSA_WAIT_EVENT_0 + 1) continue;
    WSANETWORKEVENTS happened{};  // also resets the accept event
    if (WSAEnumNetworkEvents(native(fd_), events[1], &happened) == SOCKET_ERROR) {
      throw_last_winsock_error();
    }
    const SOCKET accepted = ::accept(native(fd_), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
      const int code = WSAGetLastError();
      switch (code) {
        case WSAEINTR:
        case WSAEWOULDBLOCK:
        case WSAECONNRESET:
        case WSAECONNABORTED:
          continue;  // that peer went away; the listener is fine
        default:
          throw_winsock_error(code);
      }
    }
    Socket socket(static_cast<NativeSocket>(accepted));
    // An accepted socket takes over the listener's event selection and with it non-blocking
    // mode; it is a plain blocking stream socket.
    if (WSAEventSelect(accepted, nullptr, 0) == SOCKET_ERROR) throw_last_winsock_error();
    u_long blocking = 0;
    if (::ioctlsocket(accepted, FIONBIO, &blocking) == SOCKET_ERROR) throw_last_winsock_error();
    // Inherited from the listener's WSA_FLAG_NO_HANDLE_INHERIT; made sure of where the
    // provider allows it.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    set_no_delay(accepted);
    return socket;
  }
}

void ListeningSocket::wake() noexcept { WSASetEvent(static_cast<WSAEVENT>(wake_event_)); }

int ListeningSocket::port() const {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(native(fd_), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    throw_last_winsock_error();
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

}  // namespace tessovar::broker

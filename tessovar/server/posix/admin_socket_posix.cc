/*
 * Runs the administration channel on a Unix-domain socket and provides the matching one-shot
 * client. The constructor refuses a path where a live server answers, removes a stale socket file,
 * binds, narrows the file to owner-only, listens and spawns accept_loop. Each accepted peer gets
 * its own detached serve_peer coroutine, which checks the peer's user id, reads one
 * newline-terminated JSON request, awaits the handler and writes one JSON line back. The
 * coroutines share Impl through shared_ptr, so it outlives AdminSocket until the last of them
 * ends.
 */
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/server/admin_socket.h"
#include "tessovar/server/owner_only.h"

namespace tessovar::server {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using core::Json;
using local = asio::local::stream_protocol;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 1 MiB (1048576 bytes) per request line and 64 MiB per reply line; a line that reaches its limit
// without a line feed fails the read.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;
constexpr std::size_t MAX_REPLY_BYTES = 64 << 20;
constexpr std::chrono::seconds REQUEST_TIMEOUT{30};

// The peer's user id, or -1 when the system cannot tell.
long peer_uid(local::socket& socket) {
#if defined(SO_PEERCRED)
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    return static_cast<long>(credentials.uid);
  }
  return -1;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket.native_handle(), &uid, &gid) == 0) return static_cast<long>(uid);
  return -1;
#endif
}

// Reads one line (without its line feed) within `limit`; nullopt on failure or time-out.
awaitable<std::optional<std::string>> read_line(local::socket& socket, std::size_t max_bytes,
                                                std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  std::string line;
  // The read and the timer race in a parallel group; wait_for_one cancels whichever is still
  // pending once the first completes, and order[0] is the index of the winner, 0 for the read and
  // 1 for the timer.
  auto [order, read_error, size, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::async_read_until(socket, asio::dynamic_buffer(line, max_bytes), '\n',
                                 asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timer_error;
  if (order[0] != 0 || read_error) co_return std::nullopt;
  // size counts up to and including the line feed, so dropping one byte removes it; any bytes that
  // arrived after the line feed are discarded too.
  line.resize(size - 1);
  co_return line;
}

// The endpoint of a socket path; InvalidArgument when the path does not fit a socket address.
local::endpoint endpoint_of(const std::string& path) {
  // sun_path must also hold the terminating NUL, so a path of exactly its size is refused, as is
  // an empty path.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw core::InvalidArgument("admin socket path is too long: " + path);
  }
  return local::endpoint(path);
}

Json error_reply(std::string_view type, std::string message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

}  // namespace

struct AdminSocket::Impl {
  local::acceptor acceptor;
  std::filesystem::path path;
  AdminRequestHandler handler;

  Impl(asio::any_io_executor executor, std::filesystem::path socket_path,
       AdminRequestHandler request_handler)
      : acceptor(executor), path(std::move(socket_path)), handler(std::move(request_handler)) {}
};

namespace {

awaitable<void> serve_peer(std::shared_ptr<AdminSocket::Impl> impl, local::socket socket) {
  // Only the server's own user and root may reach the agents.
  const long uid = peer_uid(socket);
  const long own = static_cast<long>(::geteuid());
  // A uid that cannot be read, or that belongs to anyone but this process's effective user or
  // root, closes the connection without any reply.
  if (uid < 0 || (uid != own && uid != 0)) co_return;
  std::string operator_name =
      core::platform().user_name(uid).value_or("uid " + std::to_string(uid));

  std::optional<std::string> line = co_await read_line(socket, MAX_REQUEST_BYTES, REQUEST_TIMEOUT);
  if (!line) co_return;
  Json reply;
  if (std::optional<Json> request = core::try_parse_json(*line); request && request->is_object()) {
    // The try covers both the call and the await, so an exception thrown at once by the handler or
    // later inside its coroutine becomes the same generic error reply.
    try {
      auto answering = impl->handler(std::move(*request), std::move(operator_name));
      reply = co_await std::move(answering);
    } catch (const std::exception&) {
      reply = error_reply("error", "the server failed to handle the request");
    }
  } else {
    // Unparsable text and JSON that is not an object, such as [1], get an "invalid" error reply.
    reply = error_reply("invalid", "request must be a JSON object");
  }
  std::string text = core::to_json_text(reply) + "\n";
  co_await asio::async_write(socket, asio::buffer(text), use_tuple);
}

awaitable<void> accept_loop(std::shared_ptr<AdminSocket::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    // Closing the acceptor in the destructor aborts the pending accept and ends the loop; any
    // other accept error just waits for the next connection.
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
    if (ec) continue;
    auto serving = serve_peer(impl, std::move(socket));
    // Spawned detached, so a slow peer or handler does not delay further accepts.
    asio::co_spawn(impl->acceptor.get_executor(), std::move(serving), asio::detached);
  }
}

}  // namespace

AdminSocket::AdminSocket(asio::any_io_executor executor, std::filesystem::path path,
                         AdminRequestHandler handler)
    : impl_(std::make_shared<Impl>(executor, std::move(path), std::move(handler))) {
  const std::string where = impl_->path.string();
  error_code ec;
  // A socket file nobody answers on is left over from a server that ended without cleaning
  // up; one that answers belongs to a running server.
  {
    // A synchronous connect on a private io_context; success means a live server answers, failure
    // means the path is free or stale.
    asio::io_context probe_context;
    local::socket probe(probe_context);
    probe.connect(endpoint_of(where), ec);
    if (!ec) throw core::RuntimeError("another server is running at " + where);
  }
  std::error_code status_error;
  // Only a socket is removed, so a regular file at the path stays and the bind below fails on it.
  if (std::filesystem::is_socket(impl_->path, status_error)) {
    std::filesystem::remove(impl_->path, status_error);
  }
  impl_->acceptor.open(local(), ec);
  if (!ec) impl_->acceptor.bind(endpoint_of(where), ec);
  if (ec) core::throw_os_error(ec.value(), where);
  // Narrowed before listen; serve_peer still checks the uid because this call ignores its own
  // failure.
  set_owner_only_mode(impl_->path);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) core::throw_os_error(ec.value(), where);
  asio::co_spawn(executor, accept_loop(impl_), asio::detached);
}

AdminSocket::~AdminSocket() {
  error_code ignored;
  impl_->acceptor.close(ignored);
  std::error_code remove_error;
  std::filesystem::remove(impl_->path, remove_error);
}

const std::filesystem::path& AdminSocket::path() const { return impl_->path; }

Json admin_socket_request(const std::filesystem::path& path, const Json& request,
                          std::chrono::milliseconds timeout) {
  const std::string where = path.string();
  asio::io_context context;
  local::socket socket(context);
  error_code ec;
  socket.connect(endpoint_of(where), ec);
  if (ec) throw core::RuntimeError("no server is running at " + where);

  std::string text = core::to_json_text(request) + "\n";
  std::string reply_text;
  bool done = false;
  error_code failure;
  // The write completion starts the read, and run_for bounds both together; only the handlers set
  // done, so a false done after run_for means the timeout elapsed.
  asio::async_write(socket, asio::buffer(text), [&](const error_code& write_error, std::size_t) {
    if (write_error) {
      failure = write_error;
      done = true;
      return;
    }
    asio::async_read_until(socket, asio::dynamic_buffer(reply_text, MAX_REPLY_BYTES), '\n',
                           [&](const error_code& read_error, std::size_t) {
                             failure = read_error;
                             done = true;
                           });
  });
  context.run_for(timeout);
  if (!done) throw core::TimedOut(ETIMEDOUT, "no reply from the server at " + where);
  // Any write or read error, including a reply that reaches 64 MiB without a line feed, is
  // reported as a closed connection.
  if (failure) throw core::RuntimeError("the server at " + where + " closed the connection");
  std::optional<Json> reply = core::try_parse_json(reply_text);
  if (!reply || !reply->is_object()) {
    throw core::RuntimeError("the server at " + where + " sent an unreadable reply");
  }
  return std::move(*reply);
}

}  // namespace tessovar::server

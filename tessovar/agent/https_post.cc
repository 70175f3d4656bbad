/*
 * Makes one blocking HTTP or HTTPS POST per call. post_http runs a coroutine on its own io_context
 * until it finishes: post_plain or post_tls first connects, resolving under a timer and connecting
 * under the stream deadline; TLS adds certificate checks bound to the target and a handshake; then
 * exchange writes the request and reads the status and a capped body. Failures before the request
 * went out are thrown as NotSent and returned as an outcome with `failure` set. Failures after
 * that are thrown to the caller as typed core errors. Every step gets its own `wait_limit`
 * deadline.
 */
#include "tessovar/agent/https_post.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cerrno>
#include <exception>
#include <memory>

#include "tessovar/build_config.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completions yield their error code in a tuple instead of throwing, so each step can sort
// failures into not sent and after send.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Read-ahead of the socket reader. Together with the header limit this bounds what is taken
// from the connection beyond the body cap.
constexpr std::size_t READ_BUFFER_BYTES = 16384;

// Raised inside the exchange while the request has not gone out yet.
struct NotSent {
  // Becomes HttpPostOutcome::failure in post_http.
  std::string reason;
};

std::string describe(const error_code& ec) {
  // beast::error::timeout is what an expired expires_after deadline produces.
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// The reason for a failed TLS handshake, with the certificate check's verdict when there is
// one ("certificate verify failed: hostname mismatch").
std::string describe_handshake_failure(const error_code& ec, SSL* ssl) {
  // The verify verdict is used only for SSL-category errors, so a connection reset during the
  // handshake keeps its own description.
  long verify = SSL_get_verify_result(ssl);
  if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return describe(ec);
}

// Failures once the request has been sent reach the caller as the client's own errors.
[[noreturn]] void throw_after_send(const error_code& ec) {
  if (ec == beast::error::timeout) {
    throw core::TimedOut(ETIMEDOUT, "timed out waiting for the server's answer");
  }
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    throw core::ConnectionReset(ECONNRESET, "connection reset by the server");
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    throw core::ConnectionReset(ECONNRESET, "server closed the connection before the answer ended");
  }
  // Any Beast HTTP parser error is matched by category, using bad_version only as a member of that
  // category.
  if (ec.category() == error_code(http::error::bad_version).category()) {
    throw core::ProtocolError("malformed HTTP answer: " + ec.message());
  }
  // Only system-category codes carry an errno-like value; others report 0.
  int number = ec.category() == boost::system::system_category() ? ec.value() : 0;
  throw core::OsError(number, ec.message());
}

// Resolves and connects under the wait limit; the resolver is cancelled by a timer since
// name resolution has no deadline of its own.
asio::awaitable<void> connect(beast::tcp_stream& stream, const HttpTarget& target,
                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // Held by a shared pointer so that the timer's handler, which can still run after this coroutine
  // has moved on, keeps the resolver alive.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  timer.async_wait([resolver](const error_code& ec) {
    // A cancelled timer reports an error and leaves the resolver alone; only a real expiry cancels
    // it.
    if (!ec) resolver->cancel();
  });
  auto [resolve_ec, endpoints] =
      co_await resolver->async_resolve(target.host, target.port, use_tuple);
  timer.cancel();
  // Only the timer cancels the resolver, so an abort here means resolution ran out of time.
  if (resolve_ec == asio::error::operation_aborted) throw NotSent{"name resolution timed out"};
  if (resolve_ec) throw NotSent{describe(resolve_ec)};

  // The connect gets a fresh deadline, so opening can take up to twice the limit, for example 40
  // seconds with a 20 second limit.
  stream.expires_after(limit);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  if (connect_ec) throw NotSent{describe(connect_ec)};
}

http::request<http::string_body> build_request(const HttpTarget& target, const HttpHeaders& headers,
                                               std::string_view body) {
  // HTTP/1.1 (version 11).
  http::request<http::string_body> request{http::verb::post, target.path, 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::user_agent, std::string("tessovar-agent/") + build::VERSION);
  // Asks the server to close after this answer, since each connection carries one exchange.
  request.set(http::field::connection, "close");
  // Caller headers are applied after the defaults and replace fields of the same name.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::string(body);
  // Sets Content-Length from the body.
  request.prepare_payload();
  return request;
}

// Sends the request and reads the answer over a connected (and, for TLS, handshaken) stream.
template <class Stream>
asio::awaitable<HttpPostOutcome> exchange(Stream& stream, const HttpTarget& target,
                                          const HttpHeaders& headers, std::string_view body,
                                          const HttpClientSettings& settings) {
  auto& socket = beast::get_lowest_layer(stream);
  auto request = build_request(target, headers, body);
  // Each step (the write, the header read and each body read) gets a fresh deadline rather than
  // sharing one overall limit.
  socket.expires_after(settings.wait_limit);
  auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_ec) throw NotSent{describe(write_ec)};

  // From here on the request is out.
  beast::flat_buffer buffer(READ_BUFFER_BYTES);
  http::response_parser<http::buffer_body> parser;
  // An unlimited parser limit means an oversized body ends the loop below at the cap instead of
  // failing the parse.
  parser.body_limit(boost::none);  // the cap below stops reading instead of failing
  socket.expires_after(settings.wait_limit);
  auto [header_ec, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (header_ec) throw_after_send(header_ec);

  HttpPostOutcome outcome;
  outcome.sent = true;
  outcome.status = static_cast<int>(parser.get().result_int());
  // A non-2xx answer returns with its status only; its body is left unread.
  if (outcome.status < 200 || outcome.status > 299) co_return outcome;

  // The buffer is allocated at the cap and the parser writes straight into it through buffer_body.
  std::string answer(settings.max_answer_bytes, '\0');
  std::size_t used = 0;
  // Example: with a cap of 65536 and a 100000-byte body, reading stops at 65536 and the rest stays
  // on the connection, which is then dropped.
  while (!parser.is_done() && used < answer.size()) {
    parser.get().body().data = answer.data() + used;
    parser.get().body().size = answer.size() - used;
    socket.expires_after(settings.wait_limit);
    auto [read_ec, read_bytes] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    // The bytes used are what the parser has consumed from the space it was offered.
    used = answer.size() - parser.get().body().size;
    // need_buffer only means the offered space is full, so the loop continues or ends at the cap.
    if (read_ec && read_ec != http::error::need_buffer) throw_after_send(read_ec);
  }
  // Shrinks the buffer to the bytes actually received.
  answer.resize(used);
  outcome.body = std::move(answer);
  co_return outcome;
}

asio::awaitable<HttpPostOutcome> post_plain(const HttpTarget& target, const HttpHeaders& headers,
                                            std::string_view body,
                                            const HttpClientSettings& settings) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await connect(stream, target, settings.wait_limit);
  co_return co_await exchange(stream, target, headers, body, settings);
}

ssl::context make_client_context(const HttpClientSettings& settings) {
  ssl::context context(ssl::context::tls_client);
  // TLS versions below 1.2 are refused.
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_default_verify_paths();
  // The extra CA adds to the default trust store; an unreadable file throws system_error, which
  // post_http reports as not sent.
  if (!settings.extra_ca_file.empty()) context.load_verify_file(settings.extra_ca_file);
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

// Binds the certificate check to the target: its host name (sent as SNI too) or its address.
void expect_peer(SSL* ssl, const HttpTarget& target) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (target.host_is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
  } else {
    // Wildcards must cover a whole label: "*.example" may match, "a*.example" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Sends the name as SNI and makes the handshake fail unless the certificate matches it.
    ok = SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
         SSL_set1_host(ssl, target.host.c_str()) == 1;
  }
  if (!ok) throw NotSent{"cannot verify the server name " + target.host};
}

asio::awaitable<HttpPostOutcome> post_tls(const HttpTarget& target, const HttpHeaders& headers,
                                          std::string_view body,
                                          const HttpClientSettings& settings) {
  ssl::context context = make_client_context(settings);
  // The context is declared first, so it outlives the stream that refers to it.
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
  // Runs before connecting, so an unusable name fails without any network traffic.
  expect_peer(stream.native_handle(), target);
  co_await connect(beast::get_lowest_layer(stream), target, settings.wait_limit);

  beast::get_lowest_layer(stream).expires_after(settings.wait_limit);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_ec) throw NotSent{describe_handshake_failure(handshake_ec, stream.native_handle())};
  // No TLS close: the connection carries one exchange and is simply dropped afterwards.
  co_return co_await exchange(stream, target, headers, body, settings);
}

}  // namespace

HttpPostOutcome post_http(const HttpTarget& target, const HttpHeaders& headers,
                          std::string_view body, const HttpClientSettings& settings) {
  asio::io_context context;
  HttpPostOutcome outcome;
  std::exception_ptr failure;
  // co_spawn's completion stores either the exception or the outcome; run() below returns only
  // after it has been called.
  auto done = [&](std::exception_ptr error, HttpPostOutcome result) {
    failure = error;
    outcome = std::move(result);
  };
  if (target.use_tls) {
    asio::co_spawn(context, post_tls(target, headers, body, settings), done);
  } else {
    asio::co_spawn(context, post_plain(target, headers, body, settings), done);
  }
  // Blocks the calling thread until the coroutine finishes; each call uses its own fresh
  // io_context.
  context.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const NotSent& not_sent) {
      HttpPostOutcome refused;
      refused.failure = not_sent.reason;
      return refused;
    } catch (const boost::system::system_error& error) {
      // Setting up the TLS context (for instance an unreadable CA file) fails before sending.
      HttpPostOutcome refused;
      // Other exceptions, such as the typed errors from throw_after_send, are not caught and reach
      // the caller.
      refused.failure = error.code().message();
      return refused;
    }
  }
  return outcome;
}

}  // namespace tessovar::agent

#pragma once

// The agent's HTTP client for its two enrollment exchanges: one POST per call, a fresh
// connection each time, a limit on every network wait and a cap on the answer read.
// No redirect is followed and no proxy is used. Beast and Asio stay inside https_post.cc.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessovar::agent {

// Where a POST goes. Built from a parsed URL by the caller.
struct HttpTarget {
  bool use_tls = true;
  std::string host;         // name or address to resolve; an IPv6 address without brackets
  bool host_is_ip = false;  // an address literal: verified as an IP, and no SNI is sent
  std::string port;         // numeric port, or "https" / "http" when the URL names none
  std::string host_header;  // the URL's host and port as written
  std::string path;
};

struct HttpClientSettings {
  // Limit on each network wait: name resolution, connecting, the TLS handshake, sending,
  // the answer's header and each read of its body.
  std::chrono::milliseconds wait_limit{std::chrono::seconds(20)};
  // Bytes of a 2xx answer body read at most; anything beyond is left unread.
  std::size_t max_answer_bytes = 65536;
  // PEM file of certificates trusted in addition to the default trust store. Empty in
  // production; tests put their own CA here.
  std::string extra_ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a POST came to, short of a failure after the request went out.
struct HttpPostOutcome {
  // False when the connection failed or the request could not be sent; `failure` then holds
  // the client's description of the cause and nothing else is set.
  bool sent = false;
  std::string failure;
  int status = 0;
  // For a status 200-299: the first max_answer_bytes bytes of the body at most. For any other
  // status the body is not read and this stays empty.
  std::string body;
};

// POSTs `body` with `headers` (plus Host, Content-Length, User-Agent and Connection: close).
// For TLS targets the server's certificate chain and host name (or IP address) are verified.
// Failures after the request was sent are thrown: core::TimedOut when an answer does not
// come in time, core::ConnectionReset when the connection breaks, core::ProtocolError for a
// malformed answer, core::OsError otherwise. Blocks the calling thread.
HttpPostOutcome post_http(const HttpTarget& target, const HttpHeaders& headers,
                          std::string_view body, const HttpClientSettings& settings);

}  // namespace tessovar::agent

#include "tessovar/agent/loopback.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace tessovar::agent {

namespace urls = boost::urls;

namespace {

// 127.0.0.0/8: the first octet decides.
constexpr unsigned char LOOPBACK_V4_OCTET = 127;

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (urls::grammar::ci_is_equal(host, std::string_view("localhost"))) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!v6) return false;
    if (v6->is_loopback()) return true;
    // ::ffff:a.b.c.d keeps the IPv4 address in its last four bytes.
    return v6->is_v4_mapped() && v6->to_bytes()[12] == LOOPBACK_V4_OCTET;
  }
  // The URL grammar's dec-octet refuses leading zeros and shorthand forms.
  auto v4 = urls::parse_ipv4_address(host);
  return v4 && v4->to_bytes()[0] == LOOPBACK_V4_OCTET;
}

}  // namespace tessovar::agent

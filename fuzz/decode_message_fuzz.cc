// Feeds arbitrary bytes to decode_message. Whatever decodes must encode; the encoded text must
// decode to the message that encoding wrote (validation rebuilds it, so derived privilege
// modes come back sorted) and encode to the same text again. Only the system's own error
// kinds may be raised; anything else (or a sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessovar/core/errors.h"
#include "tessovar/core/protocol.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "decode_message_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessovar::core::Json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Json message;
  try {
    message = tessovar::core::decode_message(input);
  } catch (const tessovar::core::Error&) {
    return 0;
  }

  std::string encoded;
  try {
    encoded = tessovar::core::encode_message(message);
  } catch (const tessovar::core::Error& e) {
    fail("a decoded message does not encode", e.what());
  }
  Json again;
  try {
    again = tessovar::core::decode_message(encoded);
  } catch (const tessovar::core::Error& e) {
    fail("an encoded message does not decode", std::string(e.what()) + " in " + encoded);
  }
  if (again != tessovar::core::validate_message(message)) {
    fail("the message changed in a round trip", encoded);
  }
  if (tessovar::core::encode_message(again) != encoded) {
    fail("the encoding is not stable", encoded);
  }
  return 0;
}

#include "tessovar/core/device_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

// Bytes that are wiped when they go out of scope; holds key material.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size = 0) : bytes_(size) {}
  explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~WipedBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t size) { bytes_.resize(size); }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void crypto_failure() { throw RuntimeError("Ed25519 operation failed"); }

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Decodes the private key text into its 32 raw bytes, or throws.
void decode_private_key(std::string_view private_key, WipedBytes& raw) {
  WipedBytes decoded(base64url_decode(private_key));
  if (decoded.size() != ED25519_KEY_BYTES) {
    throw InvalidArgument("invalid Ed25519 private key length");
  }
  raw.resize(ED25519_KEY_BYTES);
  std::copy(decoded.data(), decoded.data() + decoded.size(), raw.data());
}

Pkey private_pkey(const WipedBytes& raw) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) crypto_failure();
  return key;
}

std::string raw_public_key_text(EVP_PKEY* key) {
  std::array<std::uint8_t, ED25519_KEY_BYTES> raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    crypto_failure();
  }
  return base64url_encode(raw);
}

// The version 3 payload: label, LF, trimmed node identifier, LF, trimmed nonce.
std::string challenge_payload(std::string_view node_id, std::string_view nonce) {
  std::string node = trim(node_id);
  std::string trimmed_nonce = trim(nonce);
  if (node.empty() || trimmed_nonce.empty()) {
    throw InvalidArgument("node_id and nonce are required");
  }
  std::string payload(AUTH_CONTEXT_V3);
  payload += '\n';
  payload += node;
  payload += '\n';
  payload += trimmed_nonce;
  return payload;
}

std::string sign_raw(const WipedBytes& raw, std::string_view message) {
  Pkey key = private_pkey(raw);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    crypto_failure();
  }
  std::array<std::uint8_t, ED25519_SIGNATURE_BYTES> signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    crypto_failure();
  }
  return base64url_encode(signature);
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  WipedBytes encoded(4 * ((bytes.size() + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(encoded.data()[i]);
    if (c == '=') break;
    text += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return text;
}

std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64url_decode(std::string_view text) {
  const std::size_t padding = (4 - text.size() % 4) % 4;
  if (padding == 3) throw InvalidArgument("invalid base64url text");
  // Padding already present counts towards the two "=" that a final group may carry.
  std::size_t data_length = text.size();
  while (data_length > 0 && text[data_length - 1] == '=') --data_length;
  const std::size_t total_padding = text.size() - data_length + padding;
  if (total_padding > 2) throw InvalidArgument("invalid base64url text");
  WipedBytes standard(text.size() + padding);
  for (std::size_t i = 0; i < data_length; ++i) {
    const char c = text[i];
    if (!is_base64url_char(c)) throw InvalidArgument("invalid base64url text");
    standard.data()[i] = static_cast<std::uint8_t>(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  for (std::size_t i = data_length; i < standard.size(); ++i) standard.data()[i] = '=';
  if (standard.size() == 0) return {};
  WipedBytes decoded(standard.size() / 4 * 3);
  const int length =
      EVP_DecodeBlock(decoded.data(), standard.data(), static_cast<int>(standard.size()));
  if (length < 0 || static_cast<std::size_t>(length) < total_padding) {
    throw InvalidArgument("invalid base64url text");
  }
  return std::vector<std::uint8_t>(
      decoded.data(), decoded.data() + static_cast<std::size_t>(length) - total_padding);
}

DeviceKeyPair generate_device_keypair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) crypto_failure();
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) crypto_failure();
  Pkey key(generated);
  WipedBytes raw(ED25519_KEY_BYTES);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &length) != 1 ||
      length != ED25519_KEY_BYTES) {
    crypto_failure();
  }
  return DeviceKeyPair{base64url_encode(raw.span()), raw_public_key_text(key.get())};
}

std::string public_key_from_private(std::string_view private_key) {
  WipedBytes raw;
  decode_private_key(private_key, raw);
  Pkey key = private_pkey(raw);
  return raw_public_key_text(key.get());
}

std::string sign_device_challenge(std::string_view private_key, std::string_view node_id,
                                  std::string_view nonce) {
  WipedBytes raw;
  decode_private_key(private_key, raw);
  return sign_raw(raw, challenge_payload(node_id, nonce));
}

bool verify_device_challenge(std::string_view public_key, std::string_view node_id,
                             std::string_view nonce, std::string_view signature) noexcept {
  try {
    return verify_ed25519(public_key, challenge_payload(node_id, nonce), signature);
  } catch (...) {
    return false;
  }
}

std::string sign_ed25519(std::string_view private_key, std::string_view message) {
  WipedBytes raw;
  decode_private_key(private_key, raw);
  return sign_raw(raw, message);
}

bool verify_ed25519(std::string_view public_key, std::string_view message,
                    std::string_view signature) noexcept {
  try {
    const std::vector<std::uint8_t> key_bytes = base64url_decode(public_key);
    const std::vector<std::uint8_t> signature_bytes = base64url_decode(signature);
    if (key_bytes.size() != ED25519_KEY_BYTES ||
        signature_bytes.size() != ED25519_SIGNATURE_BYTES) {
      return false;
    }
    Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
      return false;
    }
    return EVP_DigestVerify(ctx.get(), signature_bytes.data(), signature_bytes.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
  } catch (...) {
    return false;
  }
}

std::string validate_public_key(std::string_view public_key) {
  std::string trimmed = trim(public_key);
  std::vector<std::uint8_t> decoded;
  try {
    decoded = base64url_decode(trimmed);
  } catch (const InvalidArgument&) {
    throw InvalidArgument("invalid Ed25519 public key encoding");
  }
  if (decoded.size() != ED25519_KEY_BYTES || base64url_encode(decoded) != trimmed) {
    throw InvalidArgument("invalid Ed25519 public key");
  }
  return trimmed;
}

std::string device_auth_proof(std::string_view node_id, std::string_view token,
                              std::string_view nonce) {
  WipedBytes key(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key.data());
  return device_auth_proof_with_key(key.span(), node_id, nonce);
}

std::string device_auth_proof_with_key(std::span<const std::uint8_t> key, std::string_view node_id,
                                       std::string_view nonce) {
  std::string message;
  message.reserve(node_id.size() + 1 + nonce.size());
  message.append(node_id).append(1, '\n').append(nonce);
  return hmac_sha256_hex(key, message);
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
           &length) == nullptr) {
    throw RuntimeError("HMAC-SHA256 failed");
  }
  return hex_encode(std::span<const std::uint8_t>(mac.data(), length));
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_encode(digest);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0f];
  }
  return text;
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessovar::core

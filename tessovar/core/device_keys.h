#pragma once

// Device credential material and the two challenge proofs a device can present:
// version 2, an HMAC-SHA256 proof keyed by the SHA-256 of the device secret, and version 3,
// an Ed25519 signature made with the device private key. Keys and signatures travel as
// unpadded base64url of their raw forms (keys 43 characters, signatures 86).
//
// Pure functions without shared state; safe from any thread. Private key bytes are wiped
// from every buffer of these functions before they return.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessovar::core {

// Context label bound into every version 3 signature.
inline constexpr std::string_view AUTH_CONTEXT_V3 = "xvzoghzk-pqdvf-tzqn-x7";

// Length in bytes of raw Ed25519 keys and signatures.
inline constexpr std::size_t ED25519_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Base64 with the URL-safe alphabet (RFC 4648 section 5), trailing "=" removed.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Pads the text with "=" to a multiple of four characters and decodes it. Text with its
// correct padding decodes like the unpadded form. Throws InvalidArgument for a length of one
// more than a multiple of four, non-ASCII text, characters outside the URL-safe alphabet and
// misplaced padding.
std::vector<std::uint8_t> base64url_decode(std::string_view text);

struct DeviceKeyPair {
  std::string private_key;  // base64url of the 32-byte Ed25519 seed
  std::string public_key;   // base64url of the 32-byte Ed25519 public key
};

// A fresh random Ed25519 key pair.
DeviceKeyPair generate_device_keypair();

// The public key text of a private key text. Throws InvalidArgument when the text does not
// decode, or "invalid Ed25519 private key length" when it does not decode to 32 bytes.
std::string public_key_from_private(std::string_view private_key);

// The version 3 signature over AUTH_CONTEXT_V3 "\n" node_id "\n" nonce, the node identifier
// and nonce trimmed of Unicode white space. Checks the key first (as public_key_from_private),
// then fails with "node_id and nonce are required" when either is blank. Deterministic.
std::string sign_device_challenge(std::string_view private_key, std::string_view node_id,
                                  std::string_view nonce);

// True only when the signature verifies for the public key over the version 3 payload.
// Never throws for bad input: undecodable text, wrong lengths and blank values answer false.
bool verify_device_challenge(std::string_view public_key, std::string_view node_id,
                             std::string_view nonce, std::string_view signature) noexcept;

// The trimmed public key text when it is the canonical encoding of 32 bytes. Throws
// InvalidArgument "invalid Ed25519 public key encoding" when it does not decode, and
// "invalid Ed25519 public key" for any other length or a non-canonical form.
std::string validate_public_key(std::string_view public_key);

// The version 2 proof: HMAC-SHA256 keyed with the raw SHA-256 of the device secret (`token`,
// taken as is) over node_id "\n" nonce (not trimmed), as 64 lower-case hexadecimal digits.
std::string device_auth_proof(std::string_view node_id, std::string_view token,
                              std::string_view nonce);

// The version 2 proof from the HMAC key itself (the raw SHA-256 of the secret, as the
// registry holds it).
std::string device_auth_proof_with_key(std::span<const std::uint8_t> key, std::string_view node_id,
                                       std::string_view nonce);

// Building blocks of the proofs above, over arbitrary messages.

// Ed25519 signature text of the message, made with a private key text (checked as
// public_key_from_private does).
std::string sign_ed25519(std::string_view private_key, std::string_view message);

// True only when the signature text verifies for the public key text over the message.
bool verify_ed25519(std::string_view public_key, std::string_view message,
                    std::string_view signature) noexcept;

// HMAC-SHA256 of the message, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Equality of two byte strings in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace tessovar::core

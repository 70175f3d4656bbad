/*
 * Tests the device-key helpers: unpadded base64url, Ed25519 key derivation, signing and
 * verification against published vectors, and the device challenge signature over label, node and
 * nonce. It also covers public-key validation, HMAC-SHA256 and SHA-256 digests, the device auth
 * proof and constant-time comparison. Keys and signatures travel as base64url text: 32-byte keys
 * encode to 43 characters and 64-byte signatures to 86. Functions that produce keys or signatures
 * throw InvalidArgument on bad input, while verification returns false instead of throwing.
 */
#include "tessovar/core/device_keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

// Converts hex pairs to bytes; an odd trailing digit is ignored, and std::stoi throws on a pair
// with no hex digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Turns a hex test vector into the base64url text form the key functions take.
std::string b64(std::string_view hex) { return base64url_encode(from_hex(hex)); }

// The message of InvalidArgument thrown by `call`, or "" when nothing (or another kind) is
// thrown.
template <typename F>
std::string invalid_argument_message(F call) {
  // Exceptions other than InvalidArgument are not caught here and leave the helper.
  try {
    call();
  } catch (const InvalidArgument& e) {
    return e.what();
  }
  return "";
}

// Accepts only letters, digits, '-' and '_', so any '=' padding fails; an empty string passes.
bool all_base64url(std::string_view text) {
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

TEST(Base64Url, RoundTripsWithoutPaddingAndAcceptsCorrectPadding) {
  // Lengths 0 to 6 cover all three remainders modulo 3, and no encoding may contain '='.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = base64url_encode(text);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(bytes_text(base64url_decode(encoded)), text);
  }
  // The expected text uses both url-safe characters that replace '+' and '/'.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xfe", 3)), "-__-");
  // The decoder accepts full padding and, as "Zg=" shows, padding shorter than full for a
  // two-character tail.
  EXPECT_EQ(bytes_text(base64url_decode("Zm8=")), "fo");
  EXPECT_EQ(bytes_text(base64url_decode("Zg==")), "f");
  EXPECT_EQ(bytes_text(base64url_decode("Zg=")), "f");
}

TEST(Base64Url, RefusesUndecodableText) {
  // Rejected: a single character or a 5-character length (too few bits for a byte), the standard
  // '+' and '/', a space, padding before data, excess padding, padding alone and non-ASCII bytes.
  for (std::string_view text :
       {"Z", "Zm9vY", "Zm+v", "Zm/v", "Zm 9", "Z=g=", "Zg===", "====", "Zm9\xc3\xa9", "="}) {
    EXPECT_THROW(base64url_decode(text), InvalidArgument) << text;
  }
}

struct Ed25519Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  // For each vector: derive the public key, reproduce the deterministic signature, verify it, then
  // fail verification once a byte is appended to the message.
  for (const auto& v : RFC8032) {
    SCOPED_TRACE(v.public_key);
    const std::string private_text = b64(v.secret);
    const std::string public_text = b64(v.public_key);
    const std::string message = bytes_text(from_hex(v.message));
    EXPECT_EQ(public_key_from_private(private_text), public_text);
    EXPECT_EQ(sign_ed25519(private_text, message), b64(v.signature));
    EXPECT_TRUE(verify_ed25519(public_text, message, b64(v.signature)));
    EXPECT_FALSE(verify_ed25519(public_text, message + "x", b64(v.signature)));
  }
}

TEST(DeviceKeys, GeneratedPairIsCanonicalAndConsistent) {
  const DeviceKeyPair pair = generate_device_keypair();
  // 32 bytes unpadded take ceil(32 * 8 / 6) = 43 characters.
  EXPECT_EQ(pair.private_key.size(), 43u);
  EXPECT_EQ(pair.public_key.size(), 43u);
  EXPECT_TRUE(all_base64url(pair.private_key));
  EXPECT_TRUE(all_base64url(pair.public_key));
  EXPECT_EQ(public_key_from_private(pair.private_key), pair.public_key);
  EXPECT_EQ(validate_public_key(pair.public_key), pair.public_key);
  // A second generation gives a different private key, so keys are not fixed.
  EXPECT_NE(generate_device_keypair().private_key, pair.private_key);
}

TEST(DeviceKeys, SignatureBindsLabelNodeAndNonce) {
  const DeviceKeyPair pair = generate_device_keypair();
  const std::string signature = sign_device_challenge(pair.private_key, "node_a", "nonce-1");
  // A 64-byte signature takes ceil(64 * 8 / 6) = 86 characters.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_TRUE(all_base64url(signature));
  // The signed payload is exactly: label LF node LF nonce.
  EXPECT_EQ(signature,
            sign_ed25519(pair.private_key, std::string(AUTH_CONTEXT_V3) + "\nnode_a\nnonce-1"));
  EXPECT_EQ(sign_device_challenge(pair.private_key, "node_a", "nonce-1"), signature);
  // Node and nonce are trimmed before signing, including the ideographic space and a leading
  // newline, so the signature is unchanged.
  EXPECT_EQ(sign_device_challenge(pair.private_key, " \tnode_a\u3000", "\nnonce-1 "), signature);

  EXPECT_TRUE(verify_device_challenge(pair.public_key, "node_a", "nonce-1", signature));
  EXPECT_TRUE(verify_device_challenge(pair.public_key, " node_a ", " nonce-1\n", signature));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_b", "nonce-1", signature));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "nonce-2", signature));
  EXPECT_FALSE(verify_device_challenge(generate_device_keypair().public_key, "node_a", "nonce-1",
                                       signature));
  // Alters the first, a middle and a late character, each swapped between 'A' and 'B' so it always
  // changes.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, std::size_t{84}}) {
    std::string altered = signature;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "nonce-1", altered)) << i;
  }
}

TEST(DeviceKeys, BadInputOrderAndMessages) {
  const DeviceKeyPair pair = generate_device_keypair();
  // 31 and 33 bytes each sit one byte away from the 32-byte key length.
  const std::string key31 = base64url_encode(std::string(31, 'k'));
  const std::string key33 = base64url_encode(std::string(33, 'k'));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // "bad key before empty nonce" shows that the key length is checked before node and nonce. Blank
  // values, including a lone em space, count as missing.
  const std::vector<Case> cases = {
      {"31-byte key", [&] { public_key_from_private(key31); },
       "invalid Ed25519 private key length"},
      {"33-byte key", [&] { public_key_from_private(key33); },
       "invalid Ed25519 private key length"},
      {"sign 31-byte key", [&] { sign_device_challenge(key31, "n", "x"); },
       "invalid Ed25519 private key length"},
      {"bad key before empty nonce", [&] { sign_device_challenge(key33, "n", ""); },
       "invalid Ed25519 private key length"},
      {"empty nonce", [&] { sign_device_challenge(pair.private_key, "n", ""); },
       "node_id and nonce are required"},
      {"blank nonce", [&] { sign_device_challenge(pair.private_key, "n", " \t"); },
       "node_id and nonce are required"},
      {"blank node", [&] { sign_device_challenge(pair.private_key, "\u2003", "x"); },
       "node_id and nonce are required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_argument_message(c.call), c.message) << c.name;
  }
  // Text that does not decode at all ("A") is also refused with InvalidArgument; its message is
  // not checked.
  EXPECT_THROW(public_key_from_private("A"), InvalidArgument);
}

TEST(DeviceKeys, VerifyAnswersFalseForMalformedInput) {
  const DeviceKeyPair pair = generate_device_keypair();
  const std::string signature = sign_device_challenge(pair.private_key, "node_a", "nonce-1");
  const std::string sig63 = base64url_encode(std::string(63, 's'));
  const std::string key33 = base64url_encode(std::string(33, 'k'));
  // 33 bytes encode to 44 characters, so this key fails on length, not on alphabet.
  ASSERT_EQ(key33.size(), 44u);
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "nonce-1", sig63));
  EXPECT_FALSE(verify_device_challenge(key33, "node_a", "nonce-1", signature));
  EXPECT_FALSE(verify_device_challenge("!!!", "node_a", "nonce-1", signature));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "nonce-1", "A"));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "", signature));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "node_a", "   ", signature));
  EXPECT_FALSE(verify_device_challenge(pair.public_key, "", "nonce-1", signature));
}

TEST(DeviceKeys, ValidatePublicKeyCanonicalForm) {
  const std::string key = generate_device_keypair().public_key;
  // Surrounding whitespace is trimmed, and the canonical key comes back.
  EXPECT_EQ(validate_public_key(" \t" + key + "\n"), key);
  // Same 32 bytes with a different last character (non-zero unused bits) is not canonical.
  std::string non_canonical = key;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t last = alphabet.find(key.back());
  // The 43rd character carries 4 key bits and 2 unused bits (43 * 6 = 258 = 256 + 2). The upper
  // four bits of its alphabet index are kept and the low two set to (last + 1) & 3, which differs
  // from the original; for 'A', index 0 becomes 1, giving 'B'.
  non_canonical.back() = alphabet[(last & ~std::size_t{3}) | ((last + 1) & 3)];
  ASSERT_EQ(base64url_decode(non_canonical), base64url_decode(key));

  struct Case {
    std::string input;
    const char* message;
  };
  // Text that fails to decode (41 characters, '*') gets the "encoding" message. Empty, padded,
  // non-canonical and wrong-length input get the plain one.
  const std::vector<Case> cases = {
      {key + "=", "invalid Ed25519 public key"},
      {"", "invalid Ed25519 public key"},
      {"   ", "invalid Ed25519 public key"},
      {non_canonical, "invalid Ed25519 public key"},
      {base64url_encode(std::string(33, 'k')), "invalid Ed25519 public key"},
      {std::string(41, 'A'), "invalid Ed25519 public key encoding"},
      {key.substr(0, 42) + "*", "invalid Ed25519 public key encoding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_argument_message([&] { validate_public_key(c.input); }), c.message)
        << c.input;
  }
}

struct HmacVector {
  std::vector<std::uint8_t> key;
  std::string data;
  const char* mac;
};

// RFC 4231, test cases 1 to 4, 6 and 7 (case 5 is a truncated output).
TEST(Hmac, Rfc4231Vectors) {
  std::vector<std::uint8_t> key4;
  // Key bytes 0x01 through 0x19 give a 25-byte key.
  for (std::uint8_t b = 0x01; b <= 0x19; ++b) key4.push_back(b);
  // The 131-byte keys exceed SHA-256's 64-byte block, so they exercise the HMAC step that hashes
  // the key first.
  const std::vector<HmacVector> vectors = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(hmac_sha256_hex(v.key, v.data), v.mac) << v.data;
  }
}

TEST(Sha256, KnownDigests) {
  // Digests come back as 64 lowercase hex characters; the empty input still has a digest.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeviceAuthProof, KeyedBySha256OfTheUntrimmedSecret) {
  // The proof is 64 lowercase hex characters: HMAC-SHA256 over "node LF nonce", keyed with the raw
  // 32-byte SHA-256 of the secret.
  const std::string proof = device_auth_proof("node_a", "dev_secret", "nonce-1");
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::vector<std::uint8_t> key = from_hex(sha256_hex("dev_secret"));
  EXPECT_EQ(proof, hmac_sha256_hex(key, "node_a\nnonce-1"));
  // The _with_key variant takes that precomputed key and must give the same proof.
  EXPECT_EQ(proof, device_auth_proof_with_key(key, "node_a", "nonce-1"));
  // A trailing space in the secret changes the proof, so the secret is hashed exactly as given.
  EXPECT_NE(device_auth_proof("node_a", "dev_secret ", "nonce-1"), proof);
  // Nothing is trimmed here.
  EXPECT_NE(device_auth_proof(" node_a", "dev_secret", "nonce-1"), proof);
}

TEST(ConstantTimeEquals, ComparesWholeValues) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // A length difference alone makes the values unequal, while two empty strings compare equal.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
}  // namespace tessovar::core

#pragma once
// Minisign signatures on libsodium: the two-line public-key file, the four-line signature file, and the check
// of a whole package against both. Every failure is a value; nothing here throws.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/result.h"

namespace tracker {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed =
      false;  // "ED": the signature is over the BLAKE2b-512 hash of the data; "Ed": over the data
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 (with padding), strictly: no white space, nothing after the padding.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The text of a public-key file: "untrusted comment: ..." and the Base64 key line ("Ed", key id, key).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature line, "trusted comment: ...", global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks the key id, the signature over the data and the global signature over signature || trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data);

// The form the update settings and the manifest use: both files Base64-encoded whole.
Result<void> verify_package_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                      std::string_view data);

}  // namespace tracker

/*
 * Parses and checks minisign-format public keys and signatures with libsodium.
 * verify_package_signature decodes base64 copies of the whole key and signature files into their
 * text. It then parses those lines into fixed-size arrays and hands them to verify_minisign. That
 * function checks the Ed25519 signature over the data (or over its BLAKE2b hash when prehashed),
 * then the global signature over the signature bytes plus the trusted comment. Every libsodium
 * call goes through sodium_ready, which runs sodium_init once.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tracker {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // The static is initialised once, so a failed sodium_init is remembered and never retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits into lines on "\n", dropping one "\r" before each; a final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Example: "a\r\nb\n" gives "a" and "b"; "a\n\n" gives "a" and an empty line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  // Copies exactly N bytes, so `from` must hold at least N. Each caller slices it to size after a
  // length check.
  std::memcpy(out.data(), from.data(), N);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return make_error("the signature library could not be initialised");
  // Upper bound on the decoded size. Example: 8 characters give 6 + 3 = 9 bytes of room, and
  // resize trims to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return make_error("invalid base64 encoding");
  }
  out.resize(len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts a terminating NUL that the string must not keep.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  // A blank trailing line, as in "...\n\n", counts as a third line and is refused.
  if (lines.size() != 2) return make_error("invalid public key: expected a comment line and a key line");
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return make_error("invalid public key: the first line is not an untrusted comment");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return make_error("invalid public key: " + raw.error_text());
  // Two algorithm bytes, an 8-byte key id and a 32-byte key: 42 bytes.
  if (raw->size() != 2 + 8 + 32) return make_error("invalid public key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return make_error("invalid public key: unsupported signature algorithm");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4) return make_error("invalid signature: expected four lines");
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return make_error("invalid signature: the first line is not an untrusted comment");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return make_error("invalid signature: " + raw.error_text());
  // Two algorithm bytes, an 8-byte key id and a 64-byte signature: 74 bytes.
  if (raw->size() != 2 + 8 + 64) return make_error("invalid signature: wrong length");
  MinisignSignature sig;
  // "ED" marks a signature over the hash of the data; "Ed" marks one over the data itself.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return make_error("invalid signature: unsupported signature algorithm");
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return make_error("invalid signature: the third line is not a trusted comment");
  }
  // Kept without its prefix; verify_minisign appends it to the signature bytes for the global
  // check.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return make_error("invalid signature: " + global.error_text());
  if (global->size() != 64) return make_error("invalid signature: wrong length of the global signature");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data) {
  if (!sodium_ready()) return make_error("the signature library could not be initialised");
  // Compared before any cryptography, so a signature made with another key gets its own error
  // message.
  if (key.key_id != signature.key_id) {
    return make_error("the package was signed with a different key than the configured one");
  }
  int rc;
  if (signature.prehashed) {
    // The data is hashed to crypto_generichash_BYTES_MAX bytes, with no key, and the signature is
    // checked over that hash.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes_of(data), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), bytes_of(data), data.size(), key.key.data());
  }
  if (rc != 0) return make_error("signature verification failed");

  // The global message is the 64 signature bytes followed by the trusted comment, in that order.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global_message),
                                  global_message.size(), key.key.data()) != 0) {
    return make_error("the trusted comment of the signature does not verify");
  }
  return {};
}

Result<void> verify_package_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                      std::string_view data) {
  // An empty key is refused before decoding, with its own message.
  if (public_key_base64.empty()) return make_error("no public key is configured for update packages");
  auto key_file = decode_base64(public_key_base64);
  if (!key_file) return make_error("invalid public key: " + key_file.error_text());
  // The configured key is base64 of the whole key file, so its key line is decoded a second time
  // inside parse_minisign_public_key.
  auto key = parse_minisign_public_key(*key_file);
  // Passed on unchanged, since parse errors already begin with "invalid public key".
  if (!key) return key.error();
  auto sig_file = decode_base64(signature_base64);
  if (!sig_file) return make_error("invalid signature: " + sig_file.error_text());
  auto sig = parse_minisign_signature(*sig_file);
  if (!sig) return sig.error();
  return verify_minisign(*key, *sig, data);
}

}  // namespace tracker

// The protected files: the sealed block that holds the session and the device key, its
// protected write, and the per-user key file it is sealed under. The first byte picks the
// reader.
//
// A sealed block is "KDP1", a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag,
// with the four magic bytes as additional data. The target opens blocks a second time with
// OpenSSL directly under the key it wrote itself: a block opens exactly when it was sealed under
// that key, and gives back what was sealed; a key file opens blocks only when it is a file of
// exactly 32 bytes, and reading never replaces it.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/protected_file.hpp"

namespace {

namespace fs = std::filesystem;
using kadrel::Bytes;
using kadrel::fuzz::require;
using kadrel::platform::linux_desktop::MasterKeyProtection;

constexpr std::size_t kLimit = 16'384;
constexpr std::size_t kOverhead = 4 + 12 + 16;

Bytes fixed_key() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
  return key;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private folder of this process, for the key files and the protected writes.
struct Folders {
  fs::path root;
  fs::path keys;       // the fixed key
  fs::path trial;      // a key file of the input's bytes
  fs::path files;      // where protected files are written
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "kadrel-fuzz-protected-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    keys = root / "keys";
    trial = root / "trial";
    files = root / "files";
    for (const auto& folder : {keys, trial, files}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    const Bytes key = fixed_key();
    write_file(keys / "protection.key", kadrel::as_text(key));
  }
  ~Folders() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Folders& folders() {
  static Folders made;
  return made;
}

// ---- AES-256-GCM as the block's format states it ---------------------------------------------

std::optional<Bytes> open_block(const Bytes& key, std::span<const std::uint8_t> block) {
  if (block.size() < kOverhead || !std::equal(block.begin(), block.begin() + 4, "KDP1")) return std::nullopt;
  const auto nonce = block.subspan(4, 12);
  const auto tag = block.subspan(block.size() - 16);
  const auto cipher = block.subspan(16, block.size() - kOverhead);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes clear(cipher.size() + 16);
  int length = 0;
  int total = 0;
  bool opened = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>("KDP1"), 4) == 1 &&
                EVP_DecryptUpdate(ctx, clear.data(), &length, cipher.data(), static_cast<int>(cipher.size())) == 1;
  total = length;
  opened = opened &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptFinal_ex(ctx, clear.data() + total, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!opened) return std::nullopt;
  clear.resize(static_cast<std::size_t>(total + length));
  return clear;
}

Bytes seal_block(const Bytes& key, std::span<const std::uint8_t> clear, std::uint8_t salt) {
  Bytes block = {'K', 'D', 'P', '1'};
  for (int i = 0; i < 12; ++i) block.push_back(static_cast<std::uint8_t>(salt + i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes cipher(clear.size() + 16);
  int length = 0;
  int total = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), block.data() + 4);
  EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>("KDP1"), 4);
  EVP_EncryptUpdate(ctx, cipher.data(), &length, clear.data(), static_cast<int>(clear.size()));
  total = length;
  EVP_EncryptFinal_ex(ctx, cipher.data() + total, &length);
  total += length;
  std::uint8_t tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  block.insert(block.end(), cipher.begin(), cipher.begin() + total);
  block.insert(block.end(), std::begin(tag), std::end(tag));
  return block;
}

// ---- The readers ---------------------------------------------------------------------------

// Any bytes given to be opened: they open exactly when they are a block sealed under the key.
void open_any(std::span<const std::uint8_t> bytes) {
  MasterKeyProtection protection("fuzz", folders().keys);
  const auto opened = kadrel::dpapi_transform(protection, bytes, false);
  if (bytes.empty() || bytes.size() > kLimit) {
    require(!opened && opened.error() == kadrel::kBlockInvalid, "a block of no byte or over 16,384 bytes is refused");
    return;
  }
  const auto wanted = open_block(fixed_key(), bytes);
  require(opened.has_value() == (wanted.has_value() && !wanted->empty()),
          "a block opens exactly when it was sealed under this user's key");
  if (opened) require(*opened == *wanted, "a block opens to what was sealed");
  if (!opened && !wanted) require(opened.error() == kadrel::kProtectionUnavailable, "a foreign block says so");
}

// Content sealed, written as a protected file, read back; then the block damaged.
void seal_and_damage(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  const std::size_t damage_at = static_cast<std::size_t>(input[0]) * 256 + input[1];
  const auto content = input.subspan(2);
  MasterKeyProtection protection("fuzz", folders().keys);
  const auto sealed = kadrel::dpapi_transform(protection, content, true);
  if (content.empty() || content.size() > kLimit) {
    require(!sealed && sealed.error() == kadrel::kBlockInvalid, "content of no byte or over 16,384 bytes is refused");
    return;
  }
  if (content.size() + kOverhead > kLimit) {
    require(!sealed && sealed.error() == kadrel::kProtectedBlockInvalid, "a sealed block over 16,384 bytes is refused");
    return;
  }
  require(sealed.has_value(), "content within the limits is sealed");
  require(sealed->size() == content.size() + kOverhead && std::equal(sealed->begin(), sealed->begin() + 4, "KDP1"),
          "a sealed block is the magic, the nonce, the ciphertext and the tag");
  const auto independent = open_block(fixed_key(), *sealed);
  require(independent && std::equal(independent->begin(), independent->end(), content.begin(), content.end()),
          "the block is AES-256-GCM of the content under the key");

  Bytes damaged = *sealed;
  damaged[damage_at % damaged.size()] ^= static_cast<std::uint8_t>(1u << (damage_at % 8));
  require(!kadrel::dpapi_transform(protection, damaged, false), "a block with one bit changed does not open");
  damaged = *sealed;
  damaged.resize(damage_at % damaged.size());
  require(!kadrel::dpapi_transform(protection, damaged, false), "a block cut short does not open");

  // The protected write keeps exactly the content, and nothing beside the file. It flushes to
  // the disk, so only one input in four takes it.
  if (damage_at % 4 != 0) return;
  const fs::path target = folders().files / "kadrel-session.dpapi";
  const auto written = kadrel::write_protected_file(protection, target, content, kadrel::kSessionMessages);
  require(written.has_value(), "a protected write succeeds in a private folder");
  const std::string stored = read_file(target);
  const auto back = kadrel::dpapi_transform(protection, kadrel::as_bytes(stored), false);
  require(back && std::equal(back->begin(), back->end(), content.begin(), content.end()),
          "a protected file reads back to its content");
  struct stat facts {};
  require(::stat(target.c_str(), &facts) == 0 && (facts.st_mode & 077) == 0, "a protected file is owner-only");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folders().files)) ++entries;
  require(entries == 1, "a protected write leaves no temporary beside the file");
}

// A key file of the input's bytes: blocks open under it only when it is exactly 32 bytes, and
// reading never creates or replaces the key.
void key_file(std::span<const std::uint8_t> input) {
  const fs::path path = folders().trial / "protection.key";
  const std::string text(kadrel::as_text(input));
  write_file(path, text);
  const Bytes key(input.begin(), input.end());
  const Bytes usable_key = key.size() == 32 ? key : fixed_key();
  const std::uint8_t clear[] = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  const Bytes block = seal_block(usable_key, clear, input.empty() ? 0 : input[0]);

  MasterKeyProtection protection("fuzz", folders().trial);
  const auto opened = kadrel::dpapi_transform(protection, block, false);
  require(opened.has_value() == (key.size() == 32), "a key file is used exactly when it holds 32 bytes");
  if (opened) require(std::equal(opened->begin(), opened->end(), std::begin(clear), std::end(clear)), "the key opens its block");
  require(read_file(path) == text, "reading never replaces the key file");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folders().trial)) ++entries;
  require(entries == 1, "reading leaves nothing beside the key file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: open_any(rest); break;
    case 1: seal_and_damage(rest); break;
    default: key_file(rest); break;
  }
  return 0;
}

#pragma once
// The fake release channel of the fake back end, and the signing tools its releases are made
// with at test time.
//
//   FakeBackend server;
//   FakeUpdateChannel channel(server);                 // routes for latest.json and installers
//   server.start();
//   auto keys = MinisignToolKey::generate(dir);        // Debian's minisign, key pair in `dir`
//   channel.publish(release_manifest("0.4.0", channel.installer_url("setup.exe"), sig, identifier));
//   channel.serve_installer("setup.exe", Reply::text(200, bytes));
//
// Every request reaches the server's recorder; `manifest_requests()` and
// `installer_requests(name)` count them. The replies can be changed between two checks.
// The registered route set (for the fake-backend program) answers 204 on the manifest: nothing
// is offered.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend/fake_backend.hpp"

namespace kadrel::testing {

inline constexpr std::string_view kUpdateChannelPath = "/downloads/tuvik-kadrel/recette/";

// ---- Debian's minisign ---------------------------------------------------------------------
// Runs a program (no shell) with standard input from /dev/null, bounded in time; its exit code,
// or nothing when it could not run or had to be killed.
std::optional<int> run_program(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(20'000));

struct MinisignToolKey {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;

  // `minisign -G -W` into `dir`; nothing when the tool is missing or fails.
  static std::optional<MinisignToolKey> generate(const std::filesystem::path& dir);
  // The configured form: standard base64 of the public key file's text.
  std::string public_key_base64() const;
  // `minisign -S` (legacy form with `-l`) of `file`; the signature file's text.
  std::optional<std::string> sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                  bool legacy = false) const;
  // `minisign -V` of `file` against the signature file's text.
  bool verify(const std::filesystem::path& file, const std::string& signature_text) const;
};

// ---- A signer of our own, for what the tool will not make ------------------------------------
struct SignOptions {
  std::string algorithm = "ED";           // "ED" prehashed, "Ed" legacy, anything else as given
  std::optional<std::array<std::uint8_t, 8>> key_id;  // another key id in the signature line
  std::string trusted_comment = "timestamp:1700000000";
  std::string untrusted_comment = "untrusted comment: signature from a test key";
  bool corrupt_signature = false;         // flip a bit of the file signature
  bool corrupt_global = false;            // flip a bit of the global signature
  std::optional<std::string> signed_trusted_comment;  // the global signature covers this instead
};

class TestMinisignSigner {
 public:
  TestMinisignSigner();  // a fresh Ed25519 key and key id
  ~TestMinisignSigner();
  TestMinisignSigner(const TestMinisignSigner&) = delete;
  TestMinisignSigner& operator=(const TestMinisignSigner&) = delete;

  std::array<std::uint8_t, 8> key_id() const { return key_id_; }
  std::string public_key_file_text() const;
  std::string public_key_base64() const;
  std::string sign(std::string_view data, const SignOptions& options = {}) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 8> key_id_{};
};

std::string base64_of(std::string_view bytes);

// ---- The channel ----------------------------------------------------------------------------
// A manifest with one platform entry (none when `platform_key` is empty).
nlohmann::ordered_json release_manifest(const std::string& version, const std::string& url,
                                        const std::string& signature_base64, const std::string& identifier,
                                        const std::string& environment = "recette",
                                        const std::string& platform_key = "windows-x86_64-nsis");

// A 200 reply whose body goes out with chunked transfer coding, in `piece`-byte chunks: the
// length is never announced.
Reply chunked_reply(std::string_view body, std::size_t piece = 16'384,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));

class FakeUpdateChannel {
 public:
  explicit FakeUpdateChannel(FakeBackend& server);

  std::string manifest_path() const;
  std::string installer_path(std::string_view file) const;
  std::string installer_url(std::string_view file) const;  // on the server's origin

  void publish(const nlohmann::ordered_json& manifest);  // 200 with the manifest
  void serve_manifest(Reply reply);                       // any reply
  void serve_installer(std::string_view file, Reply reply);

  std::size_t manifest_requests() const;
  std::size_t installer_requests(std::string_view file) const;
  std::size_t all_requests() const;

 private:
  struct Shared {
    std::mutex mutex;
    Reply manifest = Reply::empty(204);
    std::map<std::string, Reply, std::less<>> installers;
  };
  FakeBackend& server_;
  std::shared_ptr<Shared> shared_;
};

void install_update_routes(FakeBackend& server);

}  // namespace kadrel::testing

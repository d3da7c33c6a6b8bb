#include "support/fake_backend/update_routes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/text.hpp"

extern char** environ;

namespace kadrel::testing {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

std::string base64_of(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

// ---- Debian's minisign ---------------------------------------------------------------------

std::optional<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts = argv;
  std::vector<char*> args;
  for (auto& text : texts) args.push_back(text.data());
  args.push_back(nullptr);
  pid_t child = 0;
  const int started = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<MinisignToolKey> MinisignToolKey::generate(const std::filesystem::path& dir) {
  MinisignToolKey key{dir / "test-update.pub", dir / "test-update.key"};
  const auto code = run_program({"minisign", "-G", "-W", "-f", "-p", key.public_key_file.string(), "-s",
                                 key.secret_key_file.string()});
  if (!code || *code != 0) return std::nullopt;
  return key;
}

std::string MinisignToolKey::public_key_base64() const { return base64_of(read_text(public_key_file).value_or("")); }

std::optional<std::string> MinisignToolKey::sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                                 bool legacy) const {
  const std::filesystem::path signature = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", secret_key_file.string(), "-m", file.string(),
                                "-x", signature.string(), "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  const auto code = run_program(argv);
  if (!code || *code != 0) return std::nullopt;
  return read_text(signature);
}

bool MinisignToolKey::verify(const std::filesystem::path& file, const std::string& signature_text) const {
  const std::filesystem::path signature = file.string() + ".check.minisig";
  if (!write_text(signature, signature_text)) return false;
  const auto code = run_program({"minisign", "-V", "-q", "-p", public_key_file.string(), "-m", file.string(), "-x",
                                 signature.string()});
  return code && *code == 0;
}

// ---- Our own signer ------------------------------------------------------------------------

struct TestMinisignSigner::Key {
  Ed25519Key key;
};

TestMinisignSigner::TestMinisignSigner() {
  auto generated = Ed25519Key::generate();
  if (!generated) throw std::runtime_error("test key not generated");
  key_ = std::make_unique<Key>(Key{std::move(*generated)});
  if (!fill_random(key_id_)) throw std::runtime_error("test key id not generated");
}

TestMinisignSigner::~TestMinisignSigner() = default;

std::string TestMinisignSigner::public_key_file_text() const {
  const auto raw = key_->key.public_key_raw();
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(raw->data()), raw->size());
  return "untrusted comment: minisign public key of a test signer\n" + base64_of(line) + "\n";
}

std::string TestMinisignSigner::public_key_base64() const { return base64_of(public_key_file_text()); }

std::string TestMinisignSigner::sign(std::string_view data, const SignOptions& options) const {
  std::array<std::uint8_t, 64> signature{};
  if (options.algorithm == "ED") {
    const auto digest = blake2b512(as_bytes(data));
    signature = *key_->key.sign(digest);
  } else {
    signature = *key_->key.sign(as_bytes(data));
  }
  if (options.corrupt_signature) signature[7] ^= 0x10;
  const auto id = options.key_id.value_or(key_id_);
  std::string line = options.algorithm;
  line.append(reinterpret_cast<const char*>(id.data()), id.size());
  line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_message += options.signed_trusted_comment.value_or(options.trusted_comment);
  auto global = *key_->key.sign(as_bytes(global_message));
  if (options.corrupt_global) global[3] ^= 0x01;

  return options.untrusted_comment + "\n" + base64_of(line) + "\ntrusted comment: " + options.trusted_comment +
         "\n" + base64_encode(global) + "\n";
}

// ---- The channel ----------------------------------------------------------------------------

nlohmann::ordered_json release_manifest(const std::string& version, const std::string& url,
                                        const std::string& signature_base64, const std::string& identifier,
                                        const std::string& environment, const std::string& platform_key) {
  nlohmann::ordered_json manifest = {{"version", version},
                                     {"notes", "Notes de version de test"},
                                     {"pub_date", "2026-12-01T10:00:00Z"},
                                     {"environment", environment},
                                     {"identifier", identifier}};
  manifest["platforms"] = nlohmann::ordered_json::object();
  if (!platform_key.empty()) manifest["platforms"][platform_key] = {{"url", url}, {"signature", signature_base64}};
  return manifest;
}

Reply chunked_reply(std::string_view body, std::size_t piece, std::chrono::milliseconds delay) {
  std::string encoded;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    std::ostringstream size;
    size << std::hex << part.size();
    encoded += size.str() + "\r\n";
    encoded.append(part);
    encoded += "\r\n";
  }
  encoded += "0\r\n\r\n";
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Type", "application/octet-stream"}};
  reply.body = std::move(encoded);
  reply.chunk_size = piece + 16;
  reply.chunk_delay = delay;
  return reply;
}

FakeUpdateChannel::FakeUpdateChannel(FakeBackend& server) : server_(server), shared_(std::make_shared<Shared>()) {
  server_.route("GET", manifest_path(), [shared = shared_](const RecordedRequest&) {
    std::lock_guard<std::mutex> held(shared->mutex);
    return shared->manifest;
  });
}

std::string FakeUpdateChannel::manifest_path() const { return std::string(kUpdateChannelPath) + "latest.json"; }

std::string FakeUpdateChannel::installer_path(std::string_view file) const {
  return std::string(kUpdateChannelPath) + std::string(file);
}

std::string FakeUpdateChannel::installer_url(std::string_view file) const { return server_.origin() + installer_path(file); }

void FakeUpdateChannel::publish(const nlohmann::ordered_json& manifest) { serve_manifest(Reply::json(200, manifest.dump())); }

void FakeUpdateChannel::serve_manifest(Reply reply) {
  std::lock_guard<std::mutex> held(shared_->mutex);
  shared_->manifest = std::move(reply);
}

void FakeUpdateChannel::serve_installer(std::string_view file, Reply reply) {
  const std::string name(file);
  {
    std::lock_guard<std::mutex> held(shared_->mutex);
    shared_->installers.insert_or_assign(name, std::move(reply));
  }
  server_.route("GET", installer_path(file), [shared = shared_, name](const RecordedRequest&) {
    std::lock_guard<std::mutex> held(shared->mutex);
    return shared->installers.at(name);
  });
}

std::size_t FakeUpdateChannel::manifest_requests() const { return server_.requests_to(manifest_path()).size(); }

std::size_t FakeUpdateChannel::installer_requests(std::string_view file) const {
  return server_.requests_to(installer_path(file)).size();
}

std::size_t FakeUpdateChannel::all_requests() const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) {
    if (request.path.starts_with(kUpdateChannelPath)) ++count;
  }
  return count;
}

void install_update_routes(FakeBackend& server) {
  server.route("GET", std::string(kUpdateChannelPath) + "latest.json",
               [](const RecordedRequest&) { return Reply::empty(204); });
}
KADREL_FAKE_BACKEND_ROUTES(install_update_routes);

}  // namespace kadrel::testing

#include "updates/updater.hpp"

#include <utility>

#include "updates/url_parts.hpp"

namespace kadrel::updates {
namespace {

bool success_status(long status) { return status >= 200 && status <= 299; }

Result<minisign::Signature> read_signature_for(const minisign::PublicKey& key, const UpdateRecord& record) {
  auto signature = minisign::parse_signature_base64(record.signature);
  if (!signature) return fail(signature.error());
  if (signature->key_id != key.key_id) return fail("signature made with another key");
  return signature;
}

Status verify_with(const minisign::PublicKey& key, bool require_signed_version, const UpdateRecord& record,
                   std::span<const std::uint8_t> bytes) {
  auto signature = read_signature_for(key, record);
  if (!signature) return fail(signature.error());
  if (auto verified = minisign::verify(key, *signature, bytes); !verified) return verified;
  if (require_signed_version && !minisign::trusted_comment_names_version(signature->trusted_comment, record.version_text)) {
    return fail("signature does not name this release's version");
  }
  return ok();
}

struct Fetched {
  FetchOutcome outcome;
  Bytes body;
};

}  // namespace

std::expected<Updater, BuildFailure> Updater::build(UpdaterSettings settings,
                                                    std::shared_ptr<ChannelTransport> transport) {
  const auto address = parse_url_parts(settings.manifest_url);
  if (!address || address->scheme != "https") return std::unexpected(BuildFailure::AddressRefused);
  auto key = minisign::parse_public_key_base64(settings.public_key_base64);
  if (!key || !transport) return std::unexpected(BuildFailure::Unusable);
  settings.manifest_url = address->href;
  return Updater(std::move(settings), *key, std::move(transport));
}

Task<Result<std::optional<UpdateRecord>>> Updater::check(Runtime& runtime) const {
  auto job = [transport = transport_, url = settings_.manifest_url, timeout = settings_.timeout]() -> Result<Fetched> {
    Fetched fetched;
    auto outcome = transport->get(url, timeout, [&fetched](const ResponseHead&, std::span<const std::uint8_t> chunk) {
      if (chunk.size() > kManifestSizeLimit - fetched.body.size()) return false;
      fetched.body.insert(fetched.body.end(), chunk.begin(), chunk.end());
      return true;
    });
    if (!outcome) return fail(outcome.error());
    fetched.outcome = *outcome;
    return fetched;
  };
  Result<Fetched> fetched = co_await runtime.blocking(std::move(job));
  if (!fetched) co_return fail("manifest request failed", fetched.error());
  if (fetched->outcome.stopped) co_return fail("manifest too large");
  const long status = fetched->outcome.head.status;
  if (!success_status(status)) co_return fail("manifest reply " + std::to_string(status));
  if (status == 204) co_return std::optional<UpdateRecord>();
  Result<std::optional<UpdateRecord>> record = read_manifest(as_text(fetched->body), settings_.running);
  co_return record;
}

Result<minisign::Signature> Updater::read_signature(const UpdateRecord& record) const {
  return read_signature_for(key_, record);
}

Status Updater::verify(const UpdateRecord& record, std::span<const std::uint8_t> bytes) const {
  return verify_with(key_, settings_.require_signed_version, record, bytes);
}

Task<Result<Bytes>> Updater::download(Runtime& runtime, const UpdateRecord& record, std::uint64_t limit) const {
  auto job = [transport = transport_, key = key_, require = settings_.require_signed_version, record, limit]() -> Result<Bytes> {
    DownloadMeter meter(limit);
    Bytes body;
    auto outcome = transport->get(record.url, record.download_timeout,
                                  [&](const ResponseHead& head, std::span<const std::uint8_t> chunk) {
                                    if (!success_status(head.status)) return false;
                                    if (!meter.accept_chunk(chunk.size(), head.content_length)) return false;
                                    body.insert(body.end(), chunk.begin(), chunk.end());
                                    return true;
                                  });
    if (!outcome) return fail("download failed", outcome.error());
    if (!success_status(outcome->head.status)) return fail("download reply " + std::to_string(outcome->head.status));
    if (outcome->stopped) return fail("installer past its size limit");
    if (!meter.within_limit(body.size())) return fail("installer past its size limit");
    if (auto verified = verify_with(key, require, record, body); !verified) return fail(verified.error());
    return body;
  };
  Result<Bytes> bytes = co_await runtime.blocking(std::move(job));
  co_return bytes;
}

}  // namespace kadrel::updates

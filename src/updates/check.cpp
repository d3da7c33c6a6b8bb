#include "updates/check.hpp"

#include <optional>
#include <utility>

#include "build_info/build_info.hpp"
#include "engine/runtime_state.hpp"
#include "app/app.hpp"
#include "technical/diagnostics.hpp"
#include "updates/release_rules.hpp"
#include "updates/semver.hpp"
#include "updates/texts.hpp"
#include "updates/updater.hpp"
#include "updates/url_parts.hpp"

namespace kadrel::updates {
namespace {

// One run of the check from the moment it owns the busy flag. Whatever way the run ends (a
// return, or the task abandoned while it waits), the busy flag is released last; a run that
// ends before it has judged anything puts back the status it found, or READY when an update is
// prepared, so the flow is never left showing a check that no longer runs.
class CheckRun {
 public:
  explicit CheckRun(App& app) : app_(app) {
    if (auto fields = update_state(app_).fields.lock()) {
      previous_status_ = (*fields)->status;
      previous_error_ = (*fields)->error;
    }
  }
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;
  ~CheckRun() {
    if (!settled_) restore();
    release_update_busy(app_);
  }

  // The status now tells the outcome of this run.
  void settle() { settled_ = true; }

  // READY when an update is prepared, else the status and error found at the start.
  void restore() {
    settled_ = true;
    auto fields = update_state(app_).fields.lock();
    if (!fields) return;
    if ((*fields)->prepared) {
      (*fields)->status = std::string(kStatusReady);
      (*fields)->error.reset();
    } else {
      (*fields)->status = previous_status_;
      (*fields)->error = previous_error_;
    }
  }

 private:
  App& app_;
  std::string previous_status_;
  std::optional<std::string> previous_error_;
  bool settled_ = false;
};

std::string last_segment(std::string_view url) {
  const auto parts = parse_url_parts(url);
  if (!parts) return {};
  const std::size_t slash = parts->path.rfind('/');
  return slash == std::string::npos ? parts->path : parts->path.substr(slash + 1);
}

// Steps after the judgement: the journal event and the snapshot returned.
Result<UpdateSnapshot> finish(App& app) {
  auto first = update_snapshot(app);
  if (!first) return fail(std::string(kUpdatesUnavailable));
  technical::record_diagnostic(app, kEventUpdateCheck, first->status == kStatusOffline ? kOutcomeRetry : kOutcomeChecked);
  return update_snapshot(app);
}

}  // namespace

CheckSettings default_check_settings(const App& app) {
  CheckSettings settings;
  settings.public_key_base64 = app.config.updatePublicKey;
  return settings;
}

std::string channel_address(const App& app) {
  return app.backend.origin + std::string(kChannelPathPrefix) + std::string(build_info::kEnvironment) + "/";
}

Task<Result<UpdateSnapshot>> run_update_check(App& app) {
  Result<UpdateSnapshot> result = co_await run_update_check(app, default_check_settings(app));
  co_return result;
}

Task<Result<UpdateSnapshot>> run_update_check(App& app, CheckSettings settings) {
  if (!try_take_update_busy(app)) co_return update_snapshot(app);
  CheckRun run(app);
  set_update_status(app, kStatusChecking, std::nullopt);

  const std::string channel = channel_address(app);
  const std::string manifest_url = channel + std::string(kManifestFile);
  if (!parse_url_parts(manifest_url)) {
    run.restore();
    co_return fail(std::string(kChannelIncorrect));
  }

  UpdaterSettings updater_settings;
  updater_settings.manifest_url = manifest_url;
  updater_settings.public_key_base64 = settings.public_key_base64;
  updater_settings.timeout = settings.manifest_timeout;
  updater_settings.require_signed_version = app.config.requireSignedVersion;
  if (auto running = parse_semver(app.config.package.version)) updater_settings.running = *running;
  std::shared_ptr<ChannelTransport> transport = settings.transport ? settings.transport : make_https_transport(app.backend);
  auto built = Updater::build(std::move(updater_settings), std::move(transport));
  if (!built) {
    run.restore();
    co_return fail(std::string(built.error() == BuildFailure::AddressRefused ? kChannelIncorrect : kUpdatesUnavailable));
  }
  const Updater& updater = *built;

  Result<std::optional<UpdateRecord>> checked = co_await updater.check(app.runtime);
  if (auto fields = update_state(app).fields.lock()) (*fields)->lastCheckAtMs = now_unix_ms(app.clock);

  if (!checked) {
    set_update_status(app, kStatusOffline, kErrorChannelUnavailable);
    run.settle();
    co_return finish(app);
  }
  if (!*checked) {
    // Nothing newer: up to date, or the prepared update stays ready.
    bool pending = false;
    if (auto fields = update_state(app).fields.lock()) pending = (*fields)->prepared.has_value();
    set_update_status(app, pending ? kStatusReady : kStatusUpToDate, std::nullopt);
    run.settle();
    co_return finish(app);
  }
  UpdateRecord record = std::move(**checked);

  if (first_broken_release_rule(channel, record.url, record.manifest, build_info::kEnvironment,
                                app.config.identifier) != ReleaseRule::None) {
    set_update_status(app, kStatusError, kErrorReleaseRule);
    run.settle();
    co_return finish(app);
  }

  if (engine::remote_session_in_progress(app)) {
    set_update_status(app, kStatusWaitingAssistance, kErrorWaitingAssistance);
    run.settle();
    co_return finish(app);
  }

  set_update_status(app, kStatusDownloading, std::nullopt);
  record.download_timeout = settings.download_timeout;
  // A signature that cannot verify (unreadable, another key) is refused before any byte of the
  // installer is asked for.
  const bool signature_readable = updater.read_signature(record).has_value();
  Result<Bytes> bytes = fail(std::string(kErrorDownload));
  if (signature_readable) {
    Result<Bytes> downloaded = co_await updater.download(app.runtime, record, settings.size_limit);
    bytes = std::move(downloaded);
  }
  if (!bytes) {
    set_update_status(app, kStatusError, kErrorDownload);
    run.settle();
    co_return finish(app);
  }

  {
    auto fields = update_state(app).fields.lock();
    if (!fields) {
      run.settle();
      co_return fail(std::string(kUpdatesUnavailable));
    }
    PreparedUpdate prepared;
    prepared.version = record.version_text;
    prepared.url = record.url;
    prepared.signature = record.signature;
    prepared.file_name = last_segment(record.url);
    prepared.manifest = std::move(record.manifest);
    prepared.installer = std::move(*bytes);
    (*fields)->version = prepared.version;
    (*fields)->status = std::string(kStatusReady);
    (*fields)->error.reset();
    (*fields)->prepared = std::move(prepared);
  }
  app.hooks.post_preset_notice(kNoticeUpdateReady, kNoticeUpdateReadyKey, kNoticeUpdateReadyCooldownSeconds);
  run.settle();
  co_return finish(app);
}

}  // namespace kadrel::updates

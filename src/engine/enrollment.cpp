#include "engine/enrollment.hpp"

#include "base/files.hpp"
#include "engine/account_link.hpp"
#include "engine/agent_http.hpp"
#include "engine/device_record.hpp"
#include "engine/identity.hpp"
#include "engine/runtime_state.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {

std::string enrollment_text(std::string_view token, std::string_view public_key) {
  std::string text(texts::kEnrollPrefix);
  text.append(token).append(":").append(public_key);
  return text;
}

bool is_enrollment_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status save_enrollment(App& app, const EnrollmentState& state) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  auto text = enrollment_file_text(state);
  if (!text) return fail(texts::kEnrollmentPrepare, text.error());
  if (auto written = write_file_atomic(*folder / texts::kEnrollmentFile, as_bytes(*text)); !written) {
    return fail(texts::kEnrollmentSave, written.error());
  }
  return ok();
}

namespace {

Task<Result<EnrollmentState>> enroll_serialised(App& app, std::string server_base, std::string token,
                                                std::optional<std::string> name) {
  if (!is_agent_role(app)) co_return fail(std::string(texts::kAgentOnly));
  auto existing = load_enrollment(app);
  if (!existing) co_return fail(existing.error());
  if (*existing) co_return fail(std::string(texts::kAlreadyEnrolled));
  auto origin = validated_origin(server_base);
  if (!origin) co_return fail(origin.error());
  if (auto same = check_enrollment_environment(app, *origin); !same) co_return fail(same.error());
  const std::string trimmed_token(trim(token));
  if (!is_enrollment_token(trimmed_token)) co_return fail(std::string(texts::kTokenInvalid));

  std::string public_key;
  std::string signature;
  {
    auto identity = load_device_identity(app);
    if (!identity) co_return fail(identity.error());
    public_key = encode_public_key(identity->public_key());
    auto signed_text = identity->sign(as_bytes(enrollment_text(trimmed_token, public_key)));
    if (!signed_text) co_return fail(signed_text.error());
    signature = base64_encode(*signed_text);
  }  // the key is wiped here

  std::string chosen;
  if (name) chosen = std::string(trim(*name));
  if (chosen.empty()) chosen = device_name(app);
  if (chosen.size() > 100) co_return fail(std::string(texts::kNameTooLong));

  Json body = Json::object();
  body["token"] = trimmed_token;
  body["publicKey"] = public_key;
  body["signature"] = signature;
  body["name"] = chosen;
  auto body_text = dump_json(body);
  if (!body_text) co_return fail(texts::kEnrollmentPrepare, body_text.error());

  auto client = agent_client(app);
  if (!client) co_return fail(client.error());
  http::Request request;
  request.method = "POST";
  request.url = *origin + std::string(texts::kEnrollPath);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(*body_text);
  // The signed code is for this origin alone: a redirect elsewhere is no reply.
  request.stay_on_origin = true;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(texts::kEnrollUnreachable, response.error());
  if (response->status != 201) co_return fail(std::string(texts::kEnrollRefused));
  if (response->body_state == http::BodyState::TooLarge) {
    co_return fail(texts::kEnrollReplyInvalid, "response body too large");
  }
  if (response->body_state != http::BodyState::Complete) {
    co_return fail(texts::kEnrollReplyInvalid, "error decoding response body");
  }
  auto device_id = read_enrollment_response(as_text(response->body));
  if (!device_id) co_return fail(texts::kEnrollReplyInvalid, device_id.error());
  if (trim(*device_id).empty()) co_return fail(std::string(texts::kNoDeviceId));

  EnrollmentState state{*device_id, *origin, public_key};
  if (auto saved = save_enrollment(app, state); !saved) co_return fail(saved.error());
  co_return state;
}

}  // namespace

Task<Result<EnrollmentState>> enroll_with_token(App& app, std::string server_base, std::string token,
                                                std::optional<std::string> name) {
  auto held = co_await app.remote.identityGate.acquire();
  co_return co_await enroll_serialised(app, std::move(server_base), std::move(token), std::move(name));
}

}  // namespace kadrel::engine

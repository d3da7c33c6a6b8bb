// The record readers of files and back-end replies. The first byte picks the reader, the rest is
// the text. Every record a writer exists for reads back from what the writer gives, and writing
// that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/session_file.hpp"
#include "base/json.hpp"
#include "engine/models.hpp"
#include "fuzz_support.hpp"
#include "guidance/frame.hpp"
#include "app/health_records.hpp"

namespace {

using kadrel::fuzz::require;

// Reads, writes, reads the written text and writes it again: both written texts are equal.
template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write, const char* what) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  require(second.has_value(), what, written);
  require(write(*second) == written, what, written);
}

std::string dumped(const kadrel::Json& value) {
  auto text = kadrel::dump_json(value);
  require(text.has_value(), "a record read can be written");
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kadrel;
  if (size == 0) return 0;
  const auto text = fuzz::as_view(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: {
      auto reply = engine::read_heartbeat_response(text);
      if (reply && reply->session) {
        const std::string written = dumped(engine::remote_session_json(*reply->session));
        auto value = parse_json_strict(written);
        require(value && engine::read_remote_session(*value), "a session written reads back", written);
      }
      break;
    }
    case 1: (void)engine::read_start_session_response(text); break;
    case 2: (void)engine::read_enrollment_response(text); break;
    case 3:
      round_trip(text, engine::read_enrollment_state,
                 [](const engine::EnrollmentState& state) {
                   auto written = engine::enrollment_file_text(state);
                   require(written.has_value(), "an enrollment read can be written");
                   return *written;
                 },
                 "the enrollment file reads back");
      break;
    case 4: (void)auth::parse_credential(text); break;
    case 5:
      round_trip(text, health::read_device_health,
                 [](const health::DeviceHealth& health) {
                   std::string out;
                   health::write_device_health_json(health, out);
                   return out;
                 },
                 "the health cache reads back");
      break;
    case 6:
      round_trip(text, health::read_preferences_text, health::write_preferences_json,
                 "the preferences read back");
      break;
    case 7:
      round_trip(text, health::read_center,
                 [](const health::Center& center) { return dumped(health::center_json(center)); },
                 "the notification centre reads back");
      break;
    case 8: {
      auto read_frame = [](std::string_view frame_text) -> Result<guidance::GuideFrame> {
        auto value = parse_json_strict(frame_text);
        if (!value) return fail(value.error());
        auto frame = guidance::read_guide_frame(*value);
        if (!frame) return fail(frame.error());
        if (!*frame) return fail("no frame");
        return guidance::clone_guide_frame(**frame);
      };
      round_trip(text, read_frame,
                 [](const guidance::GuideFrame& frame) {
                   std::string out;
                   guidance::write_guide_frame(frame, out);
                   return out;
                 },
                 "a guide frame reads back");
      break;
    }
    default: {
      auto value = parse_json_strict(text);
      if (value) (void)health::read_alert(*value);
      break;
    }
  }
  return 0;
}

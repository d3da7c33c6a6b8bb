#include "health/texts.hpp"
#include "health/upload.hpp"
#include "lib/app.hpp"

namespace kadrel::health {

Task<UploadOutcome> send_health_upload(App& app, const Enrollment& enrollment, const DeviceHealth& health,
                                       const Preferences& preferences) {
  (void)app;
  (void)enrollment;
  (void)health;
  (void)preferences;
  co_return fail(texts::kHealthTransport);
}

}  // namespace kadrel::health

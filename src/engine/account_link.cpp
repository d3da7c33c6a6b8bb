#include "engine/account_link.hpp"

#include "lib/app.hpp"

namespace kadrel::engine {

Result<std::string> validated_origin(std::string_view origin) {
  std::string text(origin);
  if (!text.starts_with("https://")) return fail("Origine Tuvik invalide.");
  return text;
}

Result<std::string> built_in_origin(App& app) { return validated_origin(app.backend.origin); }

bool account_lists_device(App&, std::string_view, std::string_view) { return false; }

}  // namespace kadrel::engine

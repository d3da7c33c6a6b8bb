#pragma once
// The refusal of a command whose body is not part of this build yet.
namespace kadrel {
inline constexpr const char* kNotAvailableYet = "Cette fonction n’est pas encore disponible dans cette version.";
}

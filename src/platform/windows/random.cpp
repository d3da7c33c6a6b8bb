// The random source and secret handling of base/crypto.hpp on Windows: the system's preferred
// generator (BCryptGenRandom); a failure is an error, never a weaker fallback.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/crypto.hpp"

namespace kadrel {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail("random source unavailable");
    done += chunk;
  }
  return ok();
}

Result<Bytes> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) return fail(filled.error());
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) ::SecureZeroMemory(secret.data(), secret.size());
}

}  // namespace kadrel

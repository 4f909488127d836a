// Test-only operators that expose the settings readers to pytest, so they can
// be exercised end to end through torch._C._stash_obj_in_tls. Not shipped.

#include "common/states.h"

#include <torch/library.h>

namespace {

// The operator schema's int is 64-bit in C++, but the reader is instantiated for int, so the
// default is narrowed going in and the result widened coming out. An absent default stays absent.
std::optional<int64_t> TlsInt(const std::string& key, std::optional<int64_t> default_value, bool accept_none) {
  std::optional<int> def;
  if (default_value.has_value()) {
    def = static_cast<int>(*default_value);
  }
  const std::optional<int> value = velmora::utils::getTLSPythonValue<int>(key, def, accept_none);
  // An empty result reaches Python as None.
  return value.has_value() ? std::optional<int64_t>(*value) : std::nullopt;
}

std::optional<bool> TlsBool(const std::string& key, std::optional<bool> default_value, bool accept_none) {
  return velmora::utils::getTLSPythonValue<bool>(key, default_value, accept_none);
}

std::optional<bool> EnvBool(const std::string& key, std::optional<bool> default_value) {
  return velmora::utils::getEnvVar<bool>(key, default_value);
}

} // namespace

// Loading the library registers these under torch.ops.velmora_testing. Each schema string is
// checked against its function's signature at registration, so change both together.
TORCH_LIBRARY(velmora_testing, m) {
  m.def("tls_int(str key, int? default_value, bool accept_none) -> int?", TlsInt);
  m.def("tls_bool(str key, bool? default_value, bool accept_none) -> bool?", TlsBool);
  m.def("env_bool(str key, bool? default_value) -> bool?", EnvBool);
}

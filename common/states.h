#pragma once

// Settings that tune the native operators without touching their schemas:
// per-thread Python objects stored by the Python layer in PyTorch's
// thread-local table (torch._C._stash_obj_in_tls), and environment switches.
// Both are read at the moment of use and never cached.

#include <ATen/ThreadLocalPythonObjects.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace velmora::utils {

namespace detail {

// Only the presence test runs without the GIL: a missing or empty entry is
// the common case and must stay cheap.
inline bool hasTLSObject(const std::string& key) {
  return at::impl::ThreadLocalPythonObjects::contains(key) &&
      at::impl::ThreadLocalPythonObjects::get(key) != nullptr;
}

// Returns a new reference; the caller holds the GIL.
inline pybind11::object getTLSObject(const std::string& key) {
  std::shared_ptr<c10::SafePyObject> entry;
  if (at::impl::ThreadLocalPythonObjects::contains(key)) {
    entry = at::impl::ThreadLocalPythonObjects::get(key);
  }
  TORCH_CHECK(entry != nullptr, "TLS object ", key, " value is not set");
  return pybind11::reinterpret_borrow<pybind11::object>(entry->ptr(&entry->pyinterpreter()));
}

// What a setting of type T must hold, for the refusal of anything else.
template <typename T>
constexpr const char* expectedTLSValue();
template <>
constexpr const char* expectedTLSValue<int>() {
  return "an int in the 32-bit range, or None";
}
template <>
constexpr const char* expectedTLSValue<bool>() {
  return "a bool (or a number), or None";
}

} // namespace detail

template <typename T>
std::optional<T> getTLSPythonValue(const std::string& key, std::optional<T> defaultValue, bool accept_none) {
  if (defaultValue.has_value() && !detail::hasTLSObject(key)) {
    return defaultValue;
  }
  pybind11::gil_scoped_acquire gil;
  pybind11::object obj = detail::getTLSObject(key);
  if (obj.is_none()) {
    if (accept_none) {
      return std::nullopt;
    }
    TORCH_CHECK(defaultValue.has_value(), "TLS object ", key, " is None");
    return defaultValue;
  }
  try {
    return obj.cast<T>();
  } catch (const pybind11::cast_error&) {
    // pybind11's own text names neither the setting nor what it takes.
    const std::string type_name = pybind11::str(pybind11::type::handle_of(obj));
    TORCH_CHECK(
        false, "Unable to cast Python instance of type ", type_name, ": TLS object ", key, " must hold ",
        detail::expectedTLSValue<T>());
  }
}

template <typename T>
std::optional<T> getEnvVar(const std::string& key, std::optional<T> defaultValue);

// Only the exact text "1" switches on.
template <>
inline std::optional<bool> getEnvVar<bool>(const std::string& key, std::optional<bool> defaultValue) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) {
    return defaultValue;
  }
  return std::string(value) == "1";
}

} // namespace velmora::utils

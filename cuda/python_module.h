#pragma once

// Helpers of the extension's entry point, kept free of CPython so they can be
// unit-tested.

#include <cctype>
#include <cstring>
#include <string>

namespace velmora {

// True when the interpreter's version string starts with the compiled
// "major.minor" and the next character does not extend the minor version
// ("3.12.1 (main, ...)" matches "3.12"; "3.120" and "3.1" do not).
inline bool PythonVersionMatches(const char* interpreter_version, const char* compiled_version) {
  const size_t len = std::strlen(compiled_version);
  if (std::strncmp(interpreter_version, compiled_version, len) != 0) {
    return false;
  }
  return !std::isdigit(static_cast<unsigned char>(interpreter_version[len]));
}

inline std::string PythonVersionMismatchMessage(const char* compiled_version, const char* interpreter_version) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled_version +
      ", but the interpreter version is incompatible: " + interpreter_version + ".";
}

} // namespace velmora

#pragma once

// Shared by the C++ tests: the message a check raised, for comparison with
// the exact text the operator promises.

#include <c10/util/Exception.h>

#include <string>

namespace velmora::testing {

// Runs `fn` and returns the text of the c10::Error it raised ("" if none).
template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  }
  return "";
}

} // namespace velmora::testing

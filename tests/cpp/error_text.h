#pragma once

// Shared by the C++ tests: the message a check raised, for comparison with
// the exact text the operator promises.

#include <c10/util/Exception.h>

#include <exception>
#include <string>

namespace velmora::testing {

// Runs `fn` and returns the text of the exception it raised ("" if none); a
// c10::Error without PyTorch's source-location suffix.
template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace velmora::testing

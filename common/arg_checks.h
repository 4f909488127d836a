#pragma once

// Argument checks shared by the operator front ends: a failure names the
// operator and the argument.

#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <initializer_list>

namespace velmora::utils {

// Python's None reaches a required Tensor argument as an undefined tensor;
// refuse it before anything asks the tensor for its device or sizes.
inline void checkTensorsGiven(const char* op, std::initializer_list<at::TensorArg> args) {
  for (const at::TensorArg& arg : args) {
    TORCH_CHECK(arg->defined(), op, ": expected argument '", arg.name, "' to be a tensor, but got None");
  }
}

} // namespace velmora::utils

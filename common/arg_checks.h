#pragma once

// Argument checks shared by the operator front ends: a failure names the
// operator and the argument.

#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <initializer_list>
#include <optional>

namespace velmora::utils {

// Python's None reaches a required Tensor argument as an undefined tensor;
// refuse it before anything asks the tensor for its device or sizes.
inline void checkTensorsGiven(const char* op, std::initializer_list<at::TensorArg> args) {
  for (const at::TensorArg& arg : args) {
    TORCH_CHECK(arg->defined(), op, ": expected argument '", arg.name, "' to be a tensor, but got None");
  }
}

// An optional tensor argument as a TensorArg's tensor: absent is undefined.
inline const at::Tensor& tensorOrUndefined(const std::optional<at::Tensor>& t) {
  static const at::Tensor undefined;
  return t.has_value() ? *t : undefined;
}

// Every given operand on the leading tensor's device. Stock operators let a
// meta operand beside CPU ones through and hand back uninitialised memory;
// run this before any copy or allocation.
inline void checkSameDevice(
    const char* op, const at::TensorArg& leading, std::initializer_list<at::TensorArg> operands) {
  for (const at::TensorArg& arg : operands) {
    TORCH_CHECK(
        !arg->defined() || arg->device() == leading->device(), op, ": expected ", arg.name, " on the ", leading.name,
        "'s device ", leading->device(), ", got ", arg.name, " on ", arg->device());
  }
}

} // namespace velmora::utils

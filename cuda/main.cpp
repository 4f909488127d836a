// Entry point of the _native_ops extension module. All operators register
// themselves from static initialisers while the library loads; the module
// object itself is empty.

#include "cuda/python_module.h"

#include <Python.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#define VELMORA_STRINGIFY_(x) #x
#define VELMORA_STRINGIFY(x) VELMORA_STRINGIFY_(x)
#define VELMORA_COMPILED_PYTHON_VERSION VELMORA_STRINGIFY(PY_MAJOR_VERSION) "." VELMORA_STRINGIFY(PY_MINOR_VERSION)

namespace {

// Single-phase initialisation: no per-module state, no methods, so the
// module cannot be re-initialised in a subinterpreter.
PyModuleDef native_ops_module = {
    PyModuleDef_HEAD_INIT,
    "_native_ops", // m_name
    nullptr, // m_doc
    -1, // m_size
    nullptr, // m_methods
    nullptr, // m_slots
    nullptr, // m_traverse
    nullptr, // m_clear
    nullptr, // m_free
};

} // namespace

// The operators serve inference and have no derivative. Without an autograd
// kernel a CPU call would record the graph of the stock operators underneath
// (backward seems to work) while the CUDA road returns a result without
// history. PyTorch's not-implemented kernel runs every road below autograd
// and gives each output that needs a gradient a node whose backward raises,
// on every device; under no_grad it only redispatches, and inference mode
// skips it.
TORCH_LIBRARY_IMPL(velmora_cuda, Autograd, m) {
  for (const char* name : {
           "cublas_lowp_addmm",
           "cublas_lowp_addmm_add",
           "cublas_lowp_addmm_activation",
           "cublas_lowp_mm",
           "cublas_lowp_baddbmm",
           "cublas_lowp_bmm",
           "cublas_lowp_matmul",
           "cublas_lowp_linear",
           "cublas_lowp_linear_activation",
           "cublas_lowp_linear_add",
           "cublas_scaled_linear_add_activation",
           "_scaled_mm",
           "cuda_timestep_embedding",
           "cudnn_convolution_bias_add_act",
           "cudnn_convolution_reshape_bias",
           "cudnn_scaled_dot_product_attention",
       }) {
    m.impl(name, torch::autograd::autogradNotImplementedFallback());
  }
}

extern "C" PYBIND11_EXPORT PyObject* PyInit__native_ops() {
  const char* interpreter_version = Py_GetVersion();
  if (!velmora::PythonVersionMatches(interpreter_version, VELMORA_COMPILED_PYTHON_VERSION)) {
    PyErr_SetString(
        PyExc_ImportError,
        velmora::PythonVersionMismatchMessage(VELMORA_COMPILED_PYTHON_VERSION, interpreter_version).c_str());
    return nullptr;
  }
  try {
    // Make sure pybind11's shared state exists before any operator converts
    // a Python object (the thread-local settings do).
    pybind11::detail::get_internals();
    PyObject* module = PyModule_Create2(&native_ops_module, 1013);
    if (module == nullptr && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
    }
    return module;
  } catch (pybind11::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}

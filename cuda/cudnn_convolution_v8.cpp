// Graph-API road of the fused convolution: one operation graph per problem
// (convolution, + alpha * z, + bias, activation), planned through engine
// heuristics or by timing, with the plan that ran cached per thread.

#include "cuda/cudnn_convolution_v8.h"

#include "cuda/cudnn_compat.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_v7.h"

#include <ATen/Context.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Descriptors.h>
#include <ATen/cudnn/Handle.h>
#include <ATen/native/ConvUtils.h>
#include <ATen/ops/zeros.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/CallOnce.h>
#include <cuda_runtime_api.h>
#include <cudnn_frontend.h>
#include <cudnn_frontend_find_plan.h>
#include <cudnn_frontend_get_plan.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::cuda::cudnn {
namespace v8 {

// Turns a fused convolution into a cuDNN operation graph, finds an execution plan for it and runs
// it, or passes the call to the legacy road when the graph API is switched off. The entry point at
// the end reduces a zero-scaled residual to an undefined tensor, and that absence then shapes the
// key, the graph and the pointer bindings alike. A plan found in the thread's cache runs at once;
// otherwise engine configurations are tried in heuristic order or plans are timed and sorted.
// Errata rules loaded once per process can veto a plan. Key, graph and bindings must be built from
// the same tensors, since a plan is reused on the strength of the key alone.
uint8_t getAlignment(const at::Tensor& t) {
  const auto address = reinterpret_cast<uintptr_t>(t.const_data_ptr());
  uint8_t alignment = 1;
  // Finds the largest power of two, up to 32, that divides the address. Example: 48 is divisible
  // by 2, 4, 8 and 16 but not by 32, so the loop returns 16; for 64 it runs out and 32 is
  // returned.
  for (; alignment < 32; alignment *= 2) {
    if (address % (alignment * 2)) {
      return alignment;
    }
  }
  return alignment;
}

// Gathers what a plan depends on, so that equal keys may share a plan. Whatever
// build_opgraph_fused bakes into the graph has to be reflected here, or a cached plan would run
// for a different problem.
CacheKeyFusedWrapper::CacheKeyFusedWrapper(
    const at::Tensor& y,
    const at::Tensor& x,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    float alpha,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  setConvolutionParams(
      &pod.params, x, w, padding, stride, dilation, groups, deterministic, allow_tf32,
      at::native::cudnn_conv_suggest_memory_format(x, w));
  // The graph's tensor descriptors promise these alignments to cuDNN. A tensor at a less aligned
  // address must therefore miss the cache and get a plan of its own.
  pod.x_alignment = getAlignment(x);
  pod.y_alignment = getAlignment(y);
  pod.w_alignment = getAlignment(w);
  // No residual in the graph (alpha 0): nothing bound, no alignment.
  pod.z_alignment = z.defined() ? getAlignment(z) : 0;
  // No bias in the graph: nothing bound, no alignment.
  pod.b_alignment = b.defined() ? getAlignment(b) : 0;
  // The scale is written into the residual operation, not bound at run time, so two calls that
  // differ just in alpha need separate plans.
  pod.alpha = alpha;
  pod.activation_mode = activation_mode;
  pod.with_bias = with_bias;
}

// An undefined result is the signal for "no residual" throughout this road: the key stores
// alignment 0, the graph gets no add operation and graphBindings binds no pointer for it.
at::Tensor graphResidual(const at::Tensor& z, float alpha) {
  // NaN is not zero: a NaN alpha keeps z.
  return alpha == 0.f ? at::Tensor() : z;
}

at::Tensor graphBias(const at::Tensor& bias, int64_t input_dim) {
  if (!bias.defined()) {
    return bias;
  }
  // The key holds the bias's alignment but not its strides: a strided bias
  // would reuse a plan built for a packed one. Bind a packed copy instead.
  const at::Tensor packed = bias.contiguous();
  // The channel count moves to dimension 1 and the other dimensions become one, so the add
  // operation broadcasts it: 64 values become 1 x 64 x 1 x 1 for a 4-D input, with one more
  // trailing dimension otherwise.
  const int64_t n = packed.numel();
  return input_dim == 4 ? packed.view({1, n, 1, 1}) : packed.view({1, n, 1, 1, 1});
}

// Lists the output id of each operation in execution order. Residual and bias without activation
// give conv, add-z, add-bias, and the last is then replaced by y. A bare convolution gives y
// alone. build_opgraph_fused must create its operations in this same order.
std::vector<int64_t> graphOutputIds(bool has_residual, bool has_bias, bool has_activation) {
  std::vector<int64_t> ids{kIdConv};
  if (has_residual) {
    ids.push_back(kIdAddZ);
  }
  if (has_bias) {
    ids.push_back(kIdAddBias);
  }
  if (has_activation) {
    ids.push_back(kIdY);
  }
  ids.back() = kIdY; // whichever operation comes last writes y
  return ids;
}

// Pairs each real tensor's pointer with its graph id; the two vectors run in parallel, so entry i
// of one belongs to entry i of the other. Virtual tensors have no memory and do not appear. An
// absent residual or bias must be left out here exactly when the graph leaves it out.
GraphBindings graphBindings(
    const at::Tensor& x, const at::Tensor& y, const at::Tensor& w, const at::Tensor& z, const at::Tensor& b) {
  GraphBindings bindings;
  auto bind = [&](const at::Tensor& t, int64_t uid) {
    bindings.data_ptrs.push_back(t.data_ptr());
    bindings.uids.push_back(uid);
  };
  bind(x, kIdX);
  bind(y, kIdY);
  bind(w, kIdW);
  if (z.defined()) {
    bind(z, kIdZ);
  }
  if (b.defined()) {
    bind(b, kIdB);
  }
  return bindings;
}

std::vector<int64_t> descriptorStrides(
    c10::IntArrayRef sizes, c10::IntArrayRef strides, at::MemoryFormat memory_format) {
  // Works on a copy because the helper rewrites strides in place and the argument is a view of the
  // tensor's own.
  std::vector<int64_t> fixed(strides.begin(), strides.end());
  const bool nhwc =
      memory_format == at::MemoryFormat::ChannelsLast || memory_format == at::MemoryFormat::ChannelsLast3d;
  // The stride of a size-one dimension carries no meaning in a tensor, so it is replaced by the
  // one a packed layout would have. Sizes 1 x 64 x 1 x 1 with channel stride 1 become strides 64,
  // 1, 64, 64 in channels-last and 64, 1, 1, 1 otherwise.
  at::native::fixSizeOneDimStride<int64_t>(static_cast<int>(sizes.size()), sizes.data(), fixed.data(), nhwc);
  return fixed;
}

// Graph-road counterpart of the v7 function, deciding from the tensor's scalar type. It is used
// both for the convolution descriptor and for the type of the convolution's virtual output, which
// keeps the two in step.
cudnnDataType_t convolutionComputeType(cudnnDataType_t dataType, c10::ScalarType scalar_type, int64_t convDim) {
  if (scalar_type == at::kBFloat16 || (scalar_type == at::kHalf && convDim > 2)) {
    return CUDNN_DATA_FLOAT;
  }
  return dataType;
}

// Text that does not start with a number and a number beyond int both give nullopt, so the caller
// needs one test for either. Zero and negative numbers are returned as they are.
std::optional<int> parseLRUCacheLimit(const std::string& value) {
  try {
    return std::stoi(value);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

int getLRUCacheLimit() {
  // Evaluated on the first call and kept, so a later change of the environment variable has no
  // effect in this process.
  static const int limit = []() {
    const char* value = std::getenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT");
    if (value == nullptr) {
      return kDefaultLRUCacheLimit;
    }
    const std::optional<int> parsed = parseLRUCacheLimit(value);
    if (!parsed.has_value()) {
      TORCH_WARN(
          "invalid TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT,", " using default LRU cache limit of ", kDefaultLRUCacheLimit,
          " entries.");
      return kDefaultLRUCacheLimit;
    }
    return *parsed;
  }();
  return limit;
}

// Checks the shape of the document before the frontend walks it. The answer is nullopt when it is
// acceptable and otherwise a phrase that readErrataFile stores as its problem. Fields it does not
// name are ignored.
std::optional<std::string> errataDocumentProblem(const nlohmann::json& errata) {
  if (!errata.is_object()) {
    return std::string("the document is a JSON ") + errata.type_name() + ", not an object";
  }
  const auto rules = errata.find("rules");
  // A document without rules is accepted; planBlockedByErrata handles that case by blocking
  // nothing.
  if (rules == errata.end()) {
    return std::nullopt;
  }
  if (!rules->is_array()) {
    return std::string("\"rules\" is a JSON ") + rules->type_name() + ", not an array";
  }
  for (size_t i = 0; i < rules->size(); ++i) {
    const nlohmann::json& rule = (*rules)[i];
    const std::string where = "rule " + std::to_string(i) + ": ";
    if (!rule.is_object()) {
      return where + "a JSON " + rule.type_name() + ", not an object";
    }
    // Checks one field of the current rule. An absent field is a problem just for required ones,
    // while a field that is present must have the right type either way.
    auto expect = [&](const char* field, bool required, auto is_expected, const char* expected) -> std::optional<std::string> {
      const auto it = rule.find(field);
      if (it == rule.end()) {
        if (required) {
          return where + "\"" + field + "\" is missing";
        }
        return std::nullopt;
      }
      if (!is_expected(*it)) {
        return where + "\"" + field + "\" must be " + expected + ", got a JSON " + it->type_name();
      }
      return std::nullopt;
    };
    const auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
    const auto is_integer = [](const nlohmann::json& v) { return v.is_number_integer(); };
    // The JSON library stores a parsed negative number as signed, so -1 fails this test while it
    // passes is_integer: it is accepted for "engine" but not for the version bounds.
    const auto is_unsigned = [](const nlohmann::json& v) { return v.is_number_unsigned(); };
    const auto is_string_array = [](const nlohmann::json& v) {
      // An empty array passes, since all_of holds over no elements.
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); });
    };
    // The five checks run before the loop starts, and the first problem in this order is reported.
    // A first rule that lacks both required fields yields: rule 0: "operation" is missing.
    for (auto problem :
         {expect("operation", true, is_string, "a string"), expect("engine", true, is_integer, "an integer"),
          expect("cudnn_version_start", false, is_unsigned, "a non-negative integer"),
          expect("cudnn_version_end", false, is_unsigned, "a non-negative integer"),
          expect("knob", false, is_string_array, "an array of strings")}) {
      if (problem) {
        return problem;
      }
    }
  }
  return std::nullopt;
}

// Ends with either document or problem set, not both. Failures to open, read, parse or validate
// are reported as text rather than thrown, so a bad errata file does not stop a convolution.
ErrataFile readErrataFile(const std::string& path) {
  ErrataFile file;
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    file.problem = std::string("cannot open it (") + std::strerror(errno) + ")";
    return file;
  }
  std::string text;
  struct stat info {};
  // Asks about the open descriptor, not the path, so the answer concerns the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    file.problem = std::string("cannot stat it (") + std::strerror(errno) + ")";
  } else if (!S_ISREG(info.st_mode)) {
    file.problem = "it is not a regular file";
  } else {
    // One byte more than allowed tells an oversized file, whatever fstat said.
    text.resize(kMaxErrataFileBytes + 1);
    size_t length = 0;
    // read may deliver less than asked for, so reading goes on until end of file, an error or a
    // full buffer. A full buffer means the limit was exceeded by at least one byte.
    while (length < text.size()) {
      const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
      // A signal interrupted the call before it transferred data; nothing is lost by asking again.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        file.problem = std::string("cannot read it (") + std::strerror(errno) + ")";
        break;
      }
      if (n == 0) {
        break;
      }
      length += static_cast<size_t>(n);
    }
    // Cuts off the unused zero bytes, which the JSON parser would otherwise meet after the end of
    // the document.
    text.resize(length);
    // A read error keeps its own message; the size is judged only if reading went through.
    if (file.problem.empty() && length > kMaxErrataFileBytes) {
      file.problem = "it is larger than " + std::to_string(kMaxErrataFileBytes) + " bytes";
    }
  }
  ::close(fd);
  if (!file.problem.empty()) {
    return file;
  }
  nlohmann::json document;
  try {
    // An empty file ends up here as well: it holds no JSON value, so the parser throws and the
    // problem is reported as invalid JSON.
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    file.problem = std::string("it is not valid JSON (") + e.what() + ")";
    return file;
  }
  if (auto problem = errataDocumentProblem(document)) {
    file.problem = *problem;
    return file;
  }
  // Reached only after validation, so a set document has the shape that errataDocumentProblem
  // accepts.
  file.document = std::move(document);
  return file;
}

// Gives the rules for this process, or nullptr when there are none to apply. The pointer refers to
// a function-local static, so callers must not free it and may keep using it across calls.
const nlohmann::json* processErrata() {
  static const ErrataFile errata = []() {
    const char* path = std::getenv("CUDNN_ERRATA_JSON_FILE");
    // An unset or empty variable means no errata were asked for. Both fields stay empty, so no
    // warning follows.
    if (path == nullptr || *path == '\0') {
      return ErrataFile{};
    }
    ErrataFile file = readErrataFile(path);
    // Puts the path in front of the problem for the warning. The success case must leave problem
    // empty, because the test below treats text in it as a reason to warn.
    file.problem = file.document ? std::string() : std::string("\"") + path + "\": " + file.problem;
    return file;
  }();
  // Warned about once, apart from the load, so that a warning turned into
  // an error cannot make the file be read again.
  static std::atomic<bool> warned{false};
  // exchange returns the previous value, so of several threads arriving together just the first
  // sees false and warns.
  if (!errata.problem.empty() && !warned.exchange(true)) {
    TORCH_WARN(
        "cudnn_convolution_bias_add_act: ignoring the cuDNN errata file (CUDNN_ERRATA_JSON_FILE) ", errata.problem,
        "; planning without errata");
  }
  return errata.document ? &*errata.document : nullptr;
}

bool planBlockedByErrata(const nlohmann::json& errata, const std::string& executionPlanTag) {
  // The frontend reads "rules" through a const lookup, undefined for an
  // absent key.
  if (!errata.contains("rules")) {
    return false;
  }
  // True means that a rule matches the plan's tag and the plan must not be used; both callers
  // discard it.
  return cudnn_frontend::check_errata(errata, executionPlanTag, nullptr, []() { return true; });
}

namespace {

using Handle = cudnnContext*;

// ---------------------------------------------------------------------------
// Operation graph
// ---------------------------------------------------------------------------

cudnn_frontend::Tensor getTensorDescriptorWithTypeVirtual(
    const at::Tensor& t,
    int64_t id,
    uint8_t alignment,
    cudnnDataType_t dataType,
    at::MemoryFormat memory_format,
    bool _virtual) {
  const auto sizes = t.sizes();
  const std::vector<int64_t> strides = descriptorStrides(sizes, t.strides(), memory_format);
  // Only the shape and strides are read from t here; id, alignment and type come from the caller.
  // That lets a virtual tensor borrow the shape of y while carrying another id and type and having
  // no memory behind it.
  return cudnn_frontend::TensorBuilder()
      .setDim(static_cast<int64_t>(sizes.size()), sizes.data())
      .setStrides(static_cast<int64_t>(strides.size()), strides.data())
      .setId(id)
      .setAlignment(alignment)
      .setDataType(dataType)
      .setVirtual(_virtual)
      .build();
}

cudnn_frontend::Tensor getTensorDescriptor(
    const at::Tensor& t, int64_t id, uint8_t alignment, at::MemoryFormat memory_format) {
  return getTensorDescriptorWithTypeVirtual(t, id, alignment, getCudnnDataType(t), memory_format, false);
}

cudnn_frontend::ConvDesc getConvDescriptor(
    cudnnDataType_t dataType,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    const at::ScalarType scalar_type) {
  // The number of spatial dimensions is taken from stride, and the same count is used to read
  // padding and dilation, so the three arrays must have equal length.
  const int64_t convDim = static_cast<int64_t>(stride.size());
  // The same padding goes in before and after each spatial dimension, so the graph describes
  // symmetric padding.
  return cudnn_frontend::ConvDescBuilder()
      .setComputeType(convolutionComputeType(dataType, scalar_type, convDim))
      .setMathMode(CUDNN_CROSS_CORRELATION)
      .setSpatialDimCount(convDim)
      .setSpatialStride(convDim, stride.data())
      .setPrePadding(convDim, padding.data())
      .setPostPadding(convDim, padding.data())
      .setDilation(convDim, dilation.data())
      .build();
}

// Chains convolution, residual add, bias add and activation, each reading the output of the one
// before. Which of the last three exist follows from z and b being defined and from the activation
// mode. With a residual and ReLU but no bias, the convolution and the add write virtual tensors
// and ReLU writes y.
cudnn_frontend::OperationGraph build_opgraph_fused(
    Handle handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    float alpha,
    const CacheKeyFusedWrapper& key,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  const auto& k = key.pod;
  const at::MemoryFormat memory_format = k.params.memory_format;
  auto convDesc = getConvDescriptor(k.params.dataType, padding, stride, dilation, x.scalar_type());
  const cudnnDataType_t conv_precision =
      convolutionComputeType(k.params.dataType, x.scalar_type(), static_cast<int64_t>(stride.size()));
  // Type of the convolution's output while it is virtual. Half survives only where the convolution
  // also computes in half; bfloat16 and 3-D half results are handed on in float instead of being
  // rounded before the adds.
  const cudnnDataType_t y_precision = conv_precision == CUDNN_DATA_HALF ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;

  auto addDesc = cudnn_frontend::PointWiseDescBuilder()
                     .setMode(CUDNN_POINTWISE_ADD)
                     .setMathPrecision(CUDNN_DATA_FLOAT)
                     .build();
  auto addBiasDesc = cudnn_frontend::PointWiseDescBuilder()
                         .setMode(CUDNN_POINTWISE_ADD)
                         .setMathPrecision(CUDNN_DATA_FLOAT)
                         .build();
  auto actDesc = cudnn_frontend::PointWiseDescBuilder().setMode(activation_mode).setMathPrecision(CUDNN_DATA_FLOAT).build();

  const float alpha1 = 1.0f;
  const float alpha2 = alpha;
  // Without a residual (alpha 0, which the key holds) or a bias the graph has
  // no operation for it: nothing to bind, nothing read, nothing cleared.
  const bool has_residual = z.defined();
  const bool has_bias = b.defined();
  // The key records with_bias while the graph follows b. If the two disagreed, the key would no
  // longer describe the graph that was built for it.
  TORCH_INTERNAL_ASSERT(has_bias == with_bias);
  const bool has_activation = activation_mode != CUDNN_POINTWISE_IDENTITY;

  // Each operation's output in turn: y for the last, virtual before it.
  const std::vector<int64_t> output_ids = graphOutputIds(has_residual, has_bias, has_activation);
  size_t next_output = 0;
  // Every call consumes one id, so it must be called once per operation and in graph order. Once
  // the id is y, the real output with its own data type is described and virtual_type is ignored.
  // A surplus call throws through at().
  auto next_output_desc = [&](cudnnDataType_t virtual_type) {
    const int64_t id = output_ids.at(next_output++);
    return id == kIdY ? getTensorDescriptor(y, kIdY, k.y_alignment, memory_format)
                      : getTensorDescriptorWithTypeVirtual(y, id, k.y_alignment, virtual_type, memory_format, true);
  };

  auto conv_op = cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR)
                     .setxDesc(getTensorDescriptor(x, kIdX, k.x_alignment, memory_format))
                     .setyDesc(next_output_desc(y_precision))
                     .setwDesc(getTensorDescriptor(w, kIdW, k.w_alignment, memory_format))
                     .setAlpha(alpha1)
                     .setcDesc(convDesc)
                     .build();
  // Holds pointers to the local operations. These must stay in place until the graph is built at
  // the end, which is why the optional ones live in std::optional variables of this scope.
  std::vector<cudnn_frontend::Operation const*> ops = {&conv_op};
  cudnn_frontend::Operation* last = &conv_op;
  std::optional<cudnn_frontend::Operation> add_op;
  if (has_residual) {
    // Computes alpha1 * x + alpha2 * b, where x is the running result and b is the residual: with
    // alpha 0.5 that is the convolution plus half of z.
    add_op.emplace(cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                       .setxDesc(last->getOutputTensor())
                       .setbDesc(getTensorDescriptor(z, kIdZ, k.z_alignment, memory_format))
                       .setyDesc(next_output_desc(CUDNN_DATA_FLOAT))
                       .setpwDesc(addDesc)
                       .setAlpha(alpha1)
                       .setAlpha2(alpha2)
                       .build());
    ops.push_back(&*add_op);
    last = &*add_op;
  }
  std::optional<cudnn_frontend::Operation> add_bias_op;
  if (has_bias) {
    // Here both factors are one, and the size-one dimensions of the bias broadcast over batch and
    // space. x is whichever operation came last, the convolution itself if there is no residual.
    add_bias_op.emplace(cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                            .setxDesc(last->getOutputTensor())
                            .setbDesc(getTensorDescriptor(b, kIdB, k.b_alignment, memory_format))
                            .setyDesc(next_output_desc(CUDNN_DATA_FLOAT))
                            .setpwDesc(addBiasDesc)
                            .setAlpha(alpha1)
                            .setAlpha2(alpha1)
                            .build());
    ops.push_back(&*add_bias_op);
    last = &*add_bias_op;
  }
  std::optional<cudnn_frontend::Operation> act_op;
  // Without this step the identity costs nothing: graphOutputIds has then already made the
  // preceding operation write y.
  if (has_activation) {
    act_op.emplace(cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                       .setxDesc(last->getOutputTensor())
                       .setyDesc(next_output_desc(CUDNN_DATA_FLOAT))
                       .setpwDesc(actDesc)
                       .build());
    ops.push_back(&*act_op);
  }

  return cudnn_frontend::OperationGraphBuilder()
      .setHandle(handle)
      .setOperationGraph(static_cast<int64_t>(ops.size()), ops.data())
      .build();
}

// ---------------------------------------------------------------------------
// Engine configurations and plans
// ---------------------------------------------------------------------------

void filterEngineConfigs(
    cudnn_frontend::EngineConfigList& from,
    cudnn_frontend::EngineConfigList& to,
    bool deterministic,
    bool allow_tf32,
    c10::ScalarType scalar_type) {
  auto filter = [=](cudnnBackendDescriptor_t c) {
    // rejectsEngineConfig asks about notes through this callback, which keeps the decision itself
    // free of cuDNN descriptors. The frontend takes the note as a template argument, so the switch
    // translates the run-time value into one of the compiled cases.
    return rejectsEngineConfig(
        [c](cudnnBackendNumericalNote_t note) {
          switch (note) {
            case CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC>(c);
            case CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS>(c);
            case CUDNN_NUMERICAL_NOTE_TENSOR_CORE:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_TENSOR_CORE>(c);
            // A note without a case above is reported as absent. If rejectsEngineConfig starts to
            // ask about another note, it needs a case here first.
            default:
              return false;
          }
        },
        deterministic, allow_tf32, scalar_type);
  };
  cudnn_frontend::filter(from, to, filter);
}

// The configurations of `from` that pass the filter, in their order.
cudnn_frontend::EngineConfigList filteredEngineConfigs(
    cudnn_frontend::EngineConfigList& from, bool deterministic, bool allow_tf32, c10::ScalarType scalar_type) {
  cudnn_frontend::EngineConfigList filtered_configs;
  filterEngineConfigs(from, filtered_configs, deterministic, allow_tf32, scalar_type);
  return filtered_configs;
}

// Returns callbacks that turn a graph into a filtered list of engine configurations. Nothing is
// queried yet; the work happens when an EngineConfigGenerator calls them with the graph.
std::vector<cudnn_frontend::GeneratorSource> get_generator_sources(
    const cudnnBackendDescriptorType_t& desc,
    const at::Tensor& x,
    const bool deterministic,
    const bool allow_tf32,
    const cudnnBackendHeurMode_t heur_mode,
    const bool heuristic,
    const bool fallback) {
  // The sources run after this function has returned, when the caller's
  // descriptor-type temporary is gone: capture values, not references.
  const c10::ScalarType scalar_type = x.scalar_type();
  auto heurgen_method = [scalar_type, deterministic, allow_tf32, heur_mode](
                            cudnn_frontend::OperationGraph& opGraph) -> cudnn_frontend::EngineConfigList {
    auto heuristics = cudnn_frontend::EngineHeuristicsBuilder().setOperationGraph(opGraph).setHeurMode(heur_mode).build();
    return filteredEngineConfigs(
        heuristics.getEngineConfig(heuristics.getEngineConfigCount()), deterministic, allow_tf32, scalar_type);
  };
  auto fallback_method = [desc, scalar_type, deterministic, allow_tf32](
                             cudnn_frontend::OperationGraph& opGraph) -> cudnn_frontend::EngineConfigList {
    auto fallback_list = cudnn_frontend::EngineFallbackListBuilder().setOperationGraph(opGraph).setOperation(desc).build();
    return filteredEngineConfigs(fallback_list.getFallbackList(), deterministic, allow_tf32, scalar_type);
  };
  // Order counts: the heuristic configurations come before the fallback ones in what the generator
  // collects.
  if (heuristic && fallback) {
    return {heurgen_method, fallback_method};
  }
  if (heuristic) {
    return {heurgen_method};
  }
  // Reached whenever heuristic is false, whatever fallback says, so the result holds at least one
  // source.
  return {fallback_method};
}

// Binds the real tensors of the graph to their ids, and the workspace.
cudnn_frontend::VariantPack buildVariantPack(
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    void* workspace) {
  GraphBindings bindings = graphBindings(x, y, w, z, b);
  return cudnn_frontend::VariantPackBuilder()
      .setDataPointers(static_cast<int64_t>(bindings.data_ptrs.size()), bindings.data_ptrs.data())
      .setUids(static_cast<int64_t>(bindings.uids.size()), bindings.uids.data())
      .setWorkspacePointer(workspace)
      .build();
}

// Size of the largest block the caching allocator holds free on the current device. It serves as
// the budget for plans that are about to be timed.
size_t get_available_workspace() {
  c10::DeviceIndex device = 0;
  C10_CUDA_CHECK(c10::cuda::GetDevice(&device));
  size_t max_block_size = 0;
  c10::cuda::CUDACachingAllocator::cacheInfo(device, &max_block_size);
  return max_block_size;
}

// Without an errata file no plan is blocked. The test works on the plan's tag, so a plan has to be
// built before it can be judged.
bool plan_errata_exception(Handle handle, const std::string& executionPlanTag) {
  (void)handle;
  const nlohmann::json* errata = processErrata();
  return errata != nullptr && planBlockedByErrata(*errata, executionPlanTag);
}

// Builds the plans of all the generator's configurations, then keeps those that can share one
// workspace. The plans go to valid_plans and the block to workspace_ptr, which the caller must
// hold until timing is over.
void generate_and_filter_plans(
    Handle handle,
    cudnn_frontend::OperationGraph& opGraph,
    cudnn_frontend::EngineConfigGenerator& generator,
    const at::Tensor& x,
    cudnn_frontend::executionPlans_t& valid_plans,
    c10::DataPtr& workspace_ptr) {
  (void)x;
  // True marks a plan as blocked. Timed plans are screened at this point, so try_plans_fused does
  // not repeat the check.
  auto initial_predicate_function = [&](cudnn_frontend::ExecutionPlan const& plan) -> bool {
    return plan_errata_exception(handle, plan.getTag());
  };
  auto plans = generator.cudnnGetPlan(handle, opGraph, initial_predicate_function);
  std::vector<int64_t> workspace_sizes;
  workspace_sizes.reserve(plans.size());
  // Sizes are stored in plan order because fitPlansToWorkspace answers with indices, which are
  // used below to pick from plans.
  for (const auto& plan : plans) {
    workspace_sizes.push_back(plan.getWorkspaceSize());
  }
  // The first callback leaves its block in workspace_ptr, so a later allocation replaces an
  // earlier one. The second clears the CUDA error that a failed allocation leaves pending.
  const std::vector<size_t> kept = fitPlansToWorkspace(
      workspace_sizes, get_available_workspace(),
      [&](size_t size) { workspace_ptr = c10::cuda::CUDACachingAllocator::get()->allocate(size); },
      []() { (void)cudaGetLastError(); });
  for (size_t i : kept) {
    valid_plans.emplace_back(std::move(plans[i]));
  }
}

cudnn_frontend::EngineConfigList get_configs_from_heuristics_fused(
    Handle handle,
    std::string& opgraph_tag,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    const float alpha,
    const CacheKeyFusedWrapper& key,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    const bool deterministic,
    const bool allow_tf32,
    const bool fallback,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  auto opGraph = build_opgraph_fused(
      handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode, with_bias);
  // The graph dies with this function, yet building a plan from a configuration needs its tag, so
  // the tag goes back to the caller through the reference.
  opgraph_tag = opGraph.getTag();
  const cudnnBackendHeurMode_t heur_mode =
      at::native::cudnnv8_use_heur_mode_b() ? CUDNN_HEUR_MODE_B : CUDNN_HEUR_MODE_INSTANT;
  // One kind of source per call: heuristics when fallback is false, the fallback list when it is
  // true. run_fused_conv can thus try the first kind completely before it asks for the second.
  const auto sources = get_generator_sources(
      CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic, allow_tf32, heur_mode, !fallback,
      fallback);
  // The generator receives a bare pointer into sources, so the vector has to outlive it.
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());
  return generator.generate_engine_config(opGraph);
}

// Builds the graph, collects plans from both kinds of source and times them on the caller's
// tensors. Timing executes the plans, so y holds intermediate results until try_plans_fused runs
// the chosen plan once more.
cudnn_frontend::executionPlans_t get_plans_from_find_fused(
    Handle handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    const float alpha,
    const CacheKeyFusedWrapper& key,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation,
    const bool deterministic,
    const bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  auto opGraph = build_opgraph_fused(
      handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode, with_bias);

  const auto sources = get_generator_sources(
      CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic, allow_tf32, CUDNN_HEUR_MODE_INSTANT,
      true, true);
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());

  c10::cuda::CUDAGuard device_guard(x.device());
  cudnn_frontend::executionPlans_t valid_plans;
  // One block serves all the timed plans in turn. It is declared in this scope so that it lives
  // until time_sorted_plan has returned.
  c10::DataPtr workspace_ptr;
  generate_and_filter_plans(handle, opGraph, generator, x, valid_plans, workspace_ptr);
  // The pointer stays null if no block was allocated, as when none of the kept plans needs a
  // workspace.
  const auto variantPack = buildVariantPack(x, y, w, z, b, workspace_ptr ? workspace_ptr.get() : nullptr);

  const int benchmark_limit = at::globalContext().benchmarkLimitCuDNN();
  // The setting 0 stands for no practical limit and becomes 10000 plans; a setting of 10 times at
  // most 10.
  const uint64_t limit = benchmark_limit == 0 ? 10000 : static_cast<uint64_t>(benchmark_limit);
  return cudnn_frontend::time_sorted_plan<cudnn_frontend::CudnnFindSamplingTechnique::CUDNN_FIND_SAMPLE_ONCE>(
      handle, std::move(valid_plans), variantPack, limit);
}

// ---------------------------------------------------------------------------
// Running plans
// ---------------------------------------------------------------------------

thread_local BenchmarkCache<cudnn_frontend::ExecutionPlan, CacheKeyFusedWrapper> benchmark_cache_fused;

// Executes a plan on the given tensors with a workspace allocated for this call. The tensors may
// differ from those the plan was built for, as long as they give the same key, because pointers
// are bound here and not in the plan.
void run_conv_plan_fused(
    Handle handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    const cudnn_frontend::ExecutionPlan& plan) {
  c10::cuda::CUDAGuard device_guard(x.device());
  const auto workspace_size = plan.getWorkspaceSize();
  auto workspace_ptr = c10::cuda::CUDACachingAllocator::get()->allocate(workspace_size);
  // A plan that needs no workspace gets a null pointer, whatever the zero-size allocation
  // returned.
  const auto variantPack = buildVariantPack(x, y, w, z, b, workspace_size ? workspace_ptr.get() : nullptr);
  // A failure throws CuDNNError, which runCandidate turns into a move to the next candidate. On
  // the cached path in run_fused_conv the same error reaches the caller.
  AT_CUDNN_CHECK(cudnnBackendExecute(handle, plan.get_raw_desc(), variantPack.get_raw_desc()));
}

// One candidate of a plan loop: what it answers, or false when it failed in
// cuDNN or ran out of memory, so that the next candidate may run.
template <typename Candidate>
bool runCandidate(Candidate&& candidate) {
  try {
    // An answer of false from the candidate itself means the same as a caught failure. Exceptions
    // of types not listed below pass through and end the search.
    return candidate();
  } catch (cudnn_frontend::cudnnException&) {
  } catch (c10::CuDNNError&) {
  } catch (c10::OutOfMemoryError&) {
    (void)cudaGetLastError();
  }
  return false;
}

// Builds and runs one configuration at a time and stops at the first that works, so later ones are
// not even built. False tells run_fused_conv to ask for the fallback list.
bool try_configs_fused(
    cudnn_frontend::EngineConfigList& configs,
    const std::string& opgraph_tag,
    const CacheKeyFusedWrapper& key,
    Handle handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b) {
  for (auto& config : configs) {
    const bool ran = runCandidate([&]() {
      // Building sits inside the candidate because it can fail for a configuration that the
      // heuristics proposed; such a failure should cost one candidate and not the whole call.
      auto plan = cudnn_frontend::ExecutionPlanBuilder().setHandle(handle).setEngineConfig(config, opgraph_tag).build();
      if (plan_errata_exception(handle, plan.getTag())) {
        return false;
      }
      run_conv_plan_fused(handle, x, y, w, z, b, plan);
      // Updated after the run, so a plan that failed to execute does not enter the cache.
      benchmark_cache_fused.update(key, plan);
      return true;
    });
    if (ran) {
      return true;
    }
  }
  return false;
}

// The plans arrive sorted by measured time, so the first that runs is the fastest usable one. An
// empty list goes straight to the error at the end.
void try_plans_fused(
    cudnn_frontend::executionPlans_t& plans,
    const CacheKeyFusedWrapper& key,
    Handle handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b) {
  for (auto& plan : plans) {
    const bool ran = runCandidate([&]() {
      run_conv_plan_fused(handle, x, y, w, z, b, plan);
      benchmark_cache_fused.update(key, plan);
      return true;
    });
    if (ran) {
      return;
    }
  }
  TORCH_CHECK(false, "FIND was unable to find an engine to execute this computation");
}

// Looks for a cached plan, then plans through heuristics or timing. It returns after the first
// successful run and throws if no candidate works. z and b must already have passed through
// graphResidual and graphBias, since an undefined tensor is how their absence is told.
void run_fused_conv(
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    const bool benchmark,
    const bool deterministic,
    const bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  // The op is dispatched without a device guard, and the handle (with its
  // stream) belongs to the current device: make that x's device first.
  c10::cuda::CUDAGuard device_guard(x.device());
  Handle handle = at::native::getCudnnHandle();
  // The key needs the tensors themselves, for their alignments, and not just their shapes. Here x
  // comes second and y first, the reverse of this function's own order.
  const CacheKeyFusedWrapper key(
      y, x, w, z, b, alpha, padding, stride, dilation, groups, deterministic, allow_tf32, activation_mode,
      with_bias);

  // Consulted before benchmark is looked at, and benchmark is not part of the key. A plan cached
  // by either kind of search therefore serves both. Only lack of memory leads on to a new search,
  // which may find a plan with a smaller workspace.
  if (const auto* cached = benchmark_cache_fused.find(key)) {
    try {
      const cudnn_frontend::ExecutionPlan plan = *cached;
      run_conv_plan_fused(handle, x, y, w, z, b, plan);
      return;
    } catch (c10::OutOfMemoryError&) {
      (void)cudaGetLastError();
    }
  }

  if (!benchmark) {
    // cuDNN's heuristics first, then its fallback list.
    for (const bool fallback : {false, true}) {
      std::string opgraph_tag;
      cudnn_frontend::EngineConfigList configs = get_configs_from_heuristics_fused(
          handle, opgraph_tag, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic, allow_tf32,
          fallback, activation_mode, with_bias);
      // On false the loop goes round again and builds the graph anew with the fallback list as its
      // source.
      if (try_configs_fused(configs, opgraph_tag, key, handle, x, y, w, z, b)) {
        return;
      }
    }
    TORCH_CHECK(false, "GET was unable to find an engine to execute this computation");
  }

  // Timing synchronises the device and records events, which a stream being
  // captured into a CUDA graph cannot do.
  compat::errorIfCapturingCudnnBenchmark("cudnnFind");
  cudnn_frontend::executionPlans_t sorted_plans = get_plans_from_find_fused(
      handle, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic, allow_tf32, activation_mode,
      with_bias);
  // Puts the shortest measured time first, the order in which try_plans_fused tries them.
  std::sort(sorted_plans.begin(), sorted_plans.end(), [](const auto& a, const auto& b) {
    return a.getExecutionTime() < b.getExecutionTime();
  });
  try_plans_fused(sorted_plans, key, handle, x, y, w, z, b);
}

} // namespace
} // namespace v8

// Chooses between the two roads and prepares the optional operands for each. The graph road can
// leave a residual or bias out, whereas the legacy road needs real tensors in their place.
void raw_cudnn_convolution_add_act_out(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    c10::IntArrayRef stride,
    c10::IntArrayRef padding,
    c10::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias) {
  // With no elements in the output there is nothing to compute, and neither descriptors nor graphs
  // have to deal with zero sizes.
  if (output.numel() == 0) {
    return;
  }
  if (!at::native::cudnnv8_enabled_check_debug()) {
    // cuDNN multiplies a zero-scaled operand rather than skipping it, so NaN
    // or Inf in it would leak into the result: the legacy fused call gets
    // zeros (the output itself, cleared) for a residual scaled by 0, and
    // zeros for a missing bias, which it cannot leave out.
    at::Tensor residual = z;
    // output now serves as both residual and result. The legacy road knows this case by
    // z.is_same(output) and clears the output again after timing has written to it.
    if (alpha == 0.f) {
      output.zero_();
      residual = output;
    }
    // The bias has one value per output channel, which is the first dimension of weight. The
    // input's options give the zeros its data type and device.
    const at::Tensor legacy_bias = with_bias ? bias : at::zeros({weight.size(0)}, input.options());
    raw_cudnn_convolution_add_act_out_v7(
        output, input, weight, legacy_bias, residual, alpha, stride, padding, dilation, groups, benchmark,
        deterministic, allow_tf32, activation_mode, with_bias);
    return;
  }
  // An undefined bias comes back undefined. The graph road then expects with_bias to be false,
  // which build_opgraph_fused asserts.
  const at::Tensor bias_view = v8::graphBias(bias, input.dim());
  // Operation graphs express an activation as a pointwise mode, while the legacy road uses
  // cudnnActivationMode_t, so the translation happens only after the legacy branch has returned.
  const cudnnPointwiseMode_t pointwise_mode = getCudnnPointwiseMode(activation_mode);
  v8::run_fused_conv(
      input, output, weight, v8::graphResidual(z, alpha), bias_view, alpha, stride, padding, dilation, groups,
      benchmark, deterministic, allow_tf32, pointwise_mode, with_bias);
}

} // namespace velmora::cuda::cudnn

#pragma once

// Graph-API road of the fused convolution: its plan-cache key, the per-thread
// LRU plan cache, and the host-side rules of planning (engine filter,
// workspace fitting, errata) that need no device.

#include "cuda/cudnn_utils.h"

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <cudnn.h>
// Only the JSON reader: units that use the key, the plan cache or the errata
// rules need none of cudnn-frontend's builders.
#include <cudnn_frontend/thirdparty/nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::cuda::cudnn::v8 {

constexpr int kDefaultLRUCacheLimit = 10000;

// Workspaces from 1 TiB up are refused as out of memory.
constexpr size_t kMaxWorkspaceBytes = size_t{1} << 40;

// Tensor ids of the operation graph; the variant packs bind data to them.
constexpr int64_t kIdX = 'x';
constexpr int64_t kIdY = 'y';
constexpr int64_t kIdW = 'w';
constexpr int64_t kIdZ = 'z';
constexpr int64_t kIdB = 'b';
constexpr int64_t kIdConv = 'C';
constexpr int64_t kIdAddZ = 'A';
constexpr int64_t kIdAddBias = 'B';

// Largest power of two up to 32 that divides the tensor's data address.
uint8_t getAlignment(const at::Tensor& t);

struct CacheKeyFused {
  ConvolutionParams params;
  uint8_t x_alignment;
  uint8_t w_alignment;
  uint8_t y_alignment;
  uint8_t z_alignment;
  uint8_t b_alignment;
  float alpha;
  cudnnPointwiseMode_t activation_mode;
  bool with_bias;
};

struct CacheKeyFusedWrapper : ParamsWrapper<CacheKeyFused> {
  CacheKeyFusedWrapper(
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
      bool with_bias);
};

// The residual the graph adds: z, or none (undefined) when alpha is 0, so
// that the graph neither reads z nor needs y cleared first.
at::Tensor graphResidual(const at::Tensor& z, float alpha);

// The bias as the graph binds it: packed, viewed as [1, C, 1, 1] (or with
// three trailing ones for a 5-D input); undefined, and left out of the graph,
// when there is none.
at::Tensor graphBias(const at::Tensor& bias, int64_t input_dim);

// Output tensor ids of the graph's operations in order: the convolution,
// + alpha * z, + bias and the activation, each of the last three only when
// the call has it. The last writes y (kIdY); the others write virtual tensors.
std::vector<int64_t> graphOutputIds(bool has_residual, bool has_bias, bool has_activation);

// Data pointers and tensor ids of a variant pack: x, y, w, z and b (each of
// the last two when the graph has one).
struct GraphBindings {
  std::vector<void*> data_ptrs;
  std::vector<int64_t> uids;
};
GraphBindings graphBindings(
    const at::Tensor& x, const at::Tensor& y, const at::Tensor& w, const at::Tensor& z, const at::Tensor& b);

// Strides a graph tensor descriptor declares: those of size-1 dimensions are
// rewritten to the packed value cuDNN insists on.
std::vector<int64_t> descriptorStrides(
    c10::IntArrayRef sizes, c10::IntArrayRef strides, at::MemoryFormat memory_format);

// Compute type of the graph's convolution: half 2-D convolutions keep half,
// half 3-D and bfloat16 ones compute in float.
cudnnDataType_t convolutionComputeType(cudnnDataType_t dataType, c10::ScalarType scalar_type, int64_t convDim);

// "TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT" read as std::stoi does; nullopt when
// no number can be read or it is out of the int range.
std::optional<int> parseLRUCacheLimit(const std::string& value);

// Limit of every thread's plan cache, fixed at the first call in the
// process: positive is a capacity, 0 unbounded, negative caching off.
int getLRUCacheLimit();

// Whether an engine configuration with these numerical notes is unsuitable.
template <typename HasNote>
bool rejectsEngineConfig(HasNote&& has_note, bool deterministic, bool allow_tf32, c10::ScalarType scalar_type) {
  if (deterministic && has_note(CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC)) {
    return true;
  }
  if (has_note(CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS)) {
    return true;
  }
  return scalar_type == at::kFloat && !allow_tf32 && has_note(CUDNN_NUMERICAL_NOTE_TENSOR_CORE);
}

// Keeps the plans whose workspace fits in the largest free block, then
// allocates one workspace for the largest of them, halving the size while the
// allocator is out of memory; returns the positions of the plans that fit
// the workspace finally held. `allocate` throws c10::OutOfMemoryError.
template <typename Allocate, typename ClearError>
std::vector<size_t> fitPlansToWorkspace(
    const std::vector<int64_t>& workspace_sizes,
    size_t max_block_size,
    Allocate&& allocate,
    ClearError&& clear_error) {
  std::vector<size_t> valid;
  size_t max_workspace_size = 0;
  for (size_t i = 0; i < workspace_sizes.size(); ++i) {
    const auto size = static_cast<size_t>(workspace_sizes[i]);
    if (size <= max_block_size) {
      valid.push_back(i);
      max_workspace_size = std::max(max_workspace_size, size);
    }
  }
  TORCH_CHECK_WITH(OutOfMemoryError, max_workspace_size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
  bool remove_invalid = false;
  while (max_workspace_size) {
    try {
      allocate(max_workspace_size);
      break;
    } catch (c10::OutOfMemoryError&) {
      max_workspace_size /= 2;
      clear_error();
      remove_invalid = true;
    }
  }
  if (remove_invalid) {
    std::vector<size_t> fitting;
    for (size_t i : valid) {
      if (static_cast<size_t>(workspace_sizes[i]) <= max_workspace_size) {
        fitting.push_back(i);
      }
    }
    valid = std::move(fitting);
  }
  return valid;
}

// The errata file named by "CUDNN_ERRATA_JSON_FILE" is read up to this size.
constexpr size_t kMaxErrataFileBytes = size_t{1} << 20;

// Why an errata document cannot be read the way cudnn-frontend reads it (an
// object whose optional "rules" array holds objects with a string
// "operation", an integer "engine", unsigned "cudnn_version_start" and
// "cudnn_version_end" and an array of string "knob"s), or nullopt.
std::optional<std::string> errataDocumentProblem(const nlohmann::json& errata);

// An errata file, read and checked: the document, or why there is none.
struct ErrataFile {
  std::optional<nlohmann::json> document;
  std::string problem;
};

// Opens only a regular file (a FIFO would block) and reads at most
// kMaxErrataFileBytes of it. Never throws.
ErrataFile readErrataFile(const std::string& path);

// The document of "CUDNN_ERRATA_JSON_FILE", read by the first call in the
// process; an unusable file gives one warning and no errata. Null: none.
const nlohmann::json* processErrata();

// Whether a rule of a checked errata document (errataDocumentProblem gave
// nullopt) blocks the plan with this tag.
bool planBlockedByErrata(const nlohmann::json& errata, const std::string& executionPlanTag);

// Per-thread cache of the plan that last ran for each key, evicting the least
// recently used entry when a new key arrives at a positive limit.
template <typename T, typename KeyType>
struct BenchmarkCache {
  std::list<KeyType> engine_cache_order;
  std::unordered_map<KeyType, std::pair<T, typename std::list<KeyType>::iterator>, ParamsWrapperHash<KeyType>>
      engine_cache;
  int limit;

  explicit BenchmarkCache(int limit = getLRUCacheLimit()) : limit(limit) {}

  // The pointer stays valid until the next find or update.
  T* find(const KeyType& key) {
    if (limit < 0) {
      return nullptr;
    }
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      return nullptr;
    }
    if (limit == 0) {
      return &(it->second.first);
    }
    TORCH_INTERNAL_ASSERT(
        *(it->second.second) == key,
        "CUDNN V8 LRU Cache Corrupted (found key mismatches list). Please report a bug to PyTorch.");
    const size_t engine_cache_order_size = engine_cache_order.size();
    TORCH_INTERNAL_ASSERT(
        engine_cache_order_size == engine_cache.size(),
        "CUDNN V8 LRU Cache Corrupted (found list vs. map size mismatch). Please report a bug to PyTorch.");
    // Refresh: move the key to the back of the recency list.
    T plan = it->second.first;
    engine_cache_order.erase(it->second.second);
    engine_cache_order.push_back(key);
    engine_cache.erase(key);
    engine_cache.emplace(key, std::make_pair(std::move(plan), --engine_cache_order.end()));
    it = engine_cache.find(key);
    TORCH_INTERNAL_ASSERT(
        *(it->second.second) == it->first,
        "CUDNN V8 LRU Cache Corrupted (refresh list vs. map key mismatch). Please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        static_cast<long>(engine_cache_order.size()) <= limit,
        "CUDNN V8 LRU Cache Corrupted (refresh size exceeds limit: ", limit, " please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        engine_cache_order.size() == engine_cache_order_size,
        "CUDNN V8 LRU Cache Corrupted (list size unexpectedly changed). Please report a bug to PyTorch.");
    return &(it->second.first);
  }

  void update(const KeyType& key, const T& results) {
    if (limit < 0) {
      return;
    }
    if (limit == 0) {
      engine_cache.erase(key);
      engine_cache.emplace(key, std::make_pair(results, engine_cache_order.end()));
      return;
    }
    auto it = engine_cache.find(key);
    if (it != engine_cache.end()) {
      TORCH_INTERNAL_ASSERT(
          *(it->second.second) == key,
          "CUDNN V8 LRU Cache Corrupted (list iterator key mismatch). Please report a bug to PyTorch.");
      engine_cache_order.erase(it->second.second);
    } else {
      const size_t engine_cache_order_size = engine_cache_order.size();
      TORCH_INTERNAL_ASSERT(
          engine_cache_order_size == engine_cache.size(),
          "CUDNN V8 LRU Cache Corrupted (list vs. map size mismatch). Please report a bug to PyTorch.");
      if (engine_cache_order_size >= static_cast<size_t>(limit)) {
        TORCH_INTERNAL_ASSERT(
            engine_cache.find(engine_cache_order.front()) != engine_cache.end(),
            "CUDNN V8 LRU Cache Corrupted (eviction key not in map). Please report a bug to PyTorch.");
        engine_cache.erase(engine_cache_order.front());
        engine_cache_order.pop_front();
      }
    }
    engine_cache_order.push_back(key);
    engine_cache.erase(key);
    engine_cache.emplace(key, std::make_pair(results, --engine_cache_order.end()));
    it = engine_cache.find(key);
    TORCH_INTERNAL_ASSERT(
        *(it->second.second) == it->first,
        "CUDNN V8 LRU Cache Corrupted (updated list vs. map key mismatch). Please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        static_cast<long>(engine_cache_order.size()) <= limit,
        "CUDNN V8 LRU Cache Corrupted (updated size exceeds limit: ", limit, " please report a bug to PyTorch.");
  }
};

} // namespace velmora::cuda::cudnn::v8

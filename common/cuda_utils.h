#pragma once

// Compute-capability bounds checked against a device's properties.

#include <cuda_runtime_api.h>

namespace velmora::utils {

template <int Major, int Minor>
struct SMVersion {
  static constexpr int major = Major;
  static constexpr int minor = Minor;
};

// True when lower <= the device's capability <= upper.
template <typename Lower, typename Upper>
bool check_sm_version(const cudaDeviceProp& dprops) {
  const bool is_gte_lower_bound =
      dprops.major > Lower::major || (dprops.major == Lower::major && dprops.minor >= Lower::minor);
  const bool is_lte_upper_bound =
      dprops.major < Upper::major || (dprops.major == Upper::major && dprops.minor <= Upper::minor);
  return is_gte_lower_bound && is_lte_upper_bound;
}

} // namespace velmora::utils

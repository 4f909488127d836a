"""velmora: fused CUDA operators and drop-in module replacements for fast Flux inference."""

import torch  # noqa: F401  (loads libtorch before the operator library)

from . import _native_ops  # noqa: F401  (registers the velmora_cuda operators)

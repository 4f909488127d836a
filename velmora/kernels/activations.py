"""Activation selector shared by the fused functions and the Triton kernels."""

import enum


class ActivationType(enum.IntEnum):
    # Integer values so that a member can be handed to a Triton kernel as a
    # constexpr and compared there; callers only rely on member identity.
    IDENTITY = 0
    GELU = 1
    GELU_TANH = 2
    SILU = 3

"""Stand-ins for host model code that is not installable from PyPI.

velmora recognises ComfyUI's layers and blocks by the modules that define
them in a running ComfyUI (`comfy.ops`, `comfy.ldm.flux.layers`), which it
looks up among the loaded modules. The stand-ins of those two files are
registered under their names here, as the modules they stand in for.
"""

import sys

from . import comfy_flux_layers, comfy_ops

sys.modules.setdefault("comfy.ops", comfy_ops)
sys.modules.setdefault("comfy.ldm.flux.layers", comfy_flux_layers)

"""Stand-ins for host model code that is not installable from PyPI.

velmora recognises ComfyUI's layers and blocks by the modules that define
them in a running ComfyUI (`comfy.ops`, `comfy.ldm.flux.layers`), which it
looks up among the loaded modules. The stand-ins of those two files are
registered under their names here, as the modules they stand in for, with
those of comfy.ldm.flux.math and comfy.ldm.common_dit, which define the
attention and RMS norm functions the layers import; and so are those of the
ComfyUI modules the README's converting node imports
(`comfy.patcher_extension`, `comfy.ldm.flux.model`) and of the models that
are not Flux (`comfy.ldm.hunyuan_video.model`, `comfy.ldm.lumina.model`).
"""

import sys

from . import (
    comfy_common_dit,
    comfy_flux_layers,
    comfy_flux_math,
    comfy_flux_model,
    comfy_hunyuan_video_model,
    comfy_lumina_model,
    comfy_ops,
    comfy_patcher_extension,
)

sys.modules.setdefault("comfy.ops", comfy_ops)
sys.modules.setdefault("comfy.ldm.flux.layers", comfy_flux_layers)
sys.modules.setdefault("comfy.ldm.flux.math", comfy_flux_math)
sys.modules.setdefault("comfy.ldm.common_dit", comfy_common_dit)
sys.modules.setdefault("comfy.ldm.flux.model", comfy_flux_model)
sys.modules.setdefault("comfy.ldm.hunyuan_video.model", comfy_hunyuan_video_model)
sys.modules.setdefault("comfy.ldm.lumina.model", comfy_lumina_model)
sys.modules.setdefault("comfy.patcher_extension", comfy_patcher_extension)

"""Triton autotuning that remembers its choices across processes.

With the autotune cache switched on, ``cached_autotune`` stores the launch
configuration chosen for each kernel and autotuning key as one JSON file in
Triton's cache, so later processes launch it without benchmarking again.
Switched off, ``cached_autotune`` and ``cached_heuristics`` are Triton's own
decorators, so kernels are written the same way in both modes.
"""

import hashlib
import json
import warnings
from pathlib import Path

from triton.runtime import autotune, Autotuner, Config, Heuristics, heuristics
from triton.runtime.cache import get_cache_manager

from velmora.kernels.utils import enabled_triton_autotune_cache

if not enabled_triton_autotune_cache():
    cached_autotune = autotune
    cached_heuristics = heuristics
else:

    def config_to_dict(config: Config):
        """Plain, JSON-ready record of a launch configuration."""
        record = {}
        record["kwargs"] = config.kwargs
        record["num_warps"] = config.num_warps
        record["num_ctas"] = config.num_ctas
        record["num_stages"] = config.num_stages
        # Older Triton configs have no maxnreg; leave it out rather than fail.
        try:
            maxnreg = config.maxnreg
        except Exception:
            pass
        else:
            record["maxnreg"] = maxnreg
        return record

    # One manager key for every kernel: the files differ by name only.
    _MANAGER_KEY = hashlib.sha256(b"velmora_triton_autotune").hexdigest()

    def _stored_entries(tuner):
        """Entries of the tuner's cache file that fit its current configs.

        Returns a new dict from key tuple to one of ``tuner.configs``; empty when
        there is no file or it was written for another list of configurations.
        Raises on a file that is unreadable or not in our format.
        """
        path = tuner.cache_mgr.get_file(tuner.cache_key)
        if not path:
            return {}
        doc = json.loads(Path(path).read_text())
        if not isinstance(doc, dict):
            raise ValueError("the file does not hold a JSON object")
        if doc.pop("configs_data", None) != tuner.configs_data:
            return {}
        entries = {}
        for name, record in doc.items():
            key = json.loads(name)
            if not isinstance(key, list):
                raise ValueError("member %r does not name a key" % (name,))
            key = tuple(key)
            hash(key)  # a key holding an array or object is no dict key
            try:
                position = tuner.configs_data.index(record)
            except ValueError:
                # Not a configuration this kernel offers: tune that key again.
                continue
            entries[key] = tuner.configs[position]
        return entries

    def _store_entries(tuner):
        """Write the tuner's cache, merged with what other processes stored.

        Returns None, or a description of the keys that could not be stored.
        """
        try:
            on_disk = _stored_entries(tuner)
        except Exception:
            # Unreadable: our complete document replaces it.
            on_disk = {}
        for key, config in on_disk.items():
            if key not in tuner.cache:
                tuner.cache[key] = config
        doc = {"configs_data": tuner.configs_data}
        unstored = []
        for key, config in tuner.cache.items():
            try:
                name = json.dumps(key)
                # A key that would read back as something else must not be stored.
                if tuple(json.loads(name)) != key:
                    raise ValueError("changes through JSON")
            except (TypeError, ValueError):
                unstored.append(key)
                continue
            doc[name] = config_to_dict(config)
        # The manager replaces the file atomically, so readers never see half of it.
        tuner.cache_mgr.put(json.dumps(doc), tuner.cache_key)
        if unstored:
            return "keys JSON cannot hold: %r" % (unstored,)
        return None

    class ConfigMemo(Autotuner):
        """Triton ``Autotuner`` whose choices persist in Triton's cache."""

        def __init__(self, *args, **kwargs):
            Autotuner.__init__(self, *args, **kwargs)
            self.configs_data = [config_to_dict(config) for config in self.configs]
            self._store_warned = False
            self.cache_key = None
            self.cache_mgr = None
            kernel_key = getattr(self.fn, "cache_key", None)
            if isinstance(kernel_key, str):
                self.cache_key = "velmora_triton_autotune_" + kernel_key
                # A broken cache must never stop the kernel's module from importing:
                # warn and tune as if nothing was stored.
                try:
                    self.cache_mgr = get_cache_manager(_MANAGER_KEY)
                    self.cache.update(_stored_entries(self))
                except Exception as exc:
                    warnings.warn(
                        "velmora: ignoring the Triton autotune cache file %s (%s: %s); tuning again"
                        % (self.cache_key, type(exc).__name__, exc),
                        RuntimeWarning,
                    )
            # Without a kernel cache key there is nothing to name the file after
            # (interpreted kernels, for one): tune as Triton's own autotuner does.
            self._cache_size = len(self.cache)

        def run(self, *args, **kwargs):
            ret = Autotuner.run(self, *args, **kwargs)
            if self._cache_size < len(self.cache):
                if self.cache_mgr is not None:
                    # The kernel has run already: a failed store costs only the reuse.
                    try:
                        problem = _store_entries(self)
                    except Exception as exc:
                        problem = "%s: %s" % (type(exc).__name__, exc)
                    if problem is not None and not self._store_warned:
                        self._store_warned = True
                        warnings.warn(
                            "velmora: could not store Triton autotune choices in %s (%s); "
                            "keeping them for this process only" % (self.cache_key, problem),
                            RuntimeWarning,
                        )
                self._cache_size = len(self.cache)
            return ret

    def cached_autotune(configs, key, prune_configs_by=None, reset_to_zero=None, restore_value=None,
                        warmup=25, rep=100, **kwargs):
        """``triton.autotune`` whose choices persist across processes."""

        def decorator(fn):
            arg_names = fn.arg_names
            return ConfigMemo(fn, arg_names, configs, key, reset_to_zero, restore_value,
                              prune_configs_by=prune_configs_by, warmup=warmup, rep=rep, **kwargs)

        return decorator

    class CachedHeuristics(Heuristics):
        """Triton ``Heuristics`` with a ``cache_key`` for a ``ConfigMemo`` stacked on it."""

        def __init__(self, fn, arg_names, values) -> None:
            Heuristics.__init__(self, fn, arg_names, values)
            kernel_key = getattr(self.fn, "cache_key", None)
            # A keyless kernel stays keyless, so an autotuner over it tunes as Triton's.
            if isinstance(kernel_key, str):
                self.cache_key = "velmora_triton_heuristics_" + kernel_key

    def cached_heuristics(values):
        """``triton.heuristics`` that carries the kernel's cache key on."""

        def decorator(fn):
            arg_names = fn.arg_names
            return CachedHeuristics(fn, arg_names, values)

        return decorator

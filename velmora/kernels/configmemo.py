"""Triton autotuning that remembers its choices across processes.

With the autotune cache switched on, ``cached_autotune`` stores the launch
configuration chosen for each kernel and autotuning key as one JSON file in
Triton's cache, so later processes launch it without benchmarking again.
Switched off, ``cached_autotune`` and ``cached_heuristics`` are Triton's own
decorators, so kernels are written the same way in both modes.
"""

import atexit
import hashlib
import json
import os
import stat
import time
import warnings

import triton
from triton.runtime import autotune, Autotuner, Config, Heuristics, heuristics
from triton.runtime.cache import FileCacheManager, get_cache_manager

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

    # Triton's own benchmarker runs with these settings; given explicitly they
    # would only send Triton's autotuner down its deprecated path.
    _DEFAULT_WARMUP = 25
    _DEFAULT_REP = 100

    # How long a store waits for another process's store to finish.
    _LOCK_TIMEOUT_S = 60.0

    # Lock files whose wait ran out once: a holder that stalls that long (stopped,
    # in a debugger) would cost every later store as much, so they are only tried.
    _abandoned_locks = set()

    # Tuners whose choices wait for a lock another process holds, by id: each
    # launch of one tries the lock again, and the exit hook stores what is left.
    _waiting_stores = {}

    # A real cache file holds a few records per autotuning key; anything
    # larger is not ours and is not worth reading into memory.
    _MAX_DOCUMENT_BYTES = 16 << 20

    def _target_identity():
        """What a stored choice is valid for: the GPU target and the Triton version.

        A launch configuration tuned for one architecture may not even fit
        another (``OutOfResources``), so choices never cross targets.
        """
        try:
            from triton.runtime.driver import driver

            target = driver.active.get_current_target()
            backend, arch, warp_size = target.backend, target.arch, target.warp_size
        except Exception:
            # No driver (interpreter without a GPU): one identity for all such runs.
            backend, arch, warp_size = None, None, None
        return {"backend": backend, "arch": arch, "warp_size": warp_size, "triton": triton.__version__}

    def _read_regular_file(path):
        """The text of the file at ``path``, which must be a regular file of bounded size.

        Opened without blocking, so a FIFO (or a device) put in the cache file's
        place cannot stall the import that decorates a kernel.
        """
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise ValueError("it is not a regular file")
            # One byte more than allowed tells an oversized file, whatever its size said.
            chunks = []
            length = 0
            while length <= _MAX_DOCUMENT_BYTES:
                chunk = os.read(fd, _MAX_DOCUMENT_BYTES + 1 - length)
                if not chunk:
                    break
                chunks.append(chunk)
                length += len(chunk)
            if length > _MAX_DOCUMENT_BYTES:
                raise ValueError("it is larger than %d bytes" % _MAX_DOCUMENT_BYTES)
        finally:
            os.close(fd)
        return b"".join(chunks).decode("utf-8")

    def _read_document(tuner):
        """The tuner's cache file as (entries, target), or ({}, None) without a file.

        Entries are a new dict from key tuple to one of ``tuner.configs``, empty
        when the file was written for another list of configurations. Raises on
        a file that is unreadable or not in our format.
        """
        path = tuner.cache_mgr.get_file(tuner.cache_key)
        if not path:
            return {}, None
        doc = json.loads(_read_regular_file(path))
        if not isinstance(doc, dict):
            raise ValueError("the file does not hold a JSON object")
        target = doc.pop("target", None)
        if doc.pop("configs_data", None) != tuner.configs_data:
            return {}, target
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
        return entries, target

    class _StoreLock:
        """Exclusive lock on a file beside the cache file, held across one store.

        Without it, two processes that read, merge and replace the file at the
        same moment each drop the other's new entries. ``acquire`` returns None,
        or why the lock could not be taken: with ``held_elsewhere`` set another
        process holds it (the store then waits for a later try), otherwise
        locking itself failed (the store then goes ahead unlocked).
        """

        def __init__(self, tuner):
            self.fd = None
            self.held_elsewhere = False
            cache_dir = getattr(tuner.cache_mgr, "cache_dir", None)
            self.path = os.path.join(cache_dir, tuner.cache_key + ".lock") if cache_dir else None

        def acquire(self):
            if self.path is None:
                return "the cache manager has no directory to lock in"
            try:
                import fcntl
            except ImportError:
                return "file locks are not available on this platform"
            try:
                # Never through a link: a planted symlink would make the store
                # create or lock a file of someone else's choosing.
                self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                                  0o644)
                if not stat.S_ISREG(os.fstat(self.fd).st_mode):
                    raise ValueError("it is not a regular file")
                abandoned = self.path in _abandoned_locks
                deadline = time.monotonic() + _LOCK_TIMEOUT_S
                while True:
                    try:
                        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        return None
                    except BlockingIOError:
                        if abandoned or time.monotonic() > deadline:
                            break
                        time.sleep(0.005)
            except Exception as exc:
                self.release()
                return "cannot lock %s (%s: %s)" % (self.path, type(exc).__name__, exc)
            self.release()
            self.held_elsewhere = True
            if abandoned:
                return "%s is held by another process, and this process no longer waits for it" % self.path
            _abandoned_locks.add(self.path)
            return ("%s is still held by another process after %g s; this process stops waiting for it"
                    % (self.path, _LOCK_TIMEOUT_S))

        def release(self):
            # Closing the descriptor drops the lock; the lock file stays for the next store.
            if self.fd is not None:
                os.close(self.fd)
                self.fd = None

    def _remove_failed_put(tuner, exc):
        """Remove the temporary folder that the failed ``put`` raising ``exc`` made.

        Triton's file manager writes into a new folder ``tmp.pid_<pid>_<uuid>`` of
        its directory and renames the file out of it; a write that fails (disk
        full, file too large) leaves the folder, with part of the file, behind.
        Other folders of that pattern belong to other stores, of other processes
        or of other threads of this one, which may be about to write into them;
        so the folder is taken from the failed call's own frame (the manager's
        ``temp_dir``), and removed only while it holds nothing but this file.
        """
        cache_dir = getattr(tuner.cache_mgr, "cache_dir", None)
        if not cache_dir:
            return
        temp_dir = None
        trace = exc.__traceback__
        while trace is not None:
            if trace.tb_frame.f_code is FileCacheManager.put.__code__:
                temp_dir = trace.tb_frame.f_locals.get("temp_dir")
                break
            trace = trace.tb_next
        if not isinstance(temp_dir, str):
            # Another manager, or the put failed before it named its folder.
            return
        if (os.path.dirname(temp_dir) != cache_dir
                or not os.path.basename(temp_dir).startswith("tmp.pid_%d_" % os.getpid())):
            return
        try:
            # A real folder, not a link to one somewhere else.
            if not stat.S_ISDIR(os.lstat(temp_dir).st_mode):
                return
            contents = os.listdir(temp_dir)
            if contents not in ([], [tuner.cache_key]):
                return
            if contents:
                os.unlink(os.path.join(temp_dir, tuner.cache_key))
            os.rmdir(temp_dir)
        except OSError:
            # The store's own failure is the one to report.
            pass

    def _store_entries(tuner):
        """Write the tuner's cache, merged with what other processes stored.

        Read, merge and replace happen under the store lock. Returns whether the
        store waits for a lock another process holds, and a list of problems
        worth one warning (empty when all went well).
        """
        problems = []
        lock = _StoreLock(tuner)
        lock_problem = lock.acquire()
        if lock.held_elsewhere:
            # Writing unlocked would race the holder's read, merge and replace, and
            # one of the two would drop the other's entries. Ours stay in memory
            # until a launch, or the exit hook, finds the lock free.
            problems.append("choices kept in memory for now; the next launch of this kernel that finds the lock "
                            "free stores them, or else the interpreter's normal exit if the lock is free by "
                            "then (%s)" % lock_problem)
            return True, problems
        if lock_problem is not None:
            problems.append("stored without a lock, so choices other processes store at the same moment "
                            "may be lost (%s)" % lock_problem)
        try:
            try:
                on_disk, target = _read_document(tuner)
            except Exception:
                # Unreadable: our complete document replaces it.
                on_disk, target = {}, None
            if target == tuner.target:
                for key, config in on_disk.items():
                    if key not in tuner.cache:
                        tuner.cache[key] = config
            doc = {"configs_data": tuner.configs_data, "target": tuner.target}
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
            # The manager writes a temporary file and renames it over the old one,
            # so readers, and a writer killed half-way, never leave half a file.
            try:
                tuner.cache_mgr.put(json.dumps(doc), tuner.cache_key)
            except BaseException as exc:
                _remove_failed_put(tuner, exc)
                raise
        finally:
            lock.release()
        if unstored:
            problems.append("keys JSON cannot hold are kept for this process only: %r" % (unstored,))
        return False, problems

    def _store_waiting_at_exit():
        # Stores that still wait: a lock held through the exit costs them.
        for tuner in list(_waiting_stores.values()):
            tuner._store()

    atexit.register(_store_waiting_at_exit)

    def _benchmark_arguments(kwargs):
        """Keyword arguments for Triton's ``Autotuner`` that keep its benchmarker choice.

        Triton treats any ``warmup`` or ``rep`` as a request for its deprecated
        benchmarking path, which warns and throws away a ``do_bench`` the caller
        gave. Settings equal to its benchmarker's own defaults change nothing and
        are dropped; a caller's ``do_bench`` times the kernel its own way, so
        nothing may replace it.
        """
        if kwargs.get("warmup") == _DEFAULT_WARMUP:
            kwargs["warmup"] = None
        if kwargs.get("rep") == _DEFAULT_REP:
            kwargs["rep"] = None
        if kwargs.get("do_bench") is not None:
            kwargs["warmup"] = None
            kwargs["rep"] = None
            if "use_cuda_graph" in kwargs:
                kwargs["use_cuda_graph"] = False
        return kwargs

    class ConfigMemo(Autotuner):
        """Triton ``Autotuner`` whose choices persist in Triton's cache."""

        def __init__(self, *args, **kwargs):
            Autotuner.__init__(self, *args, **_benchmark_arguments(kwargs))
            self.configs_data = [config_to_dict(config) for config in self.configs]
            self._store_warned = False
            self.cache_key = None
            self.cache_mgr = None
            # The GPU target is read at the first launch, not here: decorating a
            # kernel at import must not start the GPU driver. Until then the
            # stored entries are held on trust.
            self.target = None
            self._stored_target = None
            self._loaded_keys = ()
            kernel_key = getattr(self.fn, "cache_key", None)
            if isinstance(kernel_key, str):
                self.cache_key = "velmora_triton_autotune_" + kernel_key
                # A broken cache must never stop the kernel's module from importing:
                # warn and tune as if nothing was stored.
                try:
                    self.cache_mgr = get_cache_manager(_MANAGER_KEY)
                    entries, self._stored_target = _read_document(self)
                    self.cache.update(entries)
                    self._loaded_keys = tuple(entries)
                except Exception as exc:
                    warnings.warn(
                        "velmora: ignoring the Triton autotune cache file %s (%s: %s); tuning again"
                        % (self.cache_key, type(exc).__name__, exc),
                        RuntimeWarning,
                    )
            # Without a kernel cache key there is nothing to name the file after
            # (interpreted kernels, for one): tune as Triton's own autotuner does.
            self._cache_size = len(self.cache)

        def _check_target(self):
            self.target = _target_identity()
            if self._stored_target != self.target:
                # Tuned for another GPU or Triton: launching those choices
                # unbenchmarked could fail, so every such key is tuned again.
                for key in self._loaded_keys:
                    self.cache.pop(key, None)
                self._cache_size = len(self.cache)
            self._loaded_keys = ()

        def run(self, *args, **kwargs):
            if self.target is None and self.cache_mgr is not None:
                self._check_target()
            ret = Autotuner.run(self, *args, **kwargs)
            # Also true while a store waits for the lock: nothing else is checked
            # at a launch, so one that has nothing to store never touches the disk.
            if self._cache_size < len(self.cache):
                if self.cache_mgr is None:
                    self._cache_size = len(self.cache)
                else:
                    self._store()
            return ret

        def _store(self):
            # The kernel has run already: a failed store costs only the reuse.
            try:
                waiting, problems = _store_entries(self)
            except Exception as exc:
                waiting, problems = False, ["could not store the choices, they are kept for this process only "
                                            "(%s: %s)" % (type(exc).__name__, exc)]
            if problems and not self._store_warned:
                self._store_warned = True
                warnings.warn(
                    "velmora: Triton autotune cache file %s: %s" % (self.cache_key, "; ".join(problems)),
                    RuntimeWarning,
                )
            if waiting:
                # ``_cache_size`` stays behind, so the next launch tries again.
                _waiting_stores[id(self)] = self
            else:
                _waiting_stores.pop(id(self), None)
                self._cache_size = len(self.cache)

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

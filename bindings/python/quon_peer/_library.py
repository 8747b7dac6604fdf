"""Finding and loading the C library libquonpeer.

Looked for in this order:
  1. QUON_PEER_LIBRARY: the library's path; nothing else is tried then.
  2. QUON_PEER_PREFIX: the prefix that `cmake --install --prefix` was given
     (its lib/, lib/<multiarch>/ and lib64/).
  3. The dynamic loader: ld.so.cache (a Debian package, or a prefix that
     ldconfig knows), LD_LIBRARY_PATH.
  4. lib directories under this Python's prefixes, /usr/local and /usr, for a
     library installed where ldconfig was not run.
  5. The build trees of the repository checkout this package sits in.
The error names only what was tried: the loader's answer and the existing
directories that were looked in.
"""

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path


def soname(major):
    return f"libquonpeer.so.{major}"


def _libdirs(prefix):
    multiarch = getattr(sys.implementation, "_multiarch", "")
    names = ["lib"] + ([os.path.join("lib", multiarch)] if multiarch else []) + ["lib64"]
    return [os.path.join(prefix, name) for name in names]


def _checkout_build_dirs():
    # bindings/python/quon_peer/ of a checkout; an installed copy (site- or
    # dist-packages) has no repository around it.
    root = Path(__file__).resolve().parents[3]
    if not (root / "client" / "capi").is_dir() or not (root / "bindings" / "python").is_dir():
        return []
    return [str(tree / "client" / "capi") for tree in sorted(root.glob("build*")) if tree.is_dir()]


def _existing(dirs):
    return [d for d in dict.fromkeys(dirs) if os.path.isdir(d)]


def load(major, declare):
    """The loaded library of the given major version, its functions declared
    by declare(lib); ImportError naming what was tried when there is none."""
    name = soname(major)
    tried = []

    def attempt(candidate):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{candidate} ({e})")
            return None
        declare(lib)
        version = lib.quon_peer_version().decode()
        if int(version.split(".")[0]) != major:
            tried.append(f"{candidate} (version {version}; this module needs {major})")
            return None
        return lib

    explicit = os.environ.get("QUON_PEER_LIBRARY")
    if explicit:
        lib = attempt(explicit)
        if lib is None:
            raise ImportError("libquonpeer not loaded from QUON_PEER_LIBRARY: " + tried[0])
        return lib

    prefix = os.environ.get("QUON_PEER_PREFIX")
    prefix_dirs = _existing(_libdirs(prefix)) if prefix else []
    if prefix and not prefix_dirs:
        tried.append(f"QUON_PEER_PREFIX={prefix} (no lib directory there)")
    lib = _first_in(prefix_dirs, name, attempt)
    if lib is not None:
        return lib
    lib = attempt(name)  # the dynamic loader
    if lib is not None:
        return lib
    found = ctypes.util.find_library("quonpeer")
    if found and found != name:
        lib = attempt(found)
        if lib is not None:
            return lib
    dirs = [d for d in _existing(sum((_libdirs(p) for p in (sys.prefix, sys.base_prefix, "/usr/local", "/usr")), []))
            if d not in prefix_dirs] + _checkout_build_dirs()
    lib = _first_in(dirs, name, attempt)
    if lib is not None:
        return lib
    dirs = prefix_dirs + dirs
    raise ImportError(
        f"{name} not found. Tried: " + "; ".join(tried)
        + (f". Not in: {', '.join(dirs)}" if dirs else "")
        + ". Install the library (Debian: libquonpeer1), or set QUON_PEER_PREFIX to the prefix it was"
        " installed to (cmake --install --prefix), or QUON_PEER_LIBRARY to its path")


def _first_in(dirs, name, attempt):
    for d in dirs:
        path = os.path.join(d, name)
        if os.path.exists(path):
            lib = attempt(path)
            if lib is not None:
                return lib
    return None

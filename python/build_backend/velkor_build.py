# SPDX-License-Identifier: MIT
"""Build backend of the velkor package: setuptools as installed with the
interpreter (on Debian, python3-setuptools), so that `pip install ./python`
needs no download.  pip's isolated build environment hides the
interpreter's own packages; this puts their directories back at the end of
the search path before handing every hook to setuptools."""

import site
import sys

# In a virtual environment the base interpreter's directories come last, so
# its wheel package serves when the environment has none.
for _dir in site.getsitepackages() + site.getsitepackages([sys.base_prefix]):
    if _dir not in sys.path:
        sys.path.append(_dir)

try:
    from setuptools.build_meta import *  # noqa: F401,F403 - the PEP 517 hooks
except ImportError as exc:  # pragma: no cover - depends on the machine
    raise ImportError("building velkor needs setuptools installed with this Python "
                      "(Debian: python3-setuptools)") from exc


# setuptools would ask pip for "wheel"; the interpreter's own copy (Debian:
# python3-wheel) is already on the path above.
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []

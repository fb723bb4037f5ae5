# SPDX-License-Identifier: MIT
"""`pip install ./python` works without a network: no build requirements
to download, the interpreter's own setuptools builds the wheel."""

import os
import shutil
import subprocess
import sys

from conftest import ROOT


def test_pip_install_offline(tmp_path):
    # A copy, so that the build leaves nothing in the source tree.
    src = shutil.copytree(ROOT / "python", tmp_path / "src",
                          ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                        "__pycache__"))
    site = tmp_path / "site"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS="", PIP_NO_CACHE_DIR="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--target",
                        str(site), str(src)], env=env, capture_output=True, text=True,
                       timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    env = dict(os.environ, PYTHONPATH=str(site))
    r = subprocess.run([sys.executable, "-c", "import velkor; print(velkor.__file__); "
                        "print(velkor.version()[1] >> 24)"], env=env, capture_output=True,
                       text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    path, major = r.stdout.split()
    assert path == str(site / "velkor" / "__init__.py") and major == "2"

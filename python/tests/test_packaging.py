# SPDX-License-Identifier: MIT
"""`pip install ./python` works without a network: no build requirements
to download, the in-tree backend builds the wheel with the standard library
(no setuptools, no wheel package), also in a fresh virtual environment of
another interpreter."""

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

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


def interpreters():
    """Python 3.11 or later found here, each once: this one, the system's and
    those on PATH under their versioned names."""
    found, seen = [], set()
    names = [sys.executable, "/usr/bin/python3"] + [f"python3.{m}" for m in range(11, 15)]
    for name in names:
        path = shutil.which(name)
        if not path:
            continue
        r = subprocess.run([path, "-c", "import sys, os; print(os.path.realpath(sys.executable)); "
                            "print(sys.version_info >= (3, 11))"], capture_output=True, text=True)
        if r.returncode != 0:
            continue
        real, new_enough = r.stdout.split()
        if new_enough == "True" and real not in seen:
            seen.add(real)
            found.append(path)
    return found


@pytest.mark.parametrize("python", interpreters())
def test_pip_install_in_a_fresh_venv(tmp_path, python):
    src = shutil.copytree(ROOT / "python", tmp_path / "src",
                          ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                        "__pycache__"))
    venv = tmp_path / "venv"
    r = subprocess.run([python, "-m", "venv", str(venv)], capture_output=True, text=True,
                       timeout=240)
    if r.returncode != 0:
        pytest.skip(f"{python} cannot make a virtual environment: {r.stderr.strip()}")
    vpy = str(venv / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS="", PIP_NO_CACHE_DIR="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    # Whatever the environment holds, the build must not need these.
    subprocess.run([vpy, "-m", "pip", "uninstall", "-y", "setuptools", "wheel"], env=env,
                   capture_output=True, timeout=240)
    wheels = tmp_path / "wheels"
    r = subprocess.run([vpy, "-m", "pip", "wheel", "--no-deps", "-w", str(wheels), str(src)],
                       env=env, capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    (wheel,) = wheels.glob("velkor-*-py3-none-any.whl")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        assert "velkor/__init__.py" in names and "velkor-2.1.15.dist-info/RECORD" in names
        assert z.testzip() is None
    r = subprocess.run([vpy, "-m", "pip", "install", str(wheel)], env=env, capture_output=True,
                       text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([vpy, "-c", "import velkor; print(velkor.__file__); "
                        "print(velkor.version()[1] >> 24)"], env=env, capture_output=True,
                       text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    path, major = r.stdout.split()
    assert path.startswith(str(venv)) and major == "2"


def test_archives_carry_the_licence(tmp_path):
    # The licence's notice goes with every copy: the wheel and the sdist
    # hold its text, and the wheel's metadata names it.
    src = shutil.copytree(ROOT / "python", tmp_path / "src",
                          ignore=shutil.ignore_patterns("tests", "build", "__pycache__"))
    out = tmp_path / "out"
    out.mkdir()
    build = ("import sys, velkor_build as b; "
             "print(b.build_wheel(sys.argv[1])); print(b.build_sdist(sys.argv[1]))")
    r = subprocess.run([sys.executable, "-c", build, str(out)], capture_output=True, text=True,
                       cwd=src / "build_backend", timeout=120)
    assert r.returncode == 0, r.stderr
    wheel, sdist = r.stdout.split()
    text = (ROOT / "LICENSE").read_bytes()
    with zipfile.ZipFile(out / wheel) as z:
        info = "velkor-2.1.15.dist-info"
        assert z.read(f"{info}/licenses/LICENSE") == text
        metadata = z.read(f"{info}/METADATA").decode()
        assert "\nLicense: MIT\n" in metadata and "\nLicense-File: LICENSE\n" in metadata
        assert f"{info}/licenses/LICENSE," in z.read(f"{info}/RECORD").decode()
    with tarfile.open(out / sdist) as tar:
        assert tar.extractfile("velkor-2.1.15/LICENSE").read() == text

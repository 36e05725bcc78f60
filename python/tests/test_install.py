# SPDX-License-Identifier: MIT
"""The package installs into a fresh virtual environment with no index."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(HERE)


class InstallTest(unittest.TestCase):
    def test_pip_installs_it_offline_into_a_fresh_venv(self):
        try:
            import ensurepip  # noqa: F401  Debian's python3-venv brings it
        except ImportError:
            self.skipTest("this Python makes no virtual environment with pip (python3-venv)")
        folder = tempfile.mkdtemp(prefix="vepaudio-py-venv.")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        venv = os.path.join(folder, "venv")
        # Outside any venv's own settings: only what a user's shell has.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, env=env, timeout=120)
        python = os.path.join(venv, "bin", "python")
        out = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                              "--disable-pip-version-check", HERE],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=env, cwd=folder, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout)

        with open(os.path.join(TOP, "CMakeLists.txt")) as f:
            version = re.search(r"^project\(vepaudio VERSION ([0-9.]+)", f.read(), re.M).group(1)
        shown = subprocess.run(
            [python, "-c", "import vepaudio, sys; print(vepaudio.__version__, vepaudio.__file__)"],
            stdout=subprocess.PIPE, text=True, env=env, cwd=folder, check=True, timeout=60)
        got_version, where = shown.stdout.split()
        self.assertEqual(got_version, version)
        self.assertTrue(where.startswith(venv), where)


if __name__ == "__main__":
    unittest.main()

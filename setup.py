# SPDX-License-Identifier: MIT
"""Builds the extension trelk._trelk with CMake (python/CMakeLists.txt),
as the repository's own build does, and puts it in the package; the rest
of the package's description is in pyproject.toml."""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        source = os.path.dirname(os.path.abspath(__file__))
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DTRELK_BUILD_TESTS=OFF", "-DTRELK_BUILD_PYTHON=ON",
                        f"-DTRELK_PYTHON={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "trelk_python", "--parallel",
                        str(min(os.cpu_count() or 1, 6))], check=True)
        built = glob.glob(os.path.join(build, "python", "trelk", "_trelk*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build}/python/trelk, found {built}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[Extension("trelk._trelk", sources=[])], cmdclass={"build_ext": CMakeBuild})

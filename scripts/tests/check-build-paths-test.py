#!/usr/bin/env python3
"""Cases of scripts/check-build-paths.py on small compile_commands.json files of its own:
each case writes the commands of a made-up checkout (/w/src, built in /w/src/build or in
/w/out) and says whether the check must refuse them and what it must print.
Run: scripts/tests/check-build-paths-test.py"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check_build_paths = checkcases.load("check-build-paths.py")

SRC = "/w/src"
BUILD = "/w/src/build"
CXX = "/usr/bin/ccache /usr/bin/c++"


def command(source, flags="", directory=BUILD, obj="a.o"):
    """One entry as CMake's Ninja generator writes it."""
    return {
        "directory": directory,
        "command": f"{CXX} {flags} -I{SRC}/platform/include -isystem {SRC}/libs/x/include -O2 "
        f"-MD -MT {obj} -MF {obj}.d -o {obj} -c {source}",
        "file": source,
    }


# The paths source as the build compiles it: with the folders in its definitions.
PATHS = command(f"{SRC}/platform/testing/BuildPaths.cpp",
                f'-DCV_PATHS_SOURCE_DIR=\\"{SRC}\\" -DCV_PATHS_BIN_DIR=\\"{BUILD}/bin\\"', obj="paths.o")

# (name, entries besides PATHS (None: PATHS left out), build folder, refused?, a text the output must hold)
CASES = [
    ("include folders, object, dependency file and source", [command(f"{SRC}/core/A.cpp")], BUILD, False,
     "ok: 2 compile commands"),
    ("the paths source alone holds the folders", [], BUILD, False, "BuildPaths.cpp alone"),
    ("a definition with the checkout", [command(f"{SRC}/core/A.cpp", f'-DCV_SOURCE_DIR=\\"{SRC}\\"')], BUILD,
     True, f'{SRC}/core/A.cpp: -DCV_SOURCE_DIR="{SRC}"'),
    ("a definition with a file below the checkout",
     [command(f"{SRC}/core/A.cpp", f'-DDATA=\\"{SRC}/core/tests/data\\"')], BUILD, True,
     f'-DDATA="{SRC}/core/tests/data"'),
    ("a definition with the build folder's bin", [command(f"{SRC}/core/A.cpp", f'-DCV_BIN_DIR=\\"{BUILD}/bin\\"')],
     BUILD, True, f'-DCV_BIN_DIR="{BUILD}/bin"'),
    ("a build folder outside the checkout", [command(f"{SRC}/core/A.cpp", '-DOUT=\\"/w/out/bin\\"', "/w/out")],
     "/w/out", True, '-DOUT="/w/out/bin"'),
    ("Qt's test case folders", [command(f"{SRC}/gui/T.cpp", f'-DQT_TESTCASE_BUILDDIR=\\"{BUILD}/gui\\"')], BUILD,
     True, "QT_TESTCASE_BUILDDIR"),
    ("a prefix map", [command(f"{SRC}/core/A.cpp", f"-fdebug-prefix-map={SRC}=.")], BUILD, True,
     f"-fdebug-prefix-map={SRC}=."),
    ("a sibling folder that starts alike", [command(f"{SRC}/core/A.cpp", '-DOTHER=\\"/w/src-old/x\\"')], BUILD,
     False, "ok"),
    ("a system path in a definition", [command(f"{SRC}/core/A.cpp", '-DLIB=\\"/usr/lib/libnss_wrapper.so\\"')],
     BUILD, False, "ok"),
    ("a file name alone in a definition", [command(f"{SRC}/core/A.cpp", '-DSTUB_NAME=\\"cvservicestub\\"')], BUILD,
     False, "ok"),
    ("a generated source in the build folder", [command(f"{BUILD}/gui/x_autogen/mocs.cpp")], BUILD, False, "ok"),
    ("a source named like the paths source elsewhere",
     [command(f"{SRC}/core/testing/BuildPaths.cpp", f'-DTOP=\\"{SRC}\\"')], BUILD, True,
     f"{SRC}/core/testing/BuildPaths.cpp"),
    ("the paths source left out", None, BUILD, True, "is not among the 1 compile commands"),
    ("the arguments form", [{"directory": BUILD, "file": f"{SRC}/core/A.cpp",
                             "arguments": ["c++", f"-DX=\"{SRC}\"", "-o", "a.o", "-c", f"{SRC}/core/A.cpp"]}],
     BUILD, True, f'-DX="{SRC}"'),
    ("a source given relative to the build folder", [command("../core/A.cpp")], BUILD, False, "ok"),
    ("a forced include of a file of the checkout", [command(f"{SRC}/core/A.cpp", f"-include {SRC}/core/Pre.h")],
     BUILD, True, f"{SRC}/core/Pre.h"),
    ("two findings in one command",
     [command(f"{SRC}/core/A.cpp", f'-DA=\\"{SRC}\\" -DB=\\"{BUILD}\\"')], BUILD, True, "2 arguments name"),
]


def run_case(entries, build):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "compile_commands.json")
        with open(path, "w") as f:
            json.dump(entries, f)
        return checkcases.run_main(check_build_paths.main, [SRC, build, path], with_stderr=True)


def main():
    tally = checkcases.Tally()
    for name, entries, build, refused, expected in CASES:
        listed = [PATHS] + entries if entries is not None else [command(f"{SRC}/core/A.cpp")]
        rc, out = run_case(listed, build)
        tally.judge(name, rc, out, refused, expected)
    # A file that is not there is an error of its own (exit 2), not a pass.
    rc, out = checkcases.run_main(check_build_paths.main, [SRC, BUILD, "/nonexistent/compile_commands.json"],
                                  with_stderr=True)
    tally.check("a missing file", rc == 2 and "cannot read" in out, f"exit {rc}\n{out}")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Cases of scripts/check-setting-names.py on small trees of its own: each case writes a
catalogue of three entries, one production (or test) file and maybe an allowlist, and
says whether the names check must refuse the tree and what it must print.
Run: scripts/tests/check-setting-names-test.py"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkcases  # noqa: E402

check_setting_names = checkcases.load("check-setting-names.py")

# The catalogue of every case, in the layout of shared/SettingsCatalogue.h (a key pattern
# over two lines, a default value's entry with an empty name).
CATALOGUE = r"""#pragma once
// "NotAValue" in a comment of the catalogue is no entry.
inline constexpr const char* kAtRoot[] = {"", nullptr};
inline constexpr const char* kAtDirectory[] = {"LdapUsers",
                                               "Vaults\\*\\LdapUsers", nullptr};
// clang-format off
inline constexpr Setting kServerPort{Root::kServer, kAtRoot, "ServerPort", ValueKind::kDword, 3030, 1, 65534, {}, Freshness::kAtStart, Road::kNone};
inline constexpr Setting kDirectoryServer{Root::kServer, kAtDirectory, "Server", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
inline constexpr Setting kVaultFolder{Root::kServer, kAtDirectory, "", ValueKind::kString, 0, 0, 0, {}, Freshness::kOnEachUse, Road::kWrite};
// clang-format on
"""

# (name, {file: text}, extra arguments, refused?, a text the output must hold)
CASES = [
    ("a value name as a literal", {"core/a/Port.cpp": 'auto n = "ServerPort";\n'}, [], True,
     'core/a/Port.cpp:1: "ServerPort"'),
    ("a value name in another case", {"core/a/Port.cpp": '\nauto n = "serverport";\n'}, [], True,
     'core/a/Port.cpp:2: "serverport"'),
    ("a value name in a comment", {"core/a/Port.cpp": '// reads "ServerPort"\n/* "Server" */ int x;\n'}, [], False,
     "1 files"),
    ("the catalogue's own source", {"shared/SettingsCatalogue.cpp": 'auto n = "ServerPort";\n'}, [], False, ""),
    ("a test source", {"core/a/tests/PortTest.cpp": 'auto n = "ServerPort";\n'}, [], False, ""),
    ("a test file beside production", {"core/a/PortTest.cpp": 'auto n = "ServerPort";\n'}, [], False, ""),
    ("a fuzz target", {"core/fuzz/port.cpp": 'auto n = "ServerPort";\n'}, [], False, ""),
    ("a build folder", {"build-x/gen/port.cpp": 'auto n = "ServerPort";\n'}, [], False, ""),
    ("a key name as a literal", {"core/a/Dir.cpp": 'open(key, "ldapusers");\n'}, [], True, '"ldapusers"'),
    ("a key path with a key name", {"core/a/Dir.cpp": 'path("%s\\\\%s\\\\LdapUsers", a, b);\n'}, [], True,
     '"%s\\%s\\LdapUsers"'),
    ("a help text naming a folder", {"core/a/Use.cpp": 'puts("goes into <local>\\\\Vaults here");\n'}, [], False,
     ""),
    ("a full key path with spaces", {"core/a/Use.cpp": 'k("Software\\\\Q A\\\\Vaults\\\\x");\n'}, [], True,
     '"Software\\Q A\\Vaults\\x"'),
    ("the key paths' home", {"shared/RegistryKeys.h": 'auto k = "Software\\\\Q\\\\Vaults";\n'}, [], False, ""),
    ("a raw literal", {"core/a/Raw.cpp": 'auto n = R"x(ServerPort)x";\n'}, [], True, '"ServerPort"'),
    ("a numbered family of values", {"core/a/Num.cpp": 'snprintf(b, n, "ServerPort%x", i);\n'}, [], True,
     '"ServerPort%x"'),
    ("a number format beside a word", {"core/a/Num.cpp": 'snprintf(b, n, "port %d", i);\n'}, [], False, ""),
    ("a word inside a longer text", {"core/a/Log.cpp": 'log("ServerPort is wrong");\n'}, [], False, ""),
    ("a character literal beside a value name", {"core/a/Chr.cpp": "char c = '\"'; int d = 1'000;\n"}, [], False,
     ""),
    ("a read of a value the catalogue lacks",
     {"core/a/Read.cpp": 'plat::regGetDword(key, "", "RetriesCount", v);\n'}, [], True,
     'core/a/Read.cpp:1: "RetriesCount" not in the catalogue'),
    ("a read in a comment", {"core/a/Read.cpp": '// plat::regGetDword(key, "", "RetriesCount", v);\nint x;\n'}, [],
     False, ""),
    ("a read through the entry", {"core/a/Read.cpp": 'plat::regGetDword(key, "Sub", settings::kServerPort.value, v);\n'},
     [], False, ""),
    ("the Registry holder's read", {"core/a/Read.cpp": 'reg.mbQueryDword("Threads", v);\n'}, [], True,
     '"Threads" not in the catalogue'),
    ("a raw write over two lines",
     {"core/a/Write.cpp": 'x;\nRegSetValueEx(key,\n  "Level", 0, REG_DWORD, (BYTE*)&v, 4);\n'}, [], True,
     'core/a/Write.cpp:3: "Level" not in the catalogue'),
    ("a helper read with a nested call", {"core/a/Read.cpp": 'guiQueryDwordOr(k, f(a, b), g("x", "y"));\n'}, [],
     False, ""),
    ("a helper read of an unknown value", {"core/a/Read.cpp": 'guiQueryDwordOr(key, "Retries", 3);\n'}, [], True,
     '"Retries" not in the catalogue'),
    ("a key holder's member write", {"core/a/Write.cpp": 'key.SetDWORDValue("Depth", 3);\n'}, [], True,
     '"Depth" not in the catalogue'),
    ("a default value's read", {"core/a/Read.cpp": 'gzQueryString(key, "");\n'}, [], False, ""),
    ("a python literal", {"scripts/set.py": "name = 'ServerPort'  # \"Server\" here is a comment\n"}, [], True,
     'scripts/set.py:1: "ServerPort"'),
    ("a python comment", {"scripts/set.py": "# 'ServerPort'\nx = 1\n"}, [], False, ""),
    ("a shell word in quotes", {"scripts/set.sh": 'cvreg set "$key" "serverport" 1\n'}, [], True,
     '"serverport"'),
    ("a shell comment", {"scripts/set.sh": "# set 'ServerPort'\necho done\n"}, [], False, ""),
    ("an allowed literal",
     {"core/a/Ui.cpp": 'title("Server");\n', "scripts/setting-names-allow.txt": "core/a/Ui.cpp:Server  # a title\n"},
     [], False, ""),
    ("an allowance without a reason",
     {"core/a/Ui.cpp": 'title("Server");\n', "scripts/setting-names-allow.txt": "core/a/Ui.cpp:Server\n"}, [], True,
     "want `path:literal  # reason`"),
    ("an allowance that allows nothing",
     {"core/a/Ui.cpp": "int x;\n", "scripts/setting-names-allow.txt": "core/a/Ui.cpp:Server  # a title\n"}, [], True,
     "allows nothing"),
    ("an allowance outside the area", {"core/a/Ui.cpp": "int x;\n",
                                       "scripts/setting-names-allow.txt": "gui/Ui.cpp:Server  # a title\n"},
     ["--area", "core"], False, ""),
    ("a literal outside the area", {"gui/Port.cpp": 'auto n = "ServerPort";\n'}, ["--area", "core"], False, "0 files"),
    ("a literal inside the area", {"core/b/Port.cpp": 'auto n = "ServerPort";\n'}, ["--area", "gui", "core"], True,
     "core/b/Port.cpp:1"),
    ("a literal in a left-out file", {"core/b/Port.cpp": 'auto n = "ServerPort";\n'},
     ["--area", "core", "--skip", "core/b/Port.cpp"], False, ""),
]


def main():
    tally = checkcases.Tally()
    for name, files, extra, refused, expected in CASES:
        rc, out = checkcases.run_on_tree(check_setting_names.main, {"shared/SettingsCatalogue.h": CATALOGUE, **files},
                                         extra)
        tally.judge(name, rc, out, refused, expected)
    # The catalogue is read as it is written: its value names and its key names.
    with tempfile.TemporaryDirectory() as top:
        checkcases.write_tree(top, {"shared/SettingsCatalogue.h": CATALOGUE})
        values, keys = check_setting_names.read_catalogue(top)
    names_right = sorted(values) == ["server", "serverport"] and sorted(keys) == ["ldapusers", "vaults"]
    tally.check("the catalogue's names", names_right, f"{sorted(values)} {sorted(keys)}")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())

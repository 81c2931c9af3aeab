#!/usr/bin/env python3
"""scripts/check-includes.py on small trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check-includes.py")

# One file of each level, each including the one below it, and the dispatcher
# the commands and tasks below it.
CLEAN = {
    "platform/dispatch.h": [],
    "platform/dispatch.cpp": ["platform/dispatch.h"],
    "util/thread.h": ["platform/dispatch.h"],
    "util/crypto/aescipher.h": ["util/thread.h"],
    "log/log.h": ["util/crypto/aescipher.h"],
    "connect/connection.h": ["log/log.h"],
    "core/connectioninfo.h": ["connect/connection.h"],
    "filter/filter.h": ["core/connectioninfo.h"],
    "api/authapi.h": ["filter/filter.h"],
    "protocol/vpnconnector.h": ["api/authapi.h"],
    "task/task.h": ["protocol/vpnconnector.h"],
    "command/command.h": ["task/task.h"],
    "core/vpncore.h": ["command/command.h"],
    "core/vpncore.cpp": ["core/vpncore.h", "task/task.h"],
    "service/xpcservicemanager.h": ["core/vpncore.h"],
    "service/main.cpp": ["service/xpcservicemanager.h", "platform/dispatch.h"],
}


# The build's lists of the clean tree's sources; service/main.cpp is the
# daemon's own.
LISTS = {
    "PELLORIX_PLATFORM_SOURCES": ["platform/dispatch.cpp"],
    "PELLORIX_COMMANDS_SOURCES": ["core/vpncore.cpp"],
}


def cmake_lists(lists):
    text = "# The layers.\n"
    for name, files in lists.items():
        text += f"set({name}\n" + "".join(f"  {f}\n" for f in files) + ")\n"
    return text


def with_changes(changes):
    tree = {path: list(includes) for path, includes in CLEAN.items()}
    for path, includes in changes.items():
        tree.setdefault(path, []).extend(includes)
    return tree


CASES = [
    # name, the tree, the exit status, texts the output names ("!": does not)
    ("clean tree", CLEAN, 0, []),
    # No circle: nothing includes this task.
    ("a task includes the dispatcher", with_changes({"task/filterontask.cpp": ["task/task.h", "core/vpncore.h"]}), 1,
     ['task/filterontask.cpp:2: includes "core/vpncore.h"', "commands and tasks must not include dispatcher",
      "!include circle"]),
    ("a task includes the dispatcher in a circle", with_changes({"task/task.cpp": ["task/task.h", "core/vpncore.h"]}), 1,
     ['task/task.cpp:2: includes "core/vpncore.h"', "include circle of command/command, core/vpncore, task/task:"]),
    ("platform includes the log", with_changes({"platform/dispatch.cpp": ["log/log.h"]}), 1,
     ['platform/dispatch.cpp:2: includes "log/log.h"', "platform must not include foundation"]),
    ("a circle within one level", with_changes({"util/a.h": ["util/b.h"], "util/b.cpp": ["util/a.h"]}), 1,
     ["include circle of util/a, util/b:", "util/a.h:1 -> util/b.h", "util/b.cpp:1 -> util/a.h"]),
    ("a core file in no level", with_changes({"core/newthing.h": []}), 1,
     ["core/newthing.h: in no level of the table"]),
    ("the build's lists agree", dict(CLEAN, **{"CMakeLists.txt": cmake_lists(LISTS)}), 0, []),
    ("a source in the list of another level",
     dict(CLEAN, **{"CMakeLists.txt": cmake_lists(dict(LISTS, PELLORIX_PLATFORM_SOURCES=["core/vpncore.cpp"],
                                                       PELLORIX_COMMANDS_SOURCES=["platform/dispatch.cpp"]))}), 1,
     ["core/vpncore.cpp: in PELLORIX_PLATFORM_SOURCES of CMakeLists.txt; dispatcher builds in PELLORIX_COMMANDS_SOURCES"]),
    ("a source in no list", dict(with_changes({"filter/filter.cpp": ["filter/filter.h"]}),
                                 **{"CMakeLists.txt": cmake_lists(LISTS)}), 1,
     ["filter/filter.cpp: in no list of CMakeLists.txt; records and protection builds in PELLORIX_RECORDS_SOURCES"]),
    ("a list out of order", dict(with_changes({"platform/ipc.cpp": []}), **{"CMakeLists.txt": cmake_lists(
        dict(LISTS, PELLORIX_PLATFORM_SOURCES=["platform/ipc.cpp", "platform/dispatch.cpp"]))}), 1,
     ["CMakeLists.txt: PELLORIX_PLATFORM_SOURCES is not sorted"]),
]


def make_tree(root, tree):
    """Files of include lines; a text is a file's whole content."""
    for path, content in tree.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            if isinstance(content, str):
                f.write(content)
                continue
            f.write("".join(f'#include "{included}"\n' for included in content))
            f.write("#include <string>\n")


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for name, tree, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, tree)
                run = subprocess.run([sys.executable, SCRIPT, "--root", root],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for text in texts:
                    if text.startswith("!"):
                        self.assertNotIn(text[1:], run.stderr)
                    else:
                        self.assertIn(text, run.stderr)
                if status == 0:
                    self.assertEqual(run.stderr, "")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""scripts/skipped-tests on JUnit files as ctest writes them: each skipped
test listed with the reason its output gave, nothing else listed.

  test_skipped_tests.py SCRIPT"""

import os
import shutil
import subprocess
import sys
import tempfile


def case(name, status, out, skipped=True):
    skip = '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n' if skipped else ""
    return ('\t<testcase name="%s" classname="%s" time="0.01" status="%s">\n%s'
            "\t\t<system-out>%s</system-out>\n\t</testcase>\n" % (name, name, status, skip, out))


def gtest_out(name, reason_lines):
    body = "".join(l + "\n" for l in reason_lines)
    return ("Running main() from gtest_main.cc\n[ RUN      ] %s\n/src/tests/t.cpp:12: Skipped\n%s"
            "[  SKIPPED ] %s (0 ms)\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] %s\n" % (name, body, name, name))


def suite(cases):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="%d">\n%s</testsuite>\n'
            % (len(cases), "".join(cases)))


def main():
    script = sys.argv[1]
    work = tempfile.mkdtemp(prefix="vault-skips-")
    failures = 0
    try:
        # (name, JUnit text or None for a missing file, exit status, output)
        cases = [
            ("a reason and where it was given",
             suite([case("A.Skips", "notrun", gtest_out("A.Skips", ["root reads files whatever their permission bits"])),
                    case("A.Runs", "run", "[ RUN      ] A.Runs\n[       OK ] A.Runs\n", skipped=False)]),
             0, "skipped tests: 1\n  A.Skips: root reads files whatever their permission bits (/src/tests/t.cpp:12)\n"),
            ("a reason over two lines, escaped in the file",
             suite([case("B.Two", "notrun", gtest_out("B.Two", ["needs &lt;root&gt;", "  &amp; a tmpfs"]))]),
             0, "skipped tests: 1\n  B.Two: needs <root> & a tmpfs (/src/tests/t.cpp:12)\n"),
            ("no reason given",
             suite([case("C.Bare", "notrun", gtest_out("C.Bare", [])),
                    case("C.Script", "notrun", "exit 77\n")]),
             0, "skipped tests: 2\n  C.Bare: (gave no reason) (/src/tests/t.cpp:12)\n  C.Script: (gave no reason)\n"),
            ("sorted by name",
             suite([case("Z.Last", "notrun", gtest_out("Z.Last", ["z"])),
                    case("M.Mid", "notrun", gtest_out("M.Mid", ["m"]))]),
             0, "skipped tests: 2\n  M.Mid: m (/src/tests/t.cpp:12)\n  Z.Last: z (/src/tests/t.cpp:12)\n"),
            ("none skipped",
             suite([case("D.Runs", "run", "[       OK ] D.Runs\n", skipped=False)]),
             0, "skipped tests: none\n"),
            ("no file", None, 2, ""),
            ("not XML", "<testsuite", 2, ""),
        ]
        for i, (what, text, want_code, want_out) in enumerate(cases):
            path = os.path.join(work, "junit%d.xml" % i)
            if text is not None:
                with open(path, "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, script, path], capture_output=True, text=True, timeout=60)
            problems = []
            if r.returncode != want_code:
                problems.append("exit %d, expected %d" % (r.returncode, want_code))
            if r.stdout != want_out:
                problems.append("printed %r, expected %r" % (r.stdout, want_out))
            if want_code != 0 and not r.stderr.startswith("skipped-tests: cannot read "):
                problems.append("stderr %r" % r.stderr)
            print("%-4s %s" % ("ok" if not problems else "FAIL", what))
            for p in problems:
                print("     " + p)
            failures += bool(problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The skipped tests of one or more ctest runs, counted and grouped by reason.

    skipped_tests.py BUILD_DIR...

Reads BUILD_DIR/ctest-junit.xml (ctest --output-junit) and the tests' labels
(ctest --show-only=json-v1). A skip is a GoogleTest case that ended in
"[  SKIPPED ]" (the reason is the text GTEST_SKIP printed), also inside a
ctest test that runs a whole test program, or a ctest test that ended with its
skip code (the reason is its last "SKIPPED: ..." line).

A skipped systemd, namespace or GUI test (one labelled system or gui, or one
whose reason names systemd, a namespace, an X server or a session bus) is a
failure when the tests run as root on Debian with CI set: such a machine has
been through scripts/setup.sh and must run them all. KORVAL_ALLOW_SKIP=1
allows it by hand; the reasons are printed either way. Exit status 1 on such a
failure, 2 when a run left no results.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from collections import defaultdict

NEEDED = re.compile(r"systemd|nspawn|namespace|unshare|X server|Xvfb|session bus", re.I)
GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)")
GTEST_SKIP_AT = re.compile(r"^\S+: Skipped$")
SCRIPT_SKIP = re.compile(r"SKIPPED: (.*)$")


def labels_of(build):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True).stdout
    labels = {}
    for test in json.loads(listing).get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels[test["name"]] = set(prop.get("value", []))
    return labels


def gtest_skips(output):
    """(case, reason) for each GoogleTest case of output that was skipped."""
    skips, case, reason, in_reason = [], None, [], False
    for line in output.splitlines():
        if m := GTEST_RUN.match(line):
            case, reason, in_reason = m.group(1), [], False
        elif GTEST_SKIP_AT.match(line) and case:
            in_reason = True
        elif (m := GTEST_SKIPPED.match(line)) and m.group(1) == case:
            skips.append((case, " ".join(reason) or "(no reason given)"))
            case, in_reason = None, False
        elif in_reason and line.strip():
            reason.append(line.strip())
    return skips


def skips_of(build):
    junit = os.path.join(build, "ctest-junit.xml")
    if not os.path.exists(junit):
        return None
    labels = labels_of(build)
    found = []  # (build, test, labels, reason)
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name", "")
        output = "".join(e.text or "" for e in case.iter("system-out"))
        skipped = case.find("skipped")
        cases = gtest_skips(output)
        for gtest_case, reason in cases:
            shown = name if gtest_case == name else f"{name}: {gtest_case}"
            found.append((build, shown, labels.get(name, set()), reason))
        if not cases and (case.get("status") == "notrun" or skipped is not None):
            said = SCRIPT_SKIP.findall(output)
            reason = said[-1].strip() if said else (
                skipped.get("message", "") if skipped is not None else "") or "(no reason given)"
            found.append((build, name, labels.get(name, set()), reason))
    return found


def needed(labels, reason):
    return bool(labels & {"system", "gui"}) or bool(NEEDED.search(reason))


def main(builds):
    skips, missing = [], []
    for build in builds:
        found = skips_of(build)
        if found is None:
            missing.append(build)
        else:
            skips.extend(found)
    for build in missing:
        print(f"skipped tests: no results in {build}/ctest-junit.xml")

    by_reason = defaultdict(list)
    for build, test, labels, reason in skips:
        by_reason[reason].append((build, test, labels))
    print(f"{len(skips)} tests skipped" + (":" if skips else ""))
    for reason, tests in sorted(by_reason.items(), key=lambda item: (-len(item[1]), item[0])):
        print(f"  {len(tests):3d}  {reason}")
        for build, test, _ in tests:
            print(f"         {test} ({build})")

    strict = (os.environ.get("CI") and os.geteuid() == 0 and os.path.exists("/etc/debian_version"))
    must_run = [(b, t, r) for b, t, labels, r in skips if needed(labels, r)]
    if strict and must_run:
        word = "allowed by KORVAL_ALLOW_SKIP=1" if os.environ.get("KORVAL_ALLOW_SKIP") == "1" \
            else "a failure under CI (scripts/setup.sh installs what they need; " \
                 "KORVAL_ALLOW_SKIP=1 allows it by hand)"
        print(f"{len(must_run)} of them systemd, namespace or GUI tests: {word}")
        if os.environ.get("KORVAL_ALLOW_SKIP") != "1":
            return 1
    return 2 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: skipped_tests.py BUILD_DIR...")
    sys.exit(main(sys.argv[1:]))

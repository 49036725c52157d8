#!/usr/bin/env python3
"""Checks the two launchd property lists as configured by the build, and
the installer package's scripts that load the first.

Usage: check_plists.py DAEMON_PLIST HELPER_PATH APP_PLIST APP_HELPER_PATH
                       APP_BUNDLE_ID PREINSTALL POSTINSTALL

DAEMON_PLIST is the job for /Library/LaunchDaemons, which must start
HELPER_PATH (where the runtime component installs the helper). APP_PLIST is
the job an app bundle registers with SMAppService, which must name
APP_HELPER_PATH relative to the bundle (where the appbundle component
installs the helper) and be associated with APP_BUNDLE_ID. Both are the
same job under two labels (launchd must never take one for the other): kept
alive, the same log and exit time-out, each file named after its label.

PREINSTALL must refuse while the app's job is loaded (both would serve the
one socket); POSTINSTALL must take the earlier install's job out without
failing when there is none, and enable the job before loading it (a job
once disabled stays disabled otherwise).
"""
import os
import re
import subprocess
import sys

import plistlib

LABEL = "com.quorvel.helper"
APP_LABEL = "com.quorvel.helper.app"
LOG = "/Library/Logs/com.quorvel.helper.log"


def load(path):
    with open(path, "rb") as f:
        text = f.read()
    if b"@" in text:
        sys.exit(f"{path}: a placeholder was left unconfigured")
    return plistlib.loads(text, fmt=plistlib.FMT_XML)


def expect(path, plist, key, want):
    got = plist.get(key)
    if got != want or type(got) is not type(want):
        sys.exit(f"{path}: {key} is {got!r}, expected {want!r}")


def check_common(path, plist, label):
    expect(path, plist, "Label", label)
    if os.path.basename(path) != label + ".plist":
        sys.exit(f"{path}: not named after its label {label}")
    expect(path, plist, "RunAtLoad", True)
    expect(path, plist, "KeepAlive", True)
    expect(path, plist, "StandardErrorPath", LOG)
    # The helper's own worst case stopping the engine is 5 s + 2 s.
    timeout = plist.get("ExitTimeOut")
    if not isinstance(timeout, int) or timeout <= 7:
        sys.exit(f"{path}: ExitTimeOut {timeout!r} leaves the helper too little time")


def commands(path):
    """The script's command lines (comments and blank lines left out), after
    a syntax check by sh itself."""
    subprocess.run(["sh", "-n", path], check=True)
    with open(path) as f:
        text = f.read()
    if not text.startswith("#!/bin/sh\n"):
        sys.exit(f"{path}: not a /bin/sh script")
    lines = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            lines.append(line)
    return lines


def index_of(path, lines, pattern, what):
    for i, line in enumerate(lines):
        if re.search(pattern, line):
            return i
    sys.exit(f"{path}: no {what}")


def check_preinstall(path):
    lines = commands(path)
    text = "\n".join(lines)
    if f"app_label={APP_LABEL}" not in text:
        sys.exit(f"{path}: does not name the app's job {APP_LABEL}")
    i = index_of(path, lines, r'launchctl print "system/\$app_label"',
                 "look-up of the app's job")
    if not re.search(r"^if .*launchctl print", lines[i]) or "exit 1" not in lines[i + 1 : i + 5]:
        sys.exit(f"{path}: does not refuse (exit 1) when the app's job is loaded")


def check_postinstall(path):
    lines = commands(path)
    text = "\n".join(lines)
    if f"label={LABEL}" not in text:
        sys.exit(f"{path}: does not name the job {LABEL}")
    if f"plist=/Library/LaunchDaemons/$label.plist" not in text:
        sys.exit(f"{path}: does not load /Library/LaunchDaemons/{LABEL}.plist")
    out = index_of(path, lines, r'launchctl bootout "system/\$label"', "bootout")
    if not lines[out].endswith("|| true"):
        sys.exit(f"{path}: bootout fails the install when no job is loaded")
    enable = index_of(path, lines, r'launchctl enable "system/\$label"', "enable")
    boot = index_of(path, lines, r'launchctl bootstrap system "\$plist"', "bootstrap")
    if not out < enable < boot:
        sys.exit(f"{path}: not bootout, enable, bootstrap in that order")


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    daemon_path, helper, app_path, app_helper, bundle_id, pre, post = sys.argv[1:]

    daemon = load(daemon_path)
    check_common(daemon_path, daemon, LABEL)
    expect(daemon_path, daemon, "ProgramArguments", [helper])
    for key in ("BundleProgram", "AssociatedBundleIdentifiers"):
        if key in daemon:
            sys.exit(f"{daemon_path}: {key} belongs to the app bundle's job")

    app = load(app_path)
    check_common(app_path, app, APP_LABEL)
    if app_helper.startswith("/") or not app_helper.startswith("Contents/"):
        sys.exit(f"{app_helper}: not a path inside an app bundle")
    expect(app_path, app, "BundleProgram", app_helper)
    expect(app_path, app, "AssociatedBundleIdentifiers", [bundle_id])
    for key in ("Program", "ProgramArguments"):
        if key in app:
            sys.exit(f"{app_path}: {key} would override BundleProgram")

    extra = set(daemon) ^ set(app)
    allowed = {"ProgramArguments", "BundleProgram", "AssociatedBundleIdentifiers"}
    if extra - allowed:
        sys.exit(f"the two jobs differ in {sorted(extra - allowed)}")

    check_preinstall(pre)
    check_postinstall(post)
    print("launchd property lists and installer scripts: ok")


if __name__ == "__main__":
    main()

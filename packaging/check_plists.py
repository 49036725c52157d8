#!/usr/bin/env python3
"""Checks the two launchd property lists as configured by the build.

Usage: check_plists.py DAEMON_PLIST HELPER_PATH APP_PLIST APP_HELPER_PATH
                       APP_BUNDLE_ID

DAEMON_PLIST is the job for /Library/LaunchDaemons, which must start
HELPER_PATH (where the runtime component installs the helper). APP_PLIST is
the job an app bundle registers with SMAppService, which must name
APP_HELPER_PATH relative to the bundle (where the appbundle component
installs the helper) and be associated with APP_BUNDLE_ID. Both must be the
same job: same label, kept alive, the same log and exit time-out.
"""
import plistlib
import sys

LABEL = "com.quorvel.helper"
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


def check_common(path, plist):
    expect(path, plist, "Label", LABEL)
    expect(path, plist, "RunAtLoad", True)
    expect(path, plist, "KeepAlive", True)
    expect(path, plist, "StandardErrorPath", LOG)
    # The helper's own worst case stopping the engine is 5 s + 2 s.
    timeout = plist.get("ExitTimeOut")
    if not isinstance(timeout, int) or timeout <= 7:
        sys.exit(f"{path}: ExitTimeOut {timeout!r} leaves the helper too little time")


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    daemon_path, helper, app_path, app_helper, bundle_id = sys.argv[1:]

    daemon = load(daemon_path)
    check_common(daemon_path, daemon)
    expect(daemon_path, daemon, "ProgramArguments", [helper])
    for key in ("BundleProgram", "AssociatedBundleIdentifiers"):
        if key in daemon:
            sys.exit(f"{daemon_path}: {key} belongs to the app bundle's job")

    app = load(app_path)
    check_common(app_path, app)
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
    print("launchd property lists: ok")


if __name__ == "__main__":
    main()

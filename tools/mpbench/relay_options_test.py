#!/usr/bin/env python3
"""mpbench-relay refuses bad command lines with a clear error and exit code 2, never a crash."""
import os
import pathlib
import subprocess
import sys
import tempfile


def main():
    relay = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        ca = d / "ca.pem"
        ca.write_text("not used before the start\n")
        tok = d / "token"
        tok.write_text("t\n")
        tok.chmod(0o600)
        open_tok = d / "open-token"
        open_tok.write_text("t\n")
        open_tok.chmod(0o644)
        empty_tok = d / "empty-token"
        empty_tok.write_text("")
        empty_tok.chmod(0o600)
        good = ["-listen", "127.0.0.1:6201", "-target", "203.0.113.2:5201", "-gateways", "10.20.1.2:4433",
                "-ca", str(ca), "-token-file", str(tok)]

        def without(flag):
            i = good.index(flag)
            return good[:i] + good[i + 2:]

        def with_(flag, value):
            return without(flag) + [flag, value] if flag in good else good + [flag, value]

        cases = [
            ("no listen", without("-listen"), "-listen is required"),
            ("no target", without("-target"), "-target is required"),
            ("no gateways", without("-gateways"), "-gateways is required"),
            ("no ca", without("-ca"), "-ca is required"),
            ("no token", without("-token-file"), "-token-file is required"),
            ("listen without port", with_("-listen", "127.0.0.1"), "bad listen address"),
            ("target port zero", with_("-target", "203.0.113.2:0"), "bad target address"),
            ("target not an address", with_("-target", "example:80"), "bad target address"),
            ("bad gateway in list", with_("-gateways", "10.20.1.2:4433,nothing"), "bad gateway address"),
            ("unknown mode", with_("-mode", "fastest"), "bad mode fastest"),
            ("delay not a number", with_("-max-delay-until-failed", "2x"), "bad -max-delay-until-failed"),
            ("delay negative", with_("-max-delay-until-failed", "-5"), "bad -max-delay-until-failed"),
            ("unknown controller", with_("-cc", "vegas"), "bad -cc vegas"),
            ("stream window too small", with_("-stream-window", "8"), "bad -stream-window"),
            ("conn window not a number", with_("-conn-window", "lots"), "bad -conn-window"),
            ("udp idle zero", with_("-udp-idle", "0"), "bad -udp-idle"),
            ("udp over unknown carrier", with_("-udp-over", "tcp"), "bad -udp-over tcp"),
            ("unknown flag", good + ["-bogus", "1"], "unknown flag -bogus"),
            ("flag without value", good + ["-mode"], "flag -mode needs a value"),
            ("token readable by others", with_("-token-file", str(open_tok)), "may be read by group or others"),
            ("token file missing", with_("-token-file", str(d / "none")), "cannot read"),
            ("token file empty", with_("-token-file", str(empty_tok)), "holds no token"),
        ]
        faults = 0
        for name, argv, want in cases:
            p = subprocess.run([relay, *argv], capture_output=True, text=True, timeout=30)
            if p.returncode != 2 or want not in p.stderr or "usage:" not in p.stderr:
                print(f"FAIL {name}: rc {p.returncode}, stderr {p.stderr.strip()!r}, want {want!r}")
                faults += 1
        return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

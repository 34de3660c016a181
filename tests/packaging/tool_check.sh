# Sourced by the packaging checks. A tool this machine lacks makes a check skip with the
# reason (exit 77, which CTest reports as skipped), except under CI=true, where
# scripts/deps has installed it and its absence is a failure.

need_tool() { # need_tool PROGRAM DEBIAN-PACKAGE
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $1 is missing (Debian package $2; scripts/deps installs it)"
        exit 1
    fi
    echo "SKIP: $1 is not installed (Debian package $2)"
    exit 77
}

need_file() { # need_file PATH DEBIAN-PACKAGE
    [ -e "$1" ] && return 0
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $1 is missing (Debian package $2; scripts/deps installs it)"
        exit 1
    fi
    echo "SKIP: $1 is not there (Debian package $2)"
    exit 77
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}

#!/usr/bin/env bash
# Runs the built program with bad options in each mode and compares standard output, standard error and
# the exit status byte for byte with the startup failure forms that launchers and controlling programs read.
set -uo pipefail
program=${1:?usage: cli_failures_test.sh path/to/vek-native}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=$(printf 'a%.0s' {1..64})
failures=0

# expect <expected stdout> <expected stderr> <expected status> <argument>...
expect() {
    local out=$1 err=$2 status=$3
    shift 3
    "$program" "$@" </dev/null >"$work/out" 2>"$work/err"
    local actual=$?
    printf '%s' "$out" >"$work/out.expected"
    printf '%s' "$err" >"$work/err.expected"
    if [[ $actual != "$status" ]] || ! cmp -s "$work/out" "$work/out.expected" ||
        ! cmp -s "$work/err" "$work/err.expected"; then
        echo "FAIL: vek-native $*"
        echo "  status $actual, expected $status"
        echo "  stdout: $(od -c "$work/out" | head -5)"
        echo "  stderr: $(od -c "$work/err" | head -5)"
        failures=$((failures + 1))
    fi
}

requires='Shared helper requires SHA-256 runtime key, absolute runtime directory and positive startup timeout'

# Stdio client: standard error only.
expect '' $'qor-vek-native: Unknown helper option --verbose\n' 1 --verbose 1
expect '' $'qor-vek-native: Missing value for --timeout-ms\n' 1 --timeout-ms
expect '' $'qor-vek-native: --max-response-bytes must be a positive byte limit\n' 1 --max-response-bytes 1e6
# A mode word later in the list does not select a mode.
expect '' $'qor-vek-native: Unknown helper option --serve\n' 1 --timeout-ms 5 --serve x

# Ensure-shared: standard error only.
expect '' $'qor-vek-native: Invalid shared helper option --runtime-key\n' 1 --ensure-shared --runtime-key
expect '' "qor-vek-native: $requires"$'\n' 1 --ensure-shared

# Serve: the JSON error line (default encoding, slashes escaped) on standard output first.
expect "{\"code\":\"INVALID_ARGUMENT\",\"message\":\"$requires\",\"type\":\"error\"}"$'\n' \
    "qor-vek-native: $requires"$'\n' 1 --serve
expect $'{"code":"INVALID_ARGUMENT","message":"Invalid shared helper option --bad\\/name","type":"error"}\n' \
    $'qor-vek-native: Invalid shared helper option --bad/name\n' 1 --serve --bad/name 1
expect "{\"code\":\"INVALID_ARGUMENT\",\"message\":\"$requires\",\"type\":\"error\"}"$'\n' \
    "qor-vek-native: $requires"$'\n' 1 \
    --serve --runtime-key "$key" --runtime-directory relative --startup-timeout-ms 100
expect $'{"code":"INVALID_ARGUMENT","message":"Shared helper Unix socket path is too long","type":"error"}\n' \
    $'qor-vek-native: Shared helper Unix socket path is too long\n' 1 \
    --serve --runtime-key "$key" --runtime-directory "/$(printf 'd%.0s' {1..40})" --startup-timeout-ms 100

if ((failures > 0)); then
    echo "$failures case(s) failed"
    exit 1
fi
echo "all cases passed"

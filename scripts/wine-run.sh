#!/usr/bin/env bash
# Runs a Windows program under Wine without a display, in the given private prefix, and exits
# with the program's status. This is ctest's cross-compiling emulator for the Windows build:
#   wine-run.sh WINEPREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use, with the crash debugger switched off so that a crashing
# test fails at once instead of waiting on a dialog or a debugger, and with Wine's null display
# driver, so that windows work without a display.
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: $0 WINEPREFIX PROGRAM [ARGS...]" >&2; exit 2; }
export WINEPREFIX=$1
shift
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts, no menu entries written to the host, and no winedbg: a
# crash ends the process at once with the exception code as its status.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

make_prefix() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  # Auto: never ask whether to debug a crashed program.
  local aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
  wine reg delete "$aedebug" /v Debugger /f >/dev/null 2>&1 || true
  # The null display driver: windows can be made, shown and messaged with no display at all,
  # which the window shell's tests need.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/$ready"
}

# Wine's own background programs (services.exe and the like) start with the first program of
# a fresh server and would inherit its output pipes, so ctest and test discovery would wait
# on them until they exit. Start the server and them here, with no link to our output, and
# keep the server up between the programs of a test run.
start_server() {
  if wineserver -p60 </dev/null >/dev/null 2>&1; then
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  fi
}

# Named after what the prefix holds: a prefix made before a setting was added is made again.
ready=.hushway-ready-nulldrv
mkdir -p "$(dirname "$WINEPREFIX")"
exec 8>"$WINEPREFIX.lock"
flock 8
[[ -e $WINEPREFIX/$ready ]] || make_prefix
start_server
flock -u 8
exec 8>&-
exec wine "$@"

#!/usr/bin/env bash
# Reads the import table of a Windows program and fails, naming each one, on any DLL that is
# not Windows' own and on any function early versions of Windows 10 lack:
#   scripts/check-windows-imports.sh PROGRAM.exe
# A DLL outside the system directory is one the loader looks for along the search path, the
# program's folder first: missing on a stock Windows it stops the program before main, and
# planted it runs inside the service. Wine brings DLLs of its own (zlib1.dll among them), so
# only the import table tells.
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 PROGRAM.exe" >&2; exit 2; }
program=$1
objdump=x86_64-w64-mingw32-objdump

# DLLs every Windows 10 and 11 carries in its system directory, in lower case.
windows_dlls=(
  advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dnsapi.dll dwmapi.dll gdi32.dll
  iphlpapi.dll kernel32.dll msvcrt.dll ncrypt.dll ntdll.dll ole32.dll oleaut32.dll powrprof.dll
  rpcrt4.dll secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
  version.dll winhttp.dll ws2_32.dll wtsapi32.dll
)
# Functions of later Windows versions: the program must look them up when it runs, or it
# does not start at all where they are missing (every role, the service's included).
late_functions=(
  SetProcessDpiAwarenessContext GetDpiForWindow GetDpiForSystem AdjustWindowRectExForDpi
)

listing=$("$objdump" -p "$program") || { echo "check-windows-imports: cannot read $program" >&2; exit 2; }
name=$(basename "$program")
# "DLL function" per imported function, "DLL" alone for a DLL without named imports.
imports=$(awk '
  /^The Import Tables/ { inside = 1; next }
  inside && /^The (Export|Resource|Delay)|^PE File Base Relocations/ { inside = 0 }
  !inside { next }
  /DLL Name:/ { dll = $3; print dll; next }
  dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll, $NF }
' <<<"$listing")
[[ -n $imports ]] || { echo "check-windows-imports: $name has no import table" >&2; exit 2; }

faults=0
while read -r dll; do
  lower=${dll,,}
  if [[ " ${windows_dlls[*]} " != *" $lower "* ]]; then
    echo "check-windows-imports: $name imports $dll, which is not a DLL of Windows"
    faults=$((faults + 1))
  fi
done < <(awk 'NF == 1' <<<"$imports" | sort -u)
while read -r dll fn; do
  if [[ " ${late_functions[*]} " == *" $fn "* ]]; then
    echo "check-windows-imports: $name imports $fn from $dll, which Windows 10 gained only in version 1607 or 1703"
    faults=$((faults + 1))
  fi
done < <(awk 'NF == 2' <<<"$imports")

if ((faults > 0)); then exit 1; fi
echo "check-windows-imports: $name imports only Windows' own DLLs ($(awk 'NF == 1' <<<"$imports" | sort -u | tr '\n' ' '))"

; The Windows installer of Corvane Hushway, built by scripts/package-windows.sh:
;   makensis -DVERSION=0.1.2 -DEXE=path\hushway.exe -DICON=path\hushway.ico -DOUTFILE=setup.exe
; It installs the program and its icon under Program Files, a Start-menu entry and an
; uninstaller, and registers the tunnel service ("--install-service"); removal unregisters it
; first ("--uninstall-service"). Wintun's DLL and WebView2's loader DLL are not ours to ship:
; they are taken from beside the installer, or the installer says where to put them.

; A 64-bit installer: the program is 64-bit, and so are its registry view and Program Files.
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Corvane Hushway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneHushway"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "CompanyName" "Corvane"
VIAddVersionKey "LegalCopyright" "Corvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A DLL the program needs but this installer does not carry: copied from beside the installer
; when it is there, else the user is told where it belongs.
!macro TakeFromBeside DLL WHAT
  ${If} ${FileExists} "$EXEDIR\${DLL}"
    CopyFiles /SILENT "$EXEDIR\${DLL}" "$INSTDIR\${DLL}"
  ${ElseIfNot} ${FileExists} "$INSTDIR\${DLL}"
    MessageBox MB_OK|MB_ICONINFORMATION "${DLL} (${WHAT}) was not found beside the installer. Copy it into $INSTDIR before starting ${PRODUCT}." /SD IDOK
  ${EndIf}
!macroend

Section "Install"
  SetOutPath "$INSTDIR"
  ; The service of an earlier installation keeps the program open: it goes first.
  ${If} ${FileExists} "$INSTDIR\hushway.exe"
    nsExec::ExecToLog '"$INSTDIR\hushway.exe" --uninstall-service'
    Pop $0
  ${EndIf}
  File "/oname=hushway.exe" "${EXE}"
  File "/oname=hushway.ico" "${ICON}"
  !insertmacro TakeFromBeside "wintun.dll" "the Wintun adapter driver for 64-bit Windows, from https://www.wintun.net"
  !insertmacro TakeFromBeside "WebView2Loader.dll" "the 64-bit loader of the Microsoft Edge WebView2 SDK"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\hushway.exe" "" "$INSTDIR\hushway.ico" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Corvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\hushway.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  nsExec::ExecToLog '"$INSTDIR\hushway.exe" --install-service'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "The ${PRODUCT} service could not be registered ($0). The application still runs, but connecting then needs administrator rights." /SD IDOK
  ${EndIf}
SectionEnd

Section "Uninstall"
  nsExec::ExecToLog '"$INSTDIR\hushway.exe" --uninstall-service'
  Pop $0
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\hushway.exe"
  Delete "$INSTDIR\hushway.ico"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

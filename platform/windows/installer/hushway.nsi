; The Windows installer of Corvane Hushway, built by scripts/package-windows.sh:
;   makensis -DVERSION=0.1.2 -DEXE=path\hushway.exe -DICON=path\hushway.ico
;            -DWINTUN=path\wintun.dll -DWEBVIEW2LOADER=path\WebView2Loader.dll -DOUTFILE=setup.exe
; It installs the program, its icon and the two DLLs it needs (Wintun's and WebView2's loader,
; checked by the packaging script) under Program Files, a Start-menu entry and an uninstaller,
; and registers the tunnel service ("--install-service"); removal unregisters it first
; ("--uninstall-service"). Nothing is ever taken from the folder the installer runs in: a DLL
; dropped there (a Downloads folder) would end up in the folder the service runs from as
; SYSTEM.
;
; Only Program Files: its DACL lets no user change what SYSTEM runs, which a folder of the
; user's choosing (or any of the folders above it) need not do.
;
; -DDEVELOPMENT makes an installer for tests and trials, which may lack the DLLs and says on
; its first page, in its name and in the list of installed programs that it is no release.

; A 64-bit installer: the program is 64-bit, and so are its registry view and Program Files.
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"

!define PRODUCT "Corvane Hushway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneHushway"
!ifdef DEVELOPMENT
  !define TITLE "${PRODUCT} (development build)"
!else
  !define TITLE "${PRODUCT}"
  !ifndef WINTUN
    !error "a release installer needs WINTUN"
  !endif
  !ifndef WEBVIEW2LOADER
    !error "a release installer needs WEBVIEW2LOADER"
  !endif
!endif

Name "${TITLE}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${TITLE}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${TITLE} installer"
VIAddVersionKey "CompanyName" "Corvane"
VIAddVersionKey "LegalCopyright" "Corvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!ifdef DEVELOPMENT
  !define MUI_WELCOMEPAGE_TITLE "Development build of ${PRODUCT} ${VERSION}"
  !define MUI_WELCOMEPAGE_TEXT "This installer is a development build, not a release of ${PRODUCT}. It is meant for tests: the Wintun and WebView2 DLLs it carries, if any, are not checked for their publishers' signatures and may be stand-ins, so the program may not connect or show its window.$\r$\n$\r$\nInstall a release of ${PRODUCT} for everyday use."
  !insertmacro MUI_PAGE_WELCOME
!endif
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; "/D=" may name another folder; only Program Files keeps what the service runs safe.
  ${If} $INSTDIR != "$PROGRAMFILES64\${PRODUCT}"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} installs only into $PROGRAMFILES64\${PRODUCT}, where no user can change the files its service runs as SYSTEM; $INSTDIR is not that folder." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; The service of an earlier installation keeps the program open: it goes first.
  ${If} ${FileExists} "$INSTDIR\hushway.exe"
    nsExec::ExecToLog '"$INSTDIR\hushway.exe" --uninstall-service'
    Pop $0
  ${EndIf}
  File "/oname=hushway.exe" "${EXE}"
  File "/oname=hushway.ico" "${ICON}"
  !ifdef WINTUN
    File "/oname=wintun.dll" "${WINTUN}"
  !endif
  !ifdef WEBVIEW2LOADER
    File "/oname=WebView2Loader.dll" "${WEBVIEW2LOADER}"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\hushway.exe" "" "$INSTDIR\hushway.ico" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${TITLE}"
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

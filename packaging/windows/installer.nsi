; The zantrivola VPN installer
; (makensis -DSTAGE=<portable folder> -DICON=<zantrivola.ico> -DOUTFILE=<installer.exe>, absolute paths).
; A 64-bit installer: Debian's default 32-bit stub needs a 32-bit Windows layer to run at all.
; Machine-wide under Program Files and nowhere else, so the core the program runs as
; administrator for TUN sits in a folder only administrators can change: no directory page, and
; a folder given with /D is ignored (a folder such as C:\zantrivola would inherit
; "Authenticated Users: Modify").
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "zantrivola VPN"
!define VERSION "0.1.0-beta"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\zantrivola VPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
ShowInstDetails show
VIProductVersion "0.1.0.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "LegalCopyright" "zantrivola"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${STAGE}\zantrivola.exe"
  File "${STAGE}\zantrivola-cli.exe"
  File "${STAGE}\WebView2Loader.dll"
  File "${STAGE}\WebView2Loader-LICENSE.txt"
  SetOutPath "$INSTDIR\core"
  File "${STAGE}\core\sing-box.exe"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\zantrivola.exe" "" "$INSTDIR\zantrivola.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "zantrivola"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zantrivola.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\core\sing-box.exe"
  RMDir "$INSTDIR\core"
  RMDir /r "$INSTDIR\licenses"
  Delete "$INSTDIR\zantrivola.exe"
  Delete "$INSTDIR\zantrivola-cli.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2Loader-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

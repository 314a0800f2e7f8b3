; Korvanda's installer for Windows x64, per user (no administrator rights).
;   makensis -DVERSION=1.1.1 -DEXE=path\korvanda.exe -DICON=path\korvanda.ico
;            -DOUTDIR=folder packaging/windows/korvanda.nsi
; makes OUTDIR/Korvanda-Setup-VERSION-x64.exe.
; Silent install: Setup.exe /S [/D=folder]. The updater moves the running
; korvanda.exe aside (to korvanda.exe.old), runs Setup.exe /S /D=folder and
; waits for its exit code, then starts the new version itself. /UPDATE (from
; older builds, which end right after starting the setup): wait for the
; running copy to end, install over it, then start the new version.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
; A file that cannot be written ends the setup with an error code, so the
; updater waiting for it keeps the old build.
AllowSkipFiles off

!ifndef VERSION | EXE | ICON | OUTDIR
  !error "define VERSION, EXE, ICON and OUTDIR"
!endif

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanda"
; The phone page's listener: korvanda.exe takes TCP connections from phones,
; on private networks only.
!define FIREWALL_RULE 'name="Korvanda phone page" program="$INSTDIR\korvanda.exe"'

Name "Korvanda"
OutFile "${OUTDIR}\Korvanda-Setup-${VERSION}-x64.exe"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Korvanda"
InstallDirRegKey HKCU "Software\Korvanda" "InstallDir"
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Korvanda"
VIAddVersionKey /LANG=1033 "FileDescription" "Korvanda Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Korvanda"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Updating

Function .onInit
  StrCpy $Updating 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $Updating 1
  ${EndIf}
FunctionEnd

Section "Korvanda"
  SetOutPath "$INSTDIR"
  ; A running copy keeps korvanda.exe locked: wait up to 60 s for it to end
  ; (the updater ends it right after starting this installer).
  StrCpy $R2 0
  ${Do}
    ClearErrors
    ${IfNot} ${FileExists} "$INSTDIR\korvanda.exe"
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\korvanda.exe"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R2 >= 120
      MessageBox MB_ICONSTOP "Korvanda is still running. Close it and run the setup again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 500
  ${Loop}

  File "/oname=korvanda.exe" "${EXE}"
  ; The build an earlier update moved aside, once it no longer runs.
  Delete "$INSTDIR\korvanda.exe.old"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The firewall rule for the phone page (once: an older one of this folder
  ; goes first). Windows lets only an administrator change its firewall and
  ; this setup runs without one, so netsh may refuse: its answer is logged
  ; and the setup goes on. Without the rule Windows asks the player the
  ; first time the phone page listens. netsh by its full path: never one
  ; that lies beside the setup.
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule ${FIREWALL_RULE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule ${FIREWALL_RULE} dir=in action=allow protocol=TCP profile=private'
  Pop $0
  DetailPrint "Firewall rule for the phone page: netsh answered $0"
  ClearErrors
  CreateShortcut "$SMPROGRAMS\Korvanda.lnk" "$INSTDIR\korvanda.exe" "" "$INSTDIR\korvanda.exe" 0

  WriteRegStr HKCU "Software\Korvanda" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvanda"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Korvanda"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvanda.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function .onInstSuccess
  ${If} $Updating == 1
    Exec '"$INSTDIR\korvanda.exe"'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; As at install, netsh may refuse without an administrator: logged, ignored.
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule ${FIREWALL_RULE}'
  Pop $0
  DetailPrint "Firewall rule for the phone page removed: netsh answered $0"
  ClearErrors
  Delete "$INSTDIR\korvanda.exe"
  Delete "$INSTDIR\korvanda.exe.old"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Korvanda.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Korvanda"
SectionEnd

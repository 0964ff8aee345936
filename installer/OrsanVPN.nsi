; Installer and uninstaller of Orsan VPN. Built by scripts/package, which defines
; VERSION (four numbers), EXE (the executable to install), ICON and OUTFILE, and
; SIGN_UNINSTALLER (a command that signs a file in place) when it signs.
Unicode true
Target amd64-unicode
ManifestSupportedOS Win10
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; The installed file's date is the install time: no build time goes into the installer.
SetDateSave off

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER} "%1"'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include MUI2.nsh

!define PRODUCT "Orsan VPN"
!define PUBLISHER "Orsan"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrsanVPN"
!define TRAY_CLASS "OrsanVPNTray"
!define TASK "OrsanVPN"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The folder the program checks and keeps its copy and driver in: SYSTEM and the
; Administrators only, nothing inherited, owned by the Administrators.
!define FOLDER_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
!define SE_FILE_OBJECT 1
!define OWNER_AND_PROTECTED_DACL 0x80000005
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Fixed: the program trusts this folder alone, so it is not a choice.
InstallDir "$PROGRAMFILES64\OrsanVPN"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText " "

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "Copyright (C) ${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\OrsanVPN.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить ${PRODUCT}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Var removeData

; Ends every running program the sound way: WM_CLOSE to the tray's window takes its quit
; path, which restores routes, adapter, DNS guard and proxy settings; then waits for the
; process. Fails when an OrsanVPN process is still there after that (another session's,
; or one that did not end).
!macro DEFINE_CLOSE_RUNNING un
Function ${un}countRunning
  ; PROCESSENTRY32W: the name (260 wide characters) follows 44 bytes of numbers.
  StrCpy $R0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .R1'
  ${If} $R1 P<> -1
    System::Alloc 568
    Pop $R2
    System::Call '*$R2(i 568)'
    System::Call 'kernel32::Process32FirstW(p R1, p R2) i .R3'
    ${DoWhile} $R3 <> 0
      System::Call '*$R2(i, i, i, i, l, i, i, i, i, i, &w260 .R4)'
      ${If} $R4 == "OrsanVPN.exe"
        IntOp $R0 $R0 + 1
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p R1, p R2) i .R3'
    ${Loop}
    System::Free $R2
    System::Call 'kernel32::CloseHandle(p R1)'
  ${EndIf}
  Push $R0
FunctionEnd

Function ${un}closeRunning
  FindWindow $R5 "${TRAY_CLASS}"
  ${If} $R5 <> 0
    DetailPrint "Завершение ${PRODUCT}…"
    System::Call 'user32::GetWindowThreadProcessId(p R5, *i .R6)'
    ; SYNCHRONIZE
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i R6) p .R7'
    System::Call 'user32::PostMessageW(p R5, i ${WM_CLOSE}, p 0, p 0)'
    ${If} $R7 P<> 0
      ; The quit path's tear-down takes seconds; a minute is generous.
      System::Call 'kernel32::WaitForSingleObject(p R7, i 60000)'
      System::Call 'kernel32::CloseHandle(p R7)'
    ${EndIf}
  ${EndIf}
  ; The engine child ends with the tray's tear-down, a moment after the tray itself.
  StrCpy $R8 0
  ${Do}
    Call ${un}countRunning
    Pop $R0
    ${If} $R0 == 0
    ${OrIf} $R8 >= 40
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $R8 $R8 + 1
  ${Loop}
  ${If} $R0 <> 0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "${PRODUCT} ещё работает (возможно, у другого пользователя). Закройте его через меню «Выход» и повторите." /SD IDOK
    Abort
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_CLOSE_RUNNING ""
!insertmacro DEFINE_CLOSE_RUNNING "un."

; Gives the folder the program's own descriptor; what is in it inherits that.
Function protectFolder
  CreateDirectory "$INSTDIR"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${FOLDER_SDDL}", i 1, *p .R1, p 0) i .R0'
  ${If} $R0 == 0
    SetErrorLevel 2
    Abort "Не удалось составить права папки $INSTDIR"
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorOwner(p R1, *p .R2, *i .R3)'
  System::Call 'advapi32::GetSecurityDescriptorDacl(p R1, *i .R3, *p .R4, *i .R3)'
  System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i ${SE_FILE_OBJECT}, i ${OWNER_AND_PROTECTED_DACL}, p R2, p 0, p R4, p 0) i .R0'
  System::Call 'kernel32::LocalFree(p R1)'
  ${If} $R0 <> 0
    SetErrorLevel 2
    Abort "Не удалось задать права папки $INSTDIR (ошибка $R0)"
  ${EndIf}
FunctionEnd

Function .onInit
  ; The plug-ins the installer runs elevated go to a new folder under $TEMP: the system's,
  ; not the user's, where the user's unelevated programs could replace them.
  UnsafeStrCpy $TEMP "$WINDIR\Temp"
  ; /D= cannot move the program out of the folder it trusts.
  StrCpy $INSTDIR "$PROGRAMFILES64\OrsanVPN"
FunctionEnd

Section
  SetShellVarContext all
  Call closeRunning
  Call protectFolder
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=OrsanVPN.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\OrsanVPN.exe" "" "$INSTDIR\OrsanVPN.exe" 0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\OrsanVPN.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; "_?=": the uninstaller runs where it is, not from a copy in the user's %TEMP%.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  StrCpy $INSTDIR "$PROGRAMFILES64\OrsanVPN"
  ${GetParameters} $0
  ; Elevated, the uninstaller runs from the administrators' folder. Started without "_?=",
  ; the stub has already made a copy in the user's %TEMP%, which hands over at once.
  ${If} $EXEDIR != $INSTDIR
    ExecWait '"$INSTDIR\uninstall.exe" $0 _?=$INSTDIR' $1
    SetErrorLevel $1
    Quit
  ${EndIf}
  ; Its plug-ins go to a new folder in the system's temporary folder, not the user's.
  UnsafeStrCpy $TEMP "$WINDIR\Temp"
  ; Silent: the user's data goes only when asked for with /REMOVEDATA.
  StrCpy $removeData 0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $removeData 1
  ${EndIf}
FunctionEnd

; Removes the plain files of the user's data folder and then the folder, never following
; a link: the folder belongs to the unelevated user, and this runs elevated.
Function un.removeUserData
  SetShellVarContext current
  StrCpy $R1 "$APPDATA\OrsanVPN"
  System::Call 'kernel32::GetFileAttributesW(w "$R1") i .R2'
  ${If} $R2 = -1
    Return
  ${EndIf}
  IntOp $R3 $R2 & ${FILE_ATTRIBUTE_REPARSE_POINT}
  ${If} $R3 <> 0
    ; A link in place of the folder: only the link goes.
    RMDir "$R1"
    Return
  ${EndIf}
  FindFirst $R4 $R5 "$R1\*"
  ${DoWhile} $R5 != ""
    System::Call 'kernel32::GetFileAttributesW(w "$R1\$R5") i .R2'
    IntOp $R3 $R2 & ${FILE_ATTRIBUTE_DIRECTORY}
    IntOp $R6 $R2 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $R2 <> -1
    ${AndIf} $R3 = 0
    ${AndIf} $R6 = 0
      Delete "$R1\$R5"
    ${EndIf}
    FindNext $R4 $R5
  ${Loop}
  FindClose $R4
  RMDir "$R1"
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.closeRunning
  nsExec::Exec '"$SYSDIR\schtasks.exe" /delete /tn ${TASK} /f'
  Pop $0
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Windows deletes no running program but lets it be moved: the uninstaller moves itself
  ; to the system's temporary folder, to go at the next restart, and the folder goes now.
  GetTempFileName $1 "$WINDIR\Temp"
  Delete "$1"
  Rename "$INSTDIR\uninstall.exe" "$1"
  Delete /REBOOTOK "$1"
  RMDir /r /REBOOTOK "$INSTDIR"
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Удалить и настройки ${PRODUCT} (папку %APPDATA%\OrsanVPN с журналом и данными устройства)?" IDNO keep
    StrCpy $removeData 1
    keep:
  ${EndIf}
  ${If} $removeData == 1
    Call un.removeUserData
  ${EndIf}
  Call un.countRunning
  Pop $0
  ${If} $0 <> 0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "${PRODUCT} снова запущен; удаление не завершено." /SD IDOK
  ${EndIf}
SectionEnd

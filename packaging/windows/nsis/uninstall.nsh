; Uninstallation: the service stops, the add-in leaves the suite's files,
; then the logon start, the program and the entry under Apps go. A failure
; before anything is removed leaves the installation as it was.

Var UnPublish
Var UnAuthaddin
; The parameters given after _?=, which takes the rest of the command line
; as the folder ("/S _?=DIR /PURGE" gives the folder "DIR /PURGE").
Var UnAfterDir

; NSIS takes all of the command line after _?= for the folder, and drops
; the "/" of parameters there: "/S _?=DIR /PURGE" gives the folder
; "DIR PURGE". When the folder holds no installation, the uninstaller's own
; words at its end (PURGE, S, CLEANUP=N) are taken off it again and read as
; the parameters they were.
Function un.SplitFolder
  StrCpy $UnAfterDir ""
  ${For} $1 1 4
    ${If} ${FileExists} "$INSTDIR\${EXE}"
    ${OrIf} ${FileExists} "$INSTDIR\uninstall.exe"
      ${Break}
    ${EndIf}
    ClearErrors
    ${WordFind} $INSTDIR " " "E-1" $0
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $2 $0 8
    ${If} $0 != "PURGE"
    ${AndIf} $0 != "S"
    ${AndIf} $2 != "CLEANUP="
      ${Break}
    ${EndIf}
    StrCpy $UnAfterDir " /$0$UnAfterDir"
    StrLen $2 $0
    IntOp $2 -1 - $2
    StrCpy $INSTDIR $INSTDIR $2
  ${Next}
FunctionEnd

; The value of a command-line parameter such as "/CLEANUP=". The arguments
; are split at spaces outside double quotes and the quotes dropped. Sets
; the error flag when the parameter is absent; the last one counts.
Function un.GetArg
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  Push $R9
  ${GetParameters} $R1
  StrCpy $R1 "$R1$UnAfterDir"
  StrLen $R7 $R0
  StrCpy $R2 0
  StrCpy $R4 ""
  StrCpy $R5 0
  StrCpy $R6 ""
  StrCpy $R9 0
  ${Do}
    StrCpy $R3 $R1 1 $R2
    ${If} $R3 == '"'
      IntOp $R5 1 - $R5
    ${ElseIf} $R3 != ""
    ${AndIf} $R3 != " "
      StrCpy $R4 "$R4$R3"
    ${ElseIf} $R3 == " "
    ${AndIf} $R5 = 1
      StrCpy $R4 "$R4$R3"
    ${Else}
      ; end of an argument
      StrCpy $R8 $R4 $R7
      ${If} $R8 == $R0
        StrCpy $R6 $R4 "" $R7
        StrCpy $R9 1
      ${EndIf}
      StrCpy $R4 ""
    ${EndIf}
    ${If} $R3 == ""
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
  ClearErrors
  ${If} $R9 = 0
    SetErrors
  ${EndIf}
  StrCpy $R0 $R6
  Pop $R9
  Pop $R8
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Whether a parameter such as "/PURGE" was given: "1" or "0".
Function un.HasArg
  Exch $R0
  Push $R1
  ${GetParameters} $R1
  ClearErrors
  ${GetOptions} "$R1$UnAfterDir" $R0 $R1
  ${If} ${Errors}
    StrCpy $R0 0
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd



; Shows a step in the detail list without logging it (once the log is
; gone).
!macro UN_SHOW TEXT
  SetDetailsPrint both
  DetailPrint `${TEXT}`
  SetDetailsPrint textonly
!macroend

!macro UN_FAIL TEXT
  Push `${TEXT}`
  Call un.Fail
!macroend

Function un.Fail
  Pop $R9
  Push "卸载失败：$R9"
  Call un.Log
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "卸载失败：$R9$\r$\n$\r$\n详情见 $SetupLog"
  ${EndIf}
  SetErrorLevel ${EXIT_FAILED}
  Quit
FunctionEnd

Section "un.程序和加载项注册" SecProgram
  SectionIn RO
  SetDetailsPrint textonly
  Push "卸载：$INSTDIR；publish.xml $UnPublish；authaddin.json $UnAuthaddin"
  Call un.Log
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro UN_FAIL "找不到 $INSTDIR\${EXE}：无法移除加载项。重新安装后再卸载"
  ${EndIf}

  ; 1. The service stops.
  Push "$INSTDIR\${EXE}"
  Push "$INSTDIR\${EXE}"
  Call un.StopService
  Pop $0
  ${If} $0 != ""
    !insertmacro UN_FAIL $0
  ${EndIf}

  ; 2. The add-in leaves the suite's files; on a failure the service starts
  ;    again and nothing else is removed.
  ${If} $UnPublish != ""
    StrCpy $0 '"$INSTDIR\${EXE}" remove-addon -publish "$UnPublish"'
    ${If} $UnAuthaddin != ""
      StrCpy $0 '$0 -authaddin "$UnAuthaddin"'
    ${EndIf}
    Push $0
    Call un.RunProgram
    Pop $0
    ${If} $0 != 0
      StrCpy $1 "无法从 $UnPublish 移除加载项（退出状态 $0）：$RunOutput"
      !insertmacro INSTALLER_PARAMETERS READ_KEPT_PARAMETER
      StrCpy $R0 ""
      !insertmacro INSTALLER_PARAMETERS KEPT_SERVE_FLAG
      Push $R0
      Call un.StartService
      Pop $0
      !insertmacro UN_FAIL $1
    ${EndIf}
    Push "移除加载项：$RunOutput"
    Call un.Log
  ${EndIf}

  ; 3. The logon start, then the program. The entry under Apps goes last,
  ;    once the folder is empty, so that a failed removal can be retried.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  Push "删除登录启动项：HKCU\${RUN_KEY}\${APP}"
  Call un.Log
  ClearErrors
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\uninstall.exe.old"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro UN_FAIL "无法删除 $INSTDIR\${EXE}"
  ${EndIf}
  Push "删除程序：$INSTDIR\${EXE}"
  Call un.Log
  ; From here on the log is gone with the folder: the last steps are only
  ; shown.
  Delete "$INSTDIR\setup.log"
  ${If} $EXEDIR == $INSTDIR
    ; Run in place (quiet uninstall): this file is in use until the end, so
    ; a copy elsewhere removes it and the folder once this process is gone.
    System::Call 'kernel32::GetCurrentProcessId() i .r0'
    StrCpy $1 "$TEMP\${APP}-uninstall-cleanup.exe"
    Delete $1
    CopyFiles /SILENT "$EXEPATH" $1
    Exec '"$1" /S /CLEANUP=$0 _?=$INSTDIR'
  ${Else}
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
  DeleteRegKey HKCU "${UNINST_KEY}"
  !insertmacro UN_SHOW "删除“应用”中的条目和程序文件夹：$INSTDIR"
SectionEnd

; The service's cache and log, kept unless asked for (/PURGE).
Section /o "un.缓存和日志" SecPurge
  SetDetailsPrint textonly
  RMDir /r "$LOCALAPPDATA\KaViNorWPS\cache"
  Delete "$LOCALAPPDATA\KaViNorWPS\shim.log"
  Delete "$LOCALAPPDATA\KaViNorWPS\shim.log.1"
  RMDir "$LOCALAPPDATA\KaViNorWPS"
  !insertmacro UN_SHOW "删除缓存和日志：$LOCALAPPDATA\KaViNorWPS"
SectionEnd

Function un.onInit
  Call un.SplitFolder
  ; A helper run: wait for the uninstaller that started it to end, then
  ; remove that uninstaller's file and the folder, which it could not.
  Push "/CLEANUP="
  Call un.GetArg
  Pop $0
  ${IfNot} ${Errors}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r0) p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r1, i 30000)'
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ; The file's image may be released a moment after the process ends.
    ${For} $2 1 50
      Delete "$INSTDIR\uninstall.exe"
      ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
        ${Break}
      ${EndIf}
      Sleep 100
    ${Next}
    RMDir "$INSTDIR"
    SetErrorLevel 0
    Quit
  ${EndIf}
  ReadRegStr $UnPublish HKCU "${UNINST_KEY}" "PublishPath"
  ReadRegStr $UnAuthaddin HKCU "${UNINST_KEY}" "AuthaddinPath"
  Push "/PURGE"
  Call un.HasArg
  Pop $0
  ${If} $0 = 1
    !insertmacro SelectSection ${SecPurge}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "停止服务，从办公套件的加载项列表中移除加载项，删除程序和登录启动项。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPurge} "同时删除服务的缓存和日志（%LOCALAPPDATA%\KaViNorWPS）。"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

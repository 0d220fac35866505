; Helpers of the installer and the uninstaller: the setup log, running the
; program, command-line parameters, starting and stopping the service. NSIS
; wants the uninstaller's functions under names of their own (un.NAME), so
; the shared ones are made twice from one macro.

; Where the setup log of this run goes.
Var SetupLog
; 1: the program folder is not this installer's (another package's), so the
; log goes to %TEMP% as well.
Var LogInTemp

!macro HELPERS UN

; Appends one line, with the local date and time, to setup.log in the
; program folder (made if need be) and shows it in the detail list. A program
; folder too long to hold its files gets no log: it goes to %TEMP%.
Function ${UN}Log
  Exch $R0
  Push $R1
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ; The detail list holds the steps, as the log does; the commands that do
  ; them only show on the status line above it. The modes are set by name:
  ; the commands in between change what "lastused" would mean.
  SetDetailsPrint both
  DetailPrint $R0
  SetDetailsPrint none
  StrCpy $SetupLog "$INSTDIR\setup.log"
  StrLen $0 $INSTDIR
  ${If} $0 > ${MAX_INSTDIR_LENGTH}
  ${OrIf} $LogInTemp = 1
    StrCpy $SetupLog "$TEMP\${APP}-setup.log"
  ${Else}
    CreateDirectory "$INSTDIR"
  ${EndIf}
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  ClearErrors
  FileOpen $R1 $SetupLog a
  ${IfNot} ${Errors}
    FileSeek $R1 0 END
    FileWriteUTF16LE /BOM $R1 "$2/$1/$0 $4:$5:$6 $R0$\r$\n"
    FileClose $R1
  ${EndIf}
  SetDetailsPrint textonly
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R1
  Pop $R0
FunctionEnd

; Runs a command line (the program quoted first) without a window, its
; standard output and error going to a file, and waits for it (at most two
; minutes; then it is ended). Pushes the exit status ("timeout" or
; "not started" when it did not end or start) and leaves what it printed,
; read as UTF-8, in $RunOutput.
Function ${UN}RunProgram
  Exch $R0
  Push $R1
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrCpy $RunOutput ""
  StrCpy $R1 "not started"
  InitPluginsDir
  StrCpy $5 "$PLUGINSDIR\output.txt"
  ; An inheritable handle of the output file (SECURITY_ATTRIBUTES on x64).
  System::Call '*(i 24, i 0, p 0, i 1, i 0) p .r1'
  System::Call 'kernel32::CreateFileW(w r5, i 0x40000000, i 3, p r1, i 2, i 0x80, p 0) p .r2'
  System::Free $1
  ${If} $2 P<> -1
    ; STARTUPINFOW with STARTF_USESTDHANDLES; PROCESS_INFORMATION.
    System::Call '*(i 104, i 0, p 0, p 0, p 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0x100, &i2 0, &i2 0, i 0, p 0, p 0, p r2, p r2) p .r3'
    System::Call '*(p 0, p 0, i 0, i 0) p .r4'
    ; CREATE_NO_WINDOW
    System::Call 'kernel32::CreateProcessW(p 0, w R0, p 0, p 0, i 1, i 0x08000000, p 0, p 0, p r3, p r4) i .r0'
    System::Call 'kernel32::CloseHandle(p r2)'
    ${If} $0 <> 0
      System::Call '*$4(p .r6, p .r7)'
      System::Call 'kernel32::CloseHandle(p r7)'
      System::Call 'kernel32::WaitForSingleObject(p r6, i 120000) i .r7'
      ${If} $7 = 0
        System::Call 'kernel32::GetExitCodeProcess(p r6, *i .r8)'
        StrCpy $R1 $8
      ${Else}
        System::Call 'kernel32::TerminateProcess(p r6, i 1)'
        System::Call 'kernel32::WaitForSingleObject(p r6, i 10000)'
        StrCpy $R1 "timeout"
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r6)'
    ${EndIf}
    System::Free $3
    System::Free $4
    ; What it printed: UTF-8 bytes, read into a zeroed buffer and widened.
    System::Call 'kernel32::CreateFileW(w r5, i 0x80000000, i 3, p 0, i 3, i 0, p 0) p .r2'
    ${If} $2 P<> -1
      System::Alloc 4096
      Pop $3
      System::Call 'kernel32::ReadFile(p r2, p r3, i 4000, *i .r6, p 0)'
      System::Call 'kernel32::CloseHandle(p r2)'
      System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r3, i -1, w .r7, i ${NSIS_MAX_STRLEN})'
      System::Free $3
      ; without the line break at its end
      ${Do}
        StrCpy $8 $7 1 -1
        ${If} $8 != "$\n"
        ${AndIf} $8 != "$\r"
          ${Break}
        ${EndIf}
        StrCpy $7 $7 -1
      ${Loop}
      StrCpy $RunOutput $7
    ${EndIf}
  ${EndIf}
  StrCpy $R0 $R1
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R1
  Exch $R0
FunctionEnd

; Starts the service of the program in the program folder with the given
; serve flags and waits until it answers on its port. Pushes "" or the
; reason it did not start.
Function ${UN}StartService
  Exch $R0   ; serve flags
  Push $R1
  Push '"$INSTDIR\${EXE}" start$R0'
  Call ${UN}RunProgram
  Pop $R0
  ${If} $R0 == 0
    Push "启动服务：$RunOutput"
    Call ${UN}Log
    StrCpy $R0 ""
  ${Else}
    StrCpy $R0 "启动服务失败（退出状态 $R0）：$RunOutput"
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; Stops this user's service of the program at the given path. Pushes "" or
; the reason it could not be stopped.
Function ${UN}StopService
  Exch $R0   ; the program that asks
  Exch
  Exch $R1   ; the program to stop
  Push '"$R0" stop -exe "$R1"'
  Call ${UN}RunProgram
  Pop $R0
  ${If} $R0 == 0
    Push "停止服务：$RunOutput"
    Call ${UN}Log
    StrCpy $R0 ""
  ${Else}
    StrCpy $R0 "无法停止正在运行的服务（退出状态 $R0）：$RunOutput"
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

!macroend

!insertmacro HELPERS ""
!insertmacro HELPERS "un."


; The absolute form of a path, whether or not it exists yet.
Function AbsolutePath
  Exch $R0
  Push $R1
  Push $0
  System::Call 'kernel32::GetFullPathNameW(w R0, i ${NSIS_MAX_STRLEN}, w .R1, p 0) i .r0'
  Pop $0
  ${If} $R1 != ""
    StrCpy $R0 $R1
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; Whether a text holds a double quote, which the logon start's command
; line could not carry: "1" or "0".
Function HasQuote
  Exch $R0
  Push $R1
  Push $R2
  StrCpy $R1 0
  ${Do}
    StrCpy $R2 $R0 1 $R1
    ${If} $R2 == ""
      StrCpy $R0 0
      ${Break}
    ${ElseIf} $R2 == '"'
      StrCpy $R0 1
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

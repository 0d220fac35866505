; The per-user installer of quillfen-pagewick: no administrator rights, one
; user's program folder, logon start, add-in registration, uninstaller.
;
; makensis -INPUTCHARSET UTF8 -DPW_VERSION=1.2.6 -DPW_VERSION_QUAD=1.2.6.0
;   -DPW_DEFAULT_UPSTREAM=URL -DPW_PUBLISHER=NAME -DPW_EXE=PATH
;   -DPW_OUTFILE=PATH installer.nsi
;
; Parameters (silent mode /S takes them all; the pages show them otherwise):
;   /UPSTREAM=URL     the distribution server (default: the build's)
;   /PORT=N           the loopback port (default 58770)
;   /PUBLISH=PATH     the suite's add-in list publish.xml (default: the one
;                     publish.xml found under %APPDATA%)
;   /AUTHADDIN=PATH   the suite's authaddin.json (default: the one found, or
;                     the one beside publish.xml); /AUTHADDIN= for none
;   /D=DIR            the program folder (last, unquoted; NSIS's own)
; An upgrade keeps the settings of the installed copy unless given anew.
; Exit status: 0 when everything was done; 3 when no add-in list could be
; chosen or a parameter is wrong; 2 when a step failed (everything done
; before it is undone). Every run appends its steps to setup.log in the
; program folder.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include Sections.nsh
!include MUI2.nsh
!include nsDialogs.nsh

!define APP "quillfen-pagewick"
!define EXE "quillfen-pagewick.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DEFAULT_PORT 58770
; How many folder levels below %APPDATA% the search for the suite's files
; goes: the suite keeps them a few levels down.
!define SEARCH_DEPTH 4
; Exit statuses.
!define EXIT_FAILED 2
!define EXIT_NO_ADDIN_LIST 3

Name "${APP} ${PW_VERSION}"
OutFile "${PW_OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${APP} ${PW_VERSION}"

VIProductVersion "${PW_VERSION_QUAD}"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${PW_VERSION}"
VIAddVersionKey /LANG=2052 "FileVersion" "${PW_VERSION}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "CompanyName" "${PW_PUBLISHER}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PW_PUBLISHER}"

; Settings of this run, and of the installed copy when there is one.
Var Upstream
Var Port
Var Publish
Var Authaddin
Var Installed
Var OldVersion
Var OldUpstream
Var OldPort
Var OldPublish
Var OldAuthaddin
Var OldRunValue
; What the search under %APPDATA% found: "|"-separated paths, and count.
Var FindName
Var Found
Var FoundCount
Var PublishCount
Var PublishFound
Var AuthFound
; How far the installation got, for undoing it on a failure.
Var StoppedOld
Var ProgramReplaced
Var FilesSaved
Var KeysWritten
; The output of the last program run.
Var RunOutput
; The page's controls.
Var PublishBox
Var AuthBox
Var UpstreamBox

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
Page custom AddinPageShow AddinPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; ---------------------------------------------------------------------------
; Helpers shared by the installer and the uninstaller (NSIS wants the
; uninstaller's functions under names of their own: un.NAME).

!macro HELPERS UN

; Appends one line, with the local date and time, to setup.log in the
; program folder (made if need be) and shows it in the details.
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
  DetailPrint $R0
  SetDetailsPrint none
  CreateDirectory "$INSTDIR"
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  ClearErrors
  FileOpen $R1 "$INSTDIR\setup.log" a
  ${IfNot} ${Errors}
    FileSeek $R1 0 END
    FileWriteUTF16LE /BOM $R1 "$2/$1/$0 $4:$5:$6 $R0$\r$\n"
    FileClose $R1
  ${EndIf}
  SetDetailsPrint lastused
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

; The value of a command-line parameter such as "/PUBLISH=". The arguments
; are split at spaces outside double quotes and the quotes dropped, so that
; /PUBLISH="C:\a b\publish.xml" and /UPSTREAM=https://host/wps both work.
; Sets the error flag when the parameter is absent; the last one counts.
Function ${UN}GetArg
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
Function ${UN}HasArg
  Exch $R0
  Push $R1
  ${GetParameters} $R1
  ClearErrors
  ${GetOptions} $R1 $R0 $R1
  ${If} ${Errors}
    StrCpy $R0 0
  ${Else}
    StrCpy $R0 1
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; Starts the service of the program in the program folder and waits until
; it answers on its port. Pushes "" or the reason it did not start.
Function ${UN}StartService
  Exch $R0   ; port
  Exch
  Exch $R1   ; upstream
  Push '"$INSTDIR\${EXE}" start -port $R0 -upstream "$R1"'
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

; Logs a failure, undoes what was done, and ends with the given status.
!macro FAIL STATUS TEXT
  Push `${TEXT}`
  Push ${STATUS}
  Call Fail
!macroend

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

; ---------------------------------------------------------------------------
; Finding the suite's files under %APPDATA%.

; Adds every file named $FindName in the folder $R0 and in its subfolders,
; $R1 levels deep, to $Found.
Function FindBelow
  Exch $R1
  Exch
  Exch $R0
  Push $0
  Push $1
  ${If} ${FileExists} "$R0\$FindName"
  ${AndIfNot} ${FileExists} "$R0\$FindName\*.*"
    ${If} $Found == ""
      StrCpy $Found "$R0\$FindName"
    ${Else}
      StrCpy $Found "$Found|$R0\$FindName"
    ${EndIf}
    IntOp $FoundCount $FoundCount + 1
  ${EndIf}
  ${If} $R1 > 0
    ClearErrors
    FindFirst $0 $1 "$R0\*.*"
    ${DoUntil} ${Errors}
      ${If} $1 != "."
      ${AndIf} $1 != ".."
      ${AndIf} ${FileExists} "$R0\$1\*.*"
        Push $R0
        Push $R1
        Push $0
        Push $1
        Push "$R0\$1"
        IntOp $R1 $R1 - 1
        Push $R1
        Call FindBelow
        Pop $1
        Pop $0
        Pop $R1
        Pop $R0
      ${EndIf}
      ClearErrors
      FindNext $0 $1
    ${Loop}
    FindClose $0
  ${EndIf}
  Pop $1
  Pop $0
  Pop $R0
  Pop $R1
FunctionEnd

; Searches %APPDATA% for files named as given; sets $Found and $FoundCount.
Function FindInAppData
  Exch $FindName
  StrCpy $Found ""
  StrCpy $FoundCount 0
  Push $APPDATA
  Push ${SEARCH_DEPTH}
  Call FindBelow
  Pop $FindName
FunctionEnd

; The authaddin.json to use with $Publish: the one beside it, else the only
; one found. Pushes it, or "" when there is none or no clear choice.
Function PickAuthaddin
  Push $R0
  Push $R1
  StrCpy $R0 ""
  ${GetParent} $Publish $R1
  ${If} ${FileExists} "$R1\authaddin.json"
    StrCpy $R0 "$R1\authaddin.json"
  ${ElseIf} $FoundCount = 1
    StrCpy $R0 $AuthFound
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; ---------------------------------------------------------------------------
; Settings: parameters, the installed copy, the search.

Function .onInit
  StrCpy $Installed 0
  ; A logon start of a copy installed by hand has the same name: it comes
  ; back if this installation is undone.
  ReadRegStr $OldRunValue HKCU "${RUN_KEY}" "${APP}"
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${EXE}"
    StrCpy $Installed 1
    ReadRegStr $OldVersion HKCU "${UNINST_KEY}" "DisplayVersion"
    ReadRegStr $OldUpstream HKCU "${UNINST_KEY}" "Upstream"
    ReadRegStr $OldPort HKCU "${UNINST_KEY}" "Port"
    ReadRegStr $OldPublish HKCU "${UNINST_KEY}" "PublishPath"
    ReadRegStr $OldAuthaddin HKCU "${UNINST_KEY}" "AuthaddinPath"
    ; Another folder than the installed copy's would leave that copy
    ; registered and running beside the new one.
    ${If} $0 != $INSTDIR
      !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} "已有一份安装在 $0；请先卸载它，或安装到同一文件夹"
    ${EndIf}
  ${EndIf}

  Push "/UPSTREAM="
  Call GetArg
  Pop $Upstream
  ${If} $Upstream == ""
    StrCpy $Upstream $OldUpstream
  ${EndIf}
  ${If} $Upstream == ""
    StrCpy $Upstream "${PW_DEFAULT_UPSTREAM}"
  ${EndIf}

  Push "/PORT="
  Call GetArg
  Pop $Port
  ${If} $Port == ""
    StrCpy $Port $OldPort
  ${EndIf}
  ${If} $Port == ""
    StrCpy $Port ${DEFAULT_PORT}
  ${EndIf}
  IntOp $0 $Port + 0
  ${If} "$0" != "$Port"
  ${OrIf} $Port < 1
  ${OrIf} $Port > 65535
    !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} "无效端口：$Port"
  ${EndIf}

  ; The add-in list: given, else the installed copy's, else the only one
  ; found. The search also fills the page's choices.
  Push "publish.xml"
  Call FindInAppData
  StrCpy $PublishFound $Found
  StrCpy $PublishCount $FoundCount
  Push "/PUBLISH="
  Call GetArg
  Pop $Publish
  ${If} $Publish == ""
    StrCpy $Publish $OldPublish
  ${EndIf}
  ${If} $Publish == ""
  ${AndIf} $PublishCount = 1
    StrCpy $Publish $PublishFound
  ${EndIf}

  Push "authaddin.json"
  Call FindInAppData
  StrCpy $AuthFound $Found
  Push "/AUTHADDIN="
  Call GetArg
  Pop $Authaddin
  StrCpy $R8 0   ; several found and none chosen
  ${If} ${Errors}
    ${If} $Installed = 1
      StrCpy $Authaddin $OldAuthaddin
    ${ElseIf} $Publish != ""
      Call PickAuthaddin
      Pop $Authaddin
      ${If} $Authaddin == ""
      ${AndIf} $FoundCount > 1
        StrCpy $R8 $FoundCount
      ${EndIf}
    ${EndIf}
  ${EndIf}

  ${If} ${Silent}
    ${If} $Publish == ""
      ${If} $PublishCount = 0
        !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} "在 $APPDATA 下没有找到办公套件的加载项列表 publish.xml：请先启动一次办公套件，或用 /PUBLISH=路径 指定"
      ${Else}
        !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} "在 $APPDATA 下找到 $PublishCount 个 publish.xml，请用 /PUBLISH=路径 指定其一：$PublishFound"
      ${EndIf}
    ${EndIf}
    ${If} $R8 > 1
      !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} "找到 $R8 个 authaddin.json，都不在 publish.xml 旁边：请用 /AUTHADDIN=路径 指定其一（/AUTHADDIN= 表示不清理）：$AuthFound"
    ${EndIf}
    Call CheckSettings
  ${EndIf}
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

; Settings that the Run key and the commands could not carry. Ends the
; installer (silent) or reports through $0 (the page).
Function CheckSettings
  StrCpy $0 ""
  Push "$Upstream$Publish$Authaddin"
  Call HasQuote
  Pop $1
  ${If} $1 = 1
    StrCpy $0 "上游地址和路径中不能有双引号"
  ${EndIf}
  StrCpy $1 $Upstream 7
  StrCpy $2 $Upstream 8
  ${If} $1 != "http://"
  ${AndIf} $2 != "https://"
    StrCpy $0 "上游地址须以 http:// 或 https:// 开头：$Upstream"
  ${EndIf}
  ${If} $Publish == ""
    StrCpy $0 "请选择办公套件的加载项列表 publish.xml"
  ${EndIf}
  ${If} $0 == ""
    Push $Publish
    Call AbsolutePath
    Pop $Publish
    ${If} $Authaddin != ""
      Push $Authaddin
      Call AbsolutePath
      Pop $Authaddin
    ${EndIf}
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} ${Silent}
    !insertmacro FAIL ${EXIT_NO_ADDIN_LIST} $0
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Pages.

Function SkipFolderOnUpgrade
  ${If} $Installed = 1
    Abort
  ${EndIf}
FunctionEnd

; Adds the "|"-separated paths in $R0 to a combo box $R1.
Function FillBox
  Push $R2
  Push $R3
  ${Do}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    ${WordFind} $R0 "|" "+1" $R2
    ${If} $R2 == $R0
      StrCpy $R0 ""
    ${Else}
      StrLen $R3 $R2
      IntOp $R3 $R3 + 1
      StrCpy $R0 $R0 "" $R3
    ${EndIf}
    ${NSD_CB_AddString} $R1 $R2
  ${Loop}
  Pop $R3
  Pop $R2
FunctionEnd

Function AddinPageShow
  !insertmacro MUI_HEADER_TEXT "加载项注册" "选择办公套件的加载项列表和加载项的来源"
  nsDialogs::Create 1018
  Pop $0
  ${If} $PublishCount = 0
    StrCpy $1 "在 %APPDATA% 下没有找到 publish.xml：请用“浏览…”选择办公套件的加载项列表。"
  ${ElseIf} $PublishCount = 1
    StrCpy $1 "在 %APPDATA% 下找到了办公套件的加载项列表 publish.xml。"
  ${Else}
    StrCpy $1 "在 %APPDATA% 下找到 $PublishCount 个 publish.xml：请选择办公套件的那一个。"
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 20u $1
  ${NSD_CreateLabel} 0 22u 100% 10u "加载项列表 publish.xml："
  ${NSD_CreateComboBox} 0 33u 80% 12u ""
  Pop $PublishBox
  StrCpy $R0 $PublishFound
  StrCpy $R1 $PublishBox
  Call FillBox
  ${NSD_SetText} $PublishBox $Publish
  ${NSD_OnChange} $PublishBox PublishChosen
  ${NSD_CreateBrowseButton} 82% 32u 18% 14u "浏览…"
  Pop $0
  ${NSD_OnClick} $0 BrowsePublish
  ${NSD_CreateLabel} 0 52u 100% 10u "授权缓存 authaddin.json（可留空）："
  ${NSD_CreateComboBox} 0 63u 80% 12u ""
  Pop $AuthBox
  StrCpy $R0 $AuthFound
  StrCpy $R1 $AuthBox
  Call FillBox
  ${NSD_SetText} $AuthBox $Authaddin
  ${NSD_CreateBrowseButton} 82% 62u 18% 14u "浏览…"
  Pop $0
  ${NSD_OnClick} $0 BrowseAuthaddin
  ${NSD_CreateLabel} 0 82u 100% 10u "上游地址（加载项的发布服务器）："
  ${NSD_CreateText} 0 93u 100% 12u $Upstream
  Pop $UpstreamBox
  nsDialogs::Show
FunctionEnd

; A publish.xml picked from the list brings the authaddin.json beside it,
; unless one is chosen already.
Function PublishChosen
  Pop $0
  ; The edit part still shows the old text while the choice changes: the
  ; chosen item is read from the list (CB_GETLBTEXT).
  ${NSD_CB_GetSelectionIndex} $PublishBox $1
  StrCpy $3 ""
  ${If} $1 >= 0
    System::Call 'user32::SendMessageW(p $PublishBox, i 0x148, p r1, w .r3)'
  ${EndIf}
  StrCpy $1 $3
  ${NSD_GetText} $AuthBox $2
  ${If} $1 != ""
  ${AndIf} $2 == ""
    ${GetParent} $1 $1
    ${If} ${FileExists} "$1\authaddin.json"
      ${NSD_SetText} $AuthBox "$1\authaddin.json"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function BrowsePublish
  Pop $0
  ${NSD_GetText} $PublishBox $1
  nsDialogs::SelectFileDialog open $1 "publish.xml|publish.xml|XML (*.xml)|*.xml"
  Pop $1
  ${If} $1 != ""
    ${NSD_SetText} $PublishBox $1
  ${EndIf}
FunctionEnd

Function BrowseAuthaddin
  Pop $0
  ${NSD_GetText} $AuthBox $1
  nsDialogs::SelectFileDialog open $1 "authaddin.json|authaddin.json|JSON (*.json)|*.json"
  Pop $1
  ${If} $1 != ""
    ${NSD_SetText} $AuthBox $1
  ${EndIf}
FunctionEnd

Function AddinPageLeave
  ${NSD_GetText} $PublishBox $Publish
  ${NSD_GetText} $AuthBox $Authaddin
  ${NSD_GetText} $UpstreamBox $Upstream
  Call CheckSettings
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $0
    Abort
  ${EndIf}
  ${IfNot} ${FileExists} $Publish
    MessageBox MB_ICONQUESTION|MB_YESNO "$Publish 不存在。仍然使用它吗？" IDYES +2
    Abort
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------
; Installation. Each step records how far it got; a failure undoes what was
; done, in reverse order, and leaves the installed copy (if any) as it was.

; The office files saved before they are rewritten: for each slot (the
; add-in list and authorisation cache, new and old), the path and whether
; the file existed.
!macro SAVE_SLOT SLOT
  Var SavedPath${SLOT}
  Var SavedExisted${SLOT}
!macroend
!insertmacro SAVE_SLOT 1
!insertmacro SAVE_SLOT 2
!insertmacro SAVE_SLOT 3
!insertmacro SAVE_SLOT 4

; Copies an office file aside (into the plug-ins folder) before it is
; rewritten.
!macro SAVE_FILE SLOT PATH
  StrCpy $SavedPath${SLOT} `${PATH}`
  StrCpy $SavedExisted${SLOT} 0
  ${If} $SavedPath${SLOT} != ""
  ${AndIf} ${FileExists} $SavedPath${SLOT}
    System::Call 'kernel32::CopyFileW(w "$SavedPath${SLOT}", w "$PLUGINSDIR\saved-${SLOT}", i 0) i .r0'
    ${If} $0 = 0
      !insertmacro FAIL ${EXIT_FAILED} "无法保存 $SavedPath${SLOT} 的副本"
    ${EndIf}
    StrCpy $SavedExisted${SLOT} 1
  ${EndIf}
!macroend

; Puts a saved office file back as it was: its bytes, or no file.
!macro RESTORE_FILE SLOT
  ${If} $SavedPath${SLOT} != ""
    ${If} $SavedExisted${SLOT} = 1
      System::Call 'kernel32::CopyFileW(w "$PLUGINSDIR\saved-${SLOT}", w "$SavedPath${SLOT}", i 0) i .r0'
    ${Else}
      Delete $SavedPath${SLOT}
    ${EndIf}
  ${EndIf}
!macroend

Function Fail
  Pop $R8   ; status
  Pop $R9   ; text
  Push "失败：$R9"
  Call Log
  Call Undo
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "安装失败：$R9$\r$\n$\r$\n详情见 $INSTDIR\setup.log"
  ${EndIf}
  SetErrorLevel $R8
  Quit
FunctionEnd

Function Undo
  ${If} $KeysWritten = 1
    ${If} $Installed = 1
      WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" $OldVersion
      WriteRegStr HKCU "${UNINST_KEY}" "Upstream" $OldUpstream
      WriteRegStr HKCU "${UNINST_KEY}" "Port" $OldPort
      WriteRegStr HKCU "${UNINST_KEY}" "PublishPath" $OldPublish
      WriteRegStr HKCU "${UNINST_KEY}" "AuthaddinPath" $OldAuthaddin
      ${If} $OldRunValue != ""
        WriteRegStr HKCU "${RUN_KEY}" "${APP}" $OldRunValue
      ${Else}
        DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
      ${EndIf}
      ${If} ${FileExists} "$INSTDIR\uninstall.exe.old"
        Delete "$INSTDIR\uninstall.exe"
        Rename "$INSTDIR\uninstall.exe.old" "$INSTDIR\uninstall.exe"
      ${EndIf}
    ${Else}
      DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
      ${If} $OldRunValue != ""
        WriteRegStr HKCU "${RUN_KEY}" "${APP}" $OldRunValue
      ${EndIf}
      DeleteRegKey HKCU "${UNINST_KEY}"
      Delete "$INSTDIR\uninstall.exe"
    ${EndIf}
    Push "已撤销：注册表项和卸载程序"
    Call Log
  ${EndIf}
  ${If} $FilesSaved = 1
    !insertmacro RESTORE_FILE 1
    !insertmacro RESTORE_FILE 2
    !insertmacro RESTORE_FILE 3
    !insertmacro RESTORE_FILE 4
    Push "已撤销：publish.xml 和 authaddin.json 恢复原样"
    Call Log
  ${EndIf}
  ${If} $ProgramReplaced = 1
    ; The new program may have been started: stop it before removing it.
    Push "$INSTDIR\${EXE}"
    Push "$PLUGINSDIR\new\${EXE}"
    Call StopService
    Pop $0
    Delete "$INSTDIR\${EXE}"
    ${If} ${FileExists} "$INSTDIR\${EXE}.old"
      Rename "$INSTDIR\${EXE}.old" "$INSTDIR\${EXE}"
    ${EndIf}
    Push "已撤销：程序文件"
    Call Log
  ${EndIf}
  ${If} $StoppedOld = 1
  ${AndIf} $Installed = 1
    Push $OldUpstream
    Push $OldPort
    Call StartService
    Pop $0
    ${If} $0 == ""
      Push "已撤销：原有的服务重新启动"
    ${Else}
      Push "原有的服务未能重新启动：$0"
    ${EndIf}
    Call Log
  ${EndIf}
FunctionEnd

Section "quillfen-pagewick"
  SectionIn RO
  StrCpy $StoppedOld 0
  StrCpy $ProgramReplaced 0
  StrCpy $FilesSaved 0
  StrCpy $KeysWritten 0
  ${If} $Installed = 1
    StrCpy $0 "升级 $OldVersion -> ${PW_VERSION}"
  ${Else}
    StrCpy $0 "安装 ${PW_VERSION}"
  ${EndIf}
  Push "$0：$INSTDIR；上游 $Upstream；端口 $Port；publish.xml $Publish；authaddin.json $Authaddin"
  Call Log

  ; 1. The new program, unpacked aside first.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\new"
  ClearErrors
  File "/oname=${EXE}" "${PW_EXE}"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "无法解出程序文件到 $PLUGINSDIR"
  ${EndIf}

  ; 2. This user's running service of the installed copy ends, so that its
  ;    file can be replaced.
  Push "$INSTDIR\${EXE}"
  Push "$PLUGINSDIR\new\${EXE}"
  Call StopService
  Pop $0
  StrCpy $StoppedOld 1
  ${If} $0 != ""
    !insertmacro FAIL ${EXIT_FAILED} $0
  ${EndIf}

  ; 3. The program: the old file stays beside it until the end.
  CreateDirectory "$INSTDIR"
  SetOutPath "$INSTDIR"
  Delete "$INSTDIR\${EXE}.old"
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    Rename "$INSTDIR\${EXE}" "$INSTDIR\${EXE}.old"
  ${EndIf}
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "无法替换 $INSTDIR\${EXE}（文件被占用？）"
  ${EndIf}
  StrCpy $ProgramReplaced 1
  ClearErrors
  CopyFiles /SILENT "$PLUGINSDIR\new\${EXE}" "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
  ${OrIf} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "无法写入 $INSTDIR\${EXE}"
  ${EndIf}
  Push "程序：$INSTDIR\${EXE}"
  Call Log

  ; 4. The add-in in the suite's files, which are saved first. An upgrade
  ;    that moves to another add-in list takes it out of the old one.
  !insertmacro SAVE_FILE 1 $Publish
  !insertmacro SAVE_FILE 2 $Authaddin
  ${If} $Installed = 1
  ${AndIf} $OldPublish != ""
  ${AndIf} $OldPublish != $Publish
    !insertmacro SAVE_FILE 3 $OldPublish
    !insertmacro SAVE_FILE 4 $OldAuthaddin
  ${EndIf}
  StrCpy $FilesSaved 1
  ${If} $Installed = 1
  ${AndIf} $OldPublish != ""
  ${AndIf} $OldPublish != $Publish
    StrCpy $0 '"$INSTDIR\${EXE}" remove-addon -publish "$OldPublish"'
    ${If} $OldAuthaddin != ""
      StrCpy $0 '$0 -authaddin "$OldAuthaddin"'
    ${EndIf}
    Push $0
    Call RunProgram
    Pop $0
    ${If} $0 != 0
      !insertmacro FAIL ${EXIT_FAILED} "无法从原来的 $OldPublish 移除加载项（退出状态 $0）：$RunOutput"
    ${EndIf}
    Push "原来的加载项列表：$RunOutput"
    Call Log
  ${EndIf}
  StrCpy $0 '"$INSTDIR\${EXE}" install-addon -publish "$Publish" -url "http://localhost:$Port/"'
  ${If} $Authaddin != ""
    StrCpy $0 '$0 -authaddin "$Authaddin"'
  ${EndIf}
  Push $0
  Call RunProgram
  Pop $0
  ${If} $0 != 0
    !insertmacro FAIL ${EXIT_FAILED} "无法注册加载项（退出状态 $0）：$RunOutput"
  ${EndIf}
  Push "注册加载项：$RunOutput"
  Call Log

  ; 5. Uninstaller, the entry under Apps, and the logon start.
  StrCpy $KeysWritten 1
  Delete "$INSTDIR\uninstall.exe.old"
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    Rename "$INSTDIR\uninstall.exe" "$INSTDIR\uninstall.exe.old"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${PW_VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PW_PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; Run in place, so that the caller gets the status when all is done.
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $1 $2 $3
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1
  ; What the uninstaller and the next upgrade need to know.
  WriteRegStr HKCU "${UNINST_KEY}" "Upstream" $Upstream
  WriteRegStr HKCU "${UNINST_KEY}" "Port" $Port
  WriteRegStr HKCU "${UNINST_KEY}" "PublishPath" $Publish
  WriteRegStr HKCU "${UNINST_KEY}" "AuthaddinPath" $Authaddin
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}" serve -port $Port -upstream "$Upstream"'
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "无法写入卸载程序或注册表项"
  ${EndIf}
  Push "登录时启动：HKCU\${RUN_KEY}\${APP}"
  Call Log

  ; 6. The service, at once: the add-in works without logging off.
  Push $Upstream
  Push $Port
  Call StartService
  Pop $0
  ${If} $0 != ""
    !insertmacro FAIL ${EXIT_FAILED} $0
  ${EndIf}

  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\uninstall.exe.old"
  Push "完成"
  Call Log
SectionEnd

; ---------------------------------------------------------------------------
; Uninstallation: the service stops, the add-in leaves the suite's files,
; then the logon start, the program and the entry under Apps go. A failure
; before anything is removed leaves the installation as it was.

Var UnPublish
Var UnAuthaddin


!macro UN_FAIL TEXT
  Push `${TEXT}`
  Call un.Fail
!macroend

Function un.Fail
  Pop $R9
  Push "卸载失败：$R9"
  Call un.Log
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "卸载失败：$R9$\r$\n$\r$\n详情见 $INSTDIR\setup.log"
  ${EndIf}
  SetErrorLevel ${EXIT_FAILED}
  Quit
FunctionEnd

Section "un.程序和加载项注册" SecProgram
  SectionIn RO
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
      ReadRegStr $2 HKCU "${UNINST_KEY}" "Upstream"
      ReadRegStr $3 HKCU "${UNINST_KEY}" "Port"
      Push $2
      Push $3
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
  ClearErrors
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.old"
  Delete "$INSTDIR\uninstall.exe.old"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    !insertmacro UN_FAIL "无法删除 $INSTDIR\${EXE}"
  ${EndIf}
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
SectionEnd

; The service's cache and log, kept unless asked for (/PURGE).
Section /o "un.缓存和日志" SecPurge
  RMDir /r "$LOCALAPPDATA\KaViNorWPS\cache"
  Delete "$LOCALAPPDATA\KaViNorWPS\shim.log"
  Delete "$LOCALAPPDATA\KaViNorWPS\shim.log.1"
  RMDir "$LOCALAPPDATA\KaViNorWPS"
SectionEnd

Function un.onInit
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

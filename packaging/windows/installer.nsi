; The per-user installer of quillfen-pagewick: no administrator rights, one
; user's program folder, logon start, add-in registration, uninstaller.
;
; makensis -INPUTCHARSET UTF8 -DPW_VERSION=1.2.6 -DPW_VERSION_QUAD=1.2.6.0
;   -DPW_DEFAULT_UPSTREAM=URL -DPW_PUBLISHER=NAME -DPW_EXE=PATH
;   -DPW_ICON=PATH -DPW_WIZARD_BITMAP=PATH -DPW_OUTFILE=PATH
;   [-DPW_SIGN=COMMAND] installer.nsi
; PW_SIGN, when given, signs the setup and the uninstaller: it is run with
; the file's path as its last argument.
;
; Parameters (given to silent mode /S, or over the pages, which show the
; add-in list, the authorisation cache and the upstream; nsis/parameters.nsh
; holds their table):
;   /UPSTREAM=URL     the distribution server (default: the build's)
;   /PORT=N           the loopback port (default 58770)
;   /PUBLISH=PATH     the suite's add-in list publish.xml (default: the one
;                     publish.xml found under %APPDATA%)
;   /AUTHADDIN=PATH   the suite's authaddin.json (default: the one found, or
;                     the one beside publish.xml); /AUTHADDIN= for none
;   /CHECKEVERY=SPAN  how often the service checks (0, 4h, 30m, ...)
;   /EARLY=0|1        1: staged releases are taken at once (a pilot machine)
;   /D=DIR            the program folder (last, unquoted; NSIS's own)
; An upgrade keeps the settings of the installed copy unless given anew.
; Exit status: 0 when everything was done; 1 when the person cancelled;
; 3 when no add-in list could be chosen or a parameter is wrong (nothing
; was done); 2 when a step failed (everything done before it is undone).
; Every run appends its steps to setup.log in the program folder (in
; %TEMP% when that folder cannot hold it).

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
!addincludedir "${__FILEDIR__}/nsis"
!include MUI2.nsh
!include nsDialogs.nsh

!define APP "quillfen-pagewick"
!define EXE "quillfen-pagewick.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DEFAULT_PORT 58770
; How many folder levels below %APPDATA% the search for the suite's files
; goes: the suite keeps them a few levels down. The MSI package's search
; (src/addin/addin_files.h) goes as deep.
!define SEARCH_DEPTH 4
; Exit statuses.
!define EXIT_FAILED 2
!define EXIT_BAD_PARAMETER 3
; The longest program folder: every file the installer puts there (the
; longest is the program's file set aside, "\quillfen-pagewick.exe.old")
; must stay within the 259 characters of a Windows path.
!define MAX_INSTDIR_LENGTH 233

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

; The installed copy when there is one (its settings are $Old<VAR> of the
; parameters' table).
Var Installed
Var OldVersion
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
; The pages' texts, which depend on the installed copy.
Var WelcomeText
Var FinishText

!define MUI_ICON "${PW_ICON}"
!define MUI_UNICON "${PW_ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PW_WIZARD_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${PW_WIZARD_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "确实要退出安装吗？什么都还没有改动。"
!define MUI_WELCOMEPAGE_TITLE_3LINES
!define MUI_WELCOMEPAGE_TITLE "${APP} ${PW_VERSION}"
!define MUI_WELCOMEPAGE_TEXT "$WelcomeText"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderOnUpgrade
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FolderPageLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom AddinPageShow AddinPageLeave
; The detail list stays until the person moves on: it says what was done.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE_3LINES
!define MUI_FINISHPAGE_TITLE "${APP} ${PW_VERSION}"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
!insertmacro MUI_PAGE_FINISH
!define MUI_WELCOMEPAGE_TITLE_3LINES
!define MUI_WELCOMEPAGE_TITLE "卸载 ${APP}"
!define MUI_WELCOMEPAGE_TEXT "将从这台电脑上移除 ${APP}：停止它的服务，从办公套件的加载项列表中移除它的加载项，删除程序和登录启动项。$\r$\n$\r$\n卸载前请先关闭办公套件。"
!insertmacro MUI_UNPAGE_WELCOME
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE_3LINES
!define MUI_FINISHPAGE_TITLE "${APP} 已卸载"
!define MUI_FINISHPAGE_TEXT "${APP} 已从这台电脑上移除。$\r$\n$\r$\n如果办公套件开着，请重新启动它，加载项才会从中消失。"
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "SimpChinese"

; Signed builds: the setup once it is written, the uninstaller before it is
; packed into the setup.
!ifdef PW_SIGN
  !finalize '${PW_SIGN} "%1"' = 0
  !uninstfinalize '${PW_SIGN} "%1"' = 0
!endif

!include common.nsh

; Logs a failure, undoes what was done, and ends with the given status.
!macro FAIL STATUS TEXT
  Push `${TEXT}`
  Push ${STATUS}
  Call Fail
!macroend

!include parameters.nsh
!include find_files.nsh

; ---------------------------------------------------------------------------
; Settings: parameters, the installed copy, the search.

Function .onInit
  StrCpy $Installed 0
  ; A logon start of a copy installed by hand has the same name: it comes
  ; back if this installation is undone.
  ReadRegStr $OldRunValue HKCU "${RUN_KEY}" "${APP}"
  ; The command line first: a mistake there ends the run before anything
  ; else is looked at.
  Call ReadParameters
  Push $INSTDIR
  Call CheckInstallFolder
  Pop $0
  ${If} $0 != ""
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 /D=：$0"
  ${EndIf}

  ; A copy that the MSI package installed is Windows Installer's to upgrade
  ; and remove: this setup over it would leave that package registered for
  ; files it no longer owns.
  ReadRegDWORD $0 HKCU "${UNINST_KEY}" "WindowsInstaller"
  ${If} $0 = 1
    StrCpy $LogInTemp 1
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "这台电脑上的 ${APP} 是用 MSI 包安装的：请用新版本的 MSI 包升级，或先用 msiexec /x 卸载它"
  ${EndIf}
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${EXE}"
    StrCpy $Installed 1
    ReadRegStr $OldVersion HKCU "${UNINST_KEY}" "DisplayVersion"
    !insertmacro INSTALLER_PARAMETERS READ_KEPT_PARAMETER
    ; Another folder than the installed copy's would leave that copy
    ; registered and running beside the new one.
    ${If} $0 != $INSTDIR
      !insertmacro FAIL ${EXIT_BAD_PARAMETER} "已有一份安装在 $0；请先卸载它，或安装到同一文件夹"
    ${EndIf}
  ${EndIf}
  !insertmacro INSTALLER_PARAMETERS RESOLVE_PARAMETER

  ; The add-in list: given, else the installed copy's, else the only one
  ; found. The search also fills the page's choices.
  Push "publish.xml"
  Call FindInAppData
  StrCpy $PublishFound $Found
  StrCpy $PublishCount $FoundCount
  ${If} $GivenPublish != 1
    StrCpy $Publish $OldPublish
    ${If} $Publish == ""
    ${AndIf} $PublishCount = 1
      StrCpy $Publish $PublishFound
    ${EndIf}
  ${EndIf}

  Push "authaddin.json"
  Call FindInAppData
  StrCpy $AuthFound $Found
  StrCpy $R8 0   ; several found and none chosen
  ${If} $GivenAuthaddin != 1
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
        !insertmacro FAIL ${EXIT_BAD_PARAMETER} "在 $APPDATA 下没有找到办公套件的加载项列表 publish.xml：请先启动一次办公套件，或用 /PUBLISH=路径 指定"
      ${Else}
        !insertmacro FAIL ${EXIT_BAD_PARAMETER} "在 $APPDATA 下找到 $PublishCount 个 publish.xml，请用 /PUBLISH=路径 指定其一：$PublishFound"
      ${EndIf}
    ${EndIf}
    ${If} $R8 > 1
      !insertmacro FAIL ${EXIT_BAD_PARAMETER} "找到 $R8 个 authaddin.json，都不在 publish.xml 旁边：请用 /AUTHADDIN=路径 指定其一（/AUTHADDIN= 表示不清理）：$AuthFound"
    ${EndIf}
    Call CheckSettings
  ${EndIf}
  Call SetPageTexts
FunctionEnd

; The welcome and finish pages say what this is, and whether it is a first
; installation, an upgrade (from which version), or the same version again.
Function SetPageTexts
  StrCpy $0 "${APP} 让办公套件从这台电脑上加载它的加载项：一个只在本机应答的小服务把加载项的文件缓存在本地，发布服务器上有新版本时自动更新，连不上服务器时照常使用缓存。"
  StrCpy $1 "${APP} ${PW_VERSION} 已安装，它的服务已在运行。"
  ${If} $Installed = 1
    ${VersionCompare} $OldVersion "${PW_VERSION}" $2
    ${If} $2 = 0
      StrCpy $3 "这台电脑上已经装有 ${PW_VERSION}：将重新安装同一版本。"
      StrCpy $1 "${APP} ${PW_VERSION} 已重新安装，它的服务已在运行。"
    ${ElseIf} $2 = 2
      StrCpy $3 "将从 $OldVersion 升级到 ${PW_VERSION}。"
      StrCpy $1 "${APP} 已从 $OldVersion 升级到 ${PW_VERSION}，它的服务已在运行。"
    ${Else}
      StrCpy $3 "这台电脑上装的是较新的 $OldVersion：将换成 ${PW_VERSION}。"
      StrCpy $1 "${APP} 已从 $OldVersion 换成 ${PW_VERSION}，它的服务已在运行。"
    ${EndIf}
    StrCpy $0 "$0$\r$\n$\r$\n$3缓存和设置都保留。"
  ${EndIf}
  StrCpy $WelcomeText "$0$\r$\n$\r$\n安装前请先关闭办公套件。"
  StrCpy $FinishText "$1$\r$\n$\r$\n请重新启动办公套件，加载项才会出现。"
FunctionEnd

; The program folder: room for the longest file put there. Pushes "" or
; what is wrong.
Function CheckInstallFolder
  Exch $R0
  Push $R1
  StrLen $R1 $R0
  ${If} $R1 > ${MAX_INSTDIR_LENGTH}
    StrCpy $R0 "安装文件夹的路径太长（$R1 个字符，最多 ${MAX_INSTDIR_LENGTH} 个，否则其中的文件超出 Windows 路径的长度）：$R0"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; The settings that the Run key and the commands must carry, whether from
; the parameters or from the page. Ends the installer (silent) or reports
; through $0 (the page).
Function CheckSettings
  StrCpy $0 ""
  Push "$Upstream$Publish$Authaddin"
  Call HasQuote
  Pop $1
  ${If} $1 = 1
    StrCpy $0 "上游地址和路径中不能有双引号"
  ${EndIf}
  ${If} $0 == ""
    Push $Upstream
    Call CheckUpstream
    Pop $0
  ${EndIf}
  ${If} $0 == ""
  ${AndIf} $Publish == ""
    StrCpy $0 "请选择办公套件的加载项列表 publish.xml"
  ${EndIf}
  ${If} $0 == ""
    Push $Publish
    Call CheckAddinList
    Pop $0
  ${EndIf}
  ${If} $0 == ""
    Push $Authaddin
    Call CheckAuthCache
    Pop $0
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
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} $0
  ${EndIf}
FunctionEnd

!include addin_page.nsh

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
      StrCpy $0 1
      ${If} ${FileExists} $SavedPath${SLOT}
        StrCpy $0 0
      ${EndIf}
    ${EndIf}
    ${If} $0 = 0
      ; The bytes as they were stay beside the log for whoever mends it.
      ${If} $SavedExisted${SLOT} = 1
        System::Call 'kernel32::CopyFileW(w "$PLUGINSDIR\saved-${SLOT}", w "$INSTDIR\saved-${SLOT}", i 0) i'

      ${EndIf}
      Push "无法恢复 $SavedPath${SLOT}：原样的内容在 $INSTDIR\saved-${SLOT}"
      Call Log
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
    MessageBox MB_ICONSTOP|MB_OK "安装失败：$R9$\r$\n$\r$\n详情见 $SetupLog"
  ${EndIf}
  SetErrorLevel $R8
  Quit
FunctionEnd

Function Undo
  ${If} $KeysWritten = 1
    ${If} $Installed = 1
      WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" $OldVersion
      !insertmacro INSTALLER_PARAMETERS RESTORE_KEPT_PARAMETER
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
    StrCpy $R0 ""
    !insertmacro INSTALLER_PARAMETERS KEPT_SERVE_FLAG
    Push $R0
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
  SetDetailsPrint textonly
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
  System::Call 'kernel32::CopyFileW(w "$PLUGINSDIR\new\${EXE}", w "$INSTDIR\${EXE}", i 1) i .r0'
  ${If} $0 = 0
  ${OrIfNot} ${FileExists} "$INSTDIR\${EXE}"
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
  !insertmacro INSTALLER_PARAMETERS KEEP_PARAMETER
  StrCpy $R0 ""
  !insertmacro INSTALLER_PARAMETERS SERVE_FLAG
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}" serve$R0'
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FAILED} "无法写入卸载程序或注册表项"
  ${EndIf}
  Push "登录时启动：HKCU\${RUN_KEY}\${APP}"
  Call Log

  ; 6. The service, at once: the add-in works without logging off.
  StrCpy $R0 ""
  !insertmacro INSTALLER_PARAMETERS SERVE_FLAG
  Push $R0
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

!include uninstall.nsh

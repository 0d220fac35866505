; The installer's command-line parameters: one table, read once at the
; start, every parameter checked before anything is done. A mistake ends
; the run with exit status 3 and a line in setup.log that names the
; parameter: a misspelt or repeated parameter, or a value the service or a
; command line could not carry, must never fall back to a default unseen.

; One entry per parameter, given as /NAME=VALUE:
;   NAME     the parameter's name
;   VAR      the variable it sets ($Given<VAR> is 1 when it was given)
;   REG      the value under the Apps entry that keeps it for upgrades
;   FLAG     the serve flag that hands it to the service, or "" for none
;   DEFAULT  its value when neither given nor kept (serve flags only; ""
;            leaves the flag out, so that the service's own default holds)
;   CHECK    the check of a given value: the function Check<CHECK>, which
;            takes the value on the stack and pushes "" or what is wrong
; A new serve flag is one more line here (and a Check function when its
; value is of a kind that none of those below checks).
!macro INSTALLER_PARAMETERS ENTRY
  !insertmacro ${ENTRY} PORT      Port      Port          port     "${DEFAULT_PORT}"        Port
  !insertmacro ${ENTRY} UPSTREAM  Upstream  Upstream      upstream "${PW_DEFAULT_UPSTREAM}" Upstream
  !insertmacro ${ENTRY} PUBLISH   Publish   PublishPath   ""       ""                       AddinList
  !insertmacro ${ENTRY} AUTHADDIN Authaddin AuthaddinPath ""       ""                       AuthCache
  !insertmacro ${ENTRY} PROXY     Proxy     Proxy         proxy    ""                       Proxy
  !insertmacro ${ENTRY} TRUST     Trust     Trust         trust    ""                       Trust
  !insertmacro ${ENTRY} CHECKEVERY CheckEvery CheckEvery  check-every ""                    CheckEvery
  !insertmacro ${ENTRY} EARLY     Early     Early         early    ""                       Early
!macroend

; The parameters without a value that NSIS itself reads (/D= it takes off
; the command line before the installer sees it).
!define NSIS_SWITCHES "/S /NCRC"

!macro DECLARE_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  Var ${VAR}
  Var Old${VAR}
  Var Given${VAR}
  !define /redef KNOWN_PARAMETERS "${KNOWN_PARAMETERS} /${NAME}="
!macroend
!define KNOWN_PARAMETERS "${NSIS_SWITCHES}"
!insertmacro INSTALLER_PARAMETERS DECLARE_PARAMETER
!define /redef KNOWN_PARAMETERS "${KNOWN_PARAMETERS} /D="

; The text of every control character (U+0001 to U+001F and U+007F), which
; no value may hold: a line break or a tab would cut the logon start's
; command line or a line of the setup log.
Var ControlChars

; Takes one parameter's name ($R0, "/NAME=") and value ($R1) in.
!macro MATCH_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  ${If} $R0 == "/${NAME}="
    StrCpy $R2 1
    ${If} $Given${VAR} = 1
      !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 /${NAME}= 给了两次：只能给一次"
    ${EndIf}
    StrCpy $Given${VAR} 1
    StrCpy $${VAR} $R1
    Push $${VAR}
    Call Check${CHECK}
    Pop $R3
    ${If} $R3 != ""
      !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 /${NAME}=：$R3"
    ${EndIf}
  ${EndIf}
!macroend

; Reads and checks every parameter of the command line. Arguments are split
; at spaces and tabs outside double quotes; a value may be quoted as a
; whole (/PUBLISH="C:\a b\publish.xml") or with its name
; ("/PUBLISH=C:\a b\publish.xml"), and holds no quote of its own.
Function ReadParameters
  StrCpy $ControlChars ""
  ${For} $0 1 31
    IntFmt $1 "%c" $0
    StrCpy $ControlChars "$ControlChars$1"
  ${Next}
  IntFmt $1 "%c" 127
  StrCpy $ControlChars "$ControlChars$1"

  ${GetParameters} $R9
  StrCpy $R8 0      ; where the next argument starts
  ${Do}
    ; Skip the spaces and tabs before an argument.
    ${Do}
      StrCpy $0 $R9 1 $R8
      ${If} $0 != " "
      ${AndIf} $0 != "$\t"
        ${Break}
      ${EndIf}
      IntOp $R8 $R8 + 1
    ${Loop}
    ${If} $0 == ""
      ${Break}
    ${EndIf}
    ; The argument runs to the next space or tab outside quotes.
    StrCpy $1 0     ; inside quotes
    StrCpy $2 $R8
    ${Do}
      StrCpy $0 $R9 1 $2
      ${If} $0 == ""
        ${Break}
      ${ElseIf} $0 == '"'
        IntOp $1 1 - $1
      ${ElseIf} $1 = 0
        ${If} $0 == " "
        ${OrIf} $0 == "$\t"
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    IntOp $3 $2 - $R8
    StrCpy $R7 $R9 $3 $R8
    StrCpy $R8 $2
    Push $R7
    Call ReadParameter
  ${Loop}
FunctionEnd

; One argument (on the stack), as written on the command line.
Function ReadParameter
  Exch $R7
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  ; Quotes may only enclose the whole argument or the whole value; any
  ; other quote, or one left open, would swallow what follows it on the
  ; logon start's command line.
  Push $R7
  Call QuoteCount
  Pop $R4
  StrCpy $R1 $R7
  StrCpy $R2 $R7 1
  StrCpy $R3 $R7 "" -1
  ${If} $R4 = 2
  ${AndIf} $R2 == '"'
  ${AndIf} $R3 == '"'
    StrCpy $R1 $R7 -1 1
    StrCpy $R4 0
  ${EndIf}
  ; The name: up to and with the first "="; the value: the rest.
  StrCpy $R2 0
  ${Do}
    StrCpy $R3 $R1 1 $R2
    IntOp $R2 $R2 + 1
    ${If} $R3 == ""
    ${OrIf} $R3 == "="
      ${Break}
    ${EndIf}
  ${Loop}
  StrCpy $R0 $R1 $R2
  StrCpy $R1 $R1 "" $R2
  StrCpy $R2 $R1 1
  StrCpy $R3 $R1 "" -1
  StrLen $R5 $R1
  ${If} $R4 = 2
  ${AndIf} $R2 == '"'
  ${AndIf} $R3 == '"'
  ${AndIf} $R5 >= 2
    StrCpy $R1 $R1 -1 1
    StrCpy $R4 0
  ${EndIf}
  ${If} $R4 <> 0
    ${WordReplace} $R0 '"' "" "+" $R0
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 $R0 的值中有双引号：$R7"
  ${EndIf}
  System::Call 'shlwapi::StrCSpnW(w R1, w "$ControlChars") i .R2'
  StrLen $R3 $R1
  ${If} $R2 < $R3
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 $R0 的值中有控制字符（换行、制表符等）"
  ${EndIf}
  ; A value that ends in a backslash would escape the quote put after it.
  StrCpy $R3 $R1 "" -1
  ${If} $R3 == "\"
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "参数 $R0 的值不能以反斜杠结尾：$R1"
  ${EndIf}

  StrCpy $R2 0   ; known
  ${If} $R0 S== "/S"
  ${OrIf} $R0 S== "/NCRC"
    StrCpy $R2 1
  ${EndIf}
  !insertmacro INSTALLER_PARAMETERS MATCH_PARAMETER
  ${If} $R2 = 0
    !insertmacro FAIL ${EXIT_BAD_PARAMETER} "未知参数 $R0（可用的参数：${KNOWN_PARAMETERS}）"
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
  Pop $R7
FunctionEnd

; How many double quotes a text holds.
Function QuoteCount
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R1 0
  StrCpy $R3 0
  ${Do}
    StrCpy $R2 $R0 1 $R1
    ${If} $R2 == ""
      ${Break}
    ${ElseIf} $R2 == '"'
      IntOp $R3 $R3 + 1
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  StrCpy $R0 $R3
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; The checks of given values. Each takes the value and pushes "" or what is
; wrong with it.

; A URL holds no space: one here is the rest of a command line.
Function CheckUpstream
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R1 $R0 7
  StrCpy $R2 $R0 8
  System::Call 'shlwapi::StrCSpnW(w R0, w " ") i .R3'
  StrLen $R4 $R0
  ${If} $R1 != "http://"
  ${AndIf} $R2 != "https://"
    StrCpy $R0 "上游地址须以 http:// 或 https:// 开头：$R0"
  ${ElseIf} $R3 < $R4
    StrCpy $R0 "上游地址中不能有空格：$R0"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; auto (the user's system settings), direct, or a proxy's http:// URL.
; A user name and password would be kept in the clear in the logon start
; and the Apps entry, readable by every program of the user: the service
; signs in to a proxy with the user's own logon instead.
Function CheckProxy
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R1 $R0 7
  System::Call 'shlwapi::StrCSpnW(w R0, w " @") i .R2'
  StrLen $R3 $R0
  ${If} $R0 == "auto"
  ${OrIf} $R0 == "direct"
    StrCpy $R0 ""
  ${ElseIf} $R1 != "http://"
    StrCpy $R0 "代理须是 auto、direct 或以 http:// 开头的地址：$R0"
  ${ElseIf} $R2 < $R3
    StrCpy $R0 "代理地址中不能有空格或用户名、密码（服务以 Windows 登录身份登录代理）"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; The publisher's public key files, comma-separated, each by its full path
; (the service starts in a folder of its own) and there now: a key that
; cannot be read stops the service at every logon. Empty: no key trusted.
Function CheckTrust
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R1 $R0
  StrCpy $R0 ""
  ${DoWhile} $R1 != ""
    ; The next file: up to the next comma.
    System::Call 'shlwapi::StrCSpnW(w R1, w ",") i .R2'
    StrCpy $R3 $R1 $R2
    IntOp $R2 $R2 + 1
    StrCpy $R1 $R1 "" $R2
    StrCpy $R4 $R3 2 1
    StrCpy $R2 $R3 2
    ${If} $R3 == ""
      StrCpy $R0 "公钥文件的列表中有一项是空的"
      ${Break}
    ${ElseIf} $R4 != ":\"
    ${AndIf} $R2 != "\\"
      StrCpy $R0 "受信任的公钥须以完整路径给出：$R3"
      ${Break}
    ${ElseIf} ${FileExists} "$R3\*.*"
      StrCpy $R0 "这是一个文件夹，不是公钥文件：$R3"
      ${Break}
    ${ElseIfNot} ${FileExists} $R3
      StrCpy $R0 "公钥文件不存在：$R3"
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; How often the service checks: "0" (only at its start) or a span of
; whole units, "4h", "1h30m", "90s" (the service refuses less than 1s,
; which its start then reports).
Function CheckCheckEvery
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  System::Call 'shlwapi::StrSpnW(w R0, w "0123456789hms") i .R1'
  StrLen $R2 $R0
  StrCpy $R3 $R0 1
  StrCpy $R4 $R0 "" -1
  ; Empty: the service's own default.
  ${If} $R0 == "0"
  ${OrIf} $R0 == ""
    StrCpy $R1 ""
  ${ElseIf} $R1 < $R2
    StrCpy $R1 "bad"
  ${ElseIf} $R3 == "h"
  ${OrIf} $R3 == "m"
  ${OrIf} $R3 == "s"
    StrCpy $R1 "bad"
  ${ElseIf} $R4 == "h"
  ${OrIf} $R4 == "m"
  ${OrIf} $R4 == "s"
    StrCpy $R1 ""
  ${Else}
    StrCpy $R1 "bad"
  ${EndIf}
  ${If} $R1 != ""
    StrCpy $R0 "检查间隔须是 0 或 4h、30m、90s 这样的时长：$R0"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; 1: the service takes a staged release at once (a pilot machine); 0: in
; its turn.
Function CheckEarly
  Exch $R0
  ${If} $R0 == "0"
  ${OrIf} $R0 == "1"
    StrCpy $R0 ""
  ${Else}
    StrCpy $R0 "须是 0 或 1：$R0"
  ${EndIf}
  Exch $R0
FunctionEnd

Function CheckPort
  Exch $R0
  Push $R1
  IntOp $R1 $R0 + 0
  ${If} "$R1" != "$R0"
  ${OrIf} $R0 < 1
  ${OrIf} $R0 > 65535
    StrCpy $R0 "无效端口：$R0（须是 1 到 65535 的整数）"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

; A file of the suite that may not exist yet, but whose folder does: a path
; into a folder that is not there is a mistake, not the suite's file.
Function CheckSuiteFile
  Exch $R0
  Push $R1
  Push $R0
  Call AbsolutePath
  Pop $R0
  ${GetParent} $R0 $R1
  ${If} ${FileExists} "$R0\*.*"
    StrCpy $R0 "这是一个文件夹，不是文件：$R0"
  ${ElseIf} $R1 == ""
  ${OrIfNot} ${FileExists} "$R1\*.*"
    StrCpy $R0 "文件夹不存在：$R1"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
  Pop $R1
  Exch $R0
FunctionEnd

Function CheckAddinList
  Exch $R0
  ${If} $R0 == ""
    StrCpy $R0 "须给出办公套件的加载项列表 publish.xml 的路径"
  ${Else}
    Push $R0
    Call CheckSuiteFile
    Pop $R0
  ${EndIf}
  Exch $R0
FunctionEnd

; Empty: no authorisation cache to clear.
Function CheckAuthCache
  Exch $R0
  ${If} $R0 != ""
    Push $R0
    Call CheckSuiteFile
    Pop $R0
  ${EndIf}
  Exch $R0
FunctionEnd

; The settings that go to the service, resolved: given, else kept by the
; installed copy, else the default.
!macro RESOLVE_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  !if "${FLAG}" != ""
    ${If} $Given${VAR} != 1
      StrCpy $${VAR} $Old${VAR}
      ${If} $${VAR} == ""
        StrCpy $${VAR} "${DEFAULT}"
      ${EndIf}
    ${EndIf}
  !endif
!macroend

!macro READ_KEPT_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  ReadRegStr $Old${VAR} HKCU "${UNINST_KEY}" "${REG}"
!macroend

!macro KEEP_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  WriteRegStr HKCU "${UNINST_KEY}" "${REG}" $${VAR}
!macroend

!macro RESTORE_KEPT_PARAMETER NAME VAR REG FLAG DEFAULT CHECK
  ${If} $Old${VAR} != ""
    WriteRegStr HKCU "${UNINST_KEY}" "${REG}" $Old${VAR}
  ${Else}
    DeleteRegValue HKCU "${UNINST_KEY}" "${REG}"
  ${EndIf}
!macroend

; Appends the serve flag of a setting to $R0: of this run's setting, or of
; the one the installed copy keeps.
; -early is a switch, which takes no value after it: it is written alone,
; when the setting is 1.
!macro SERVE_FLAG_OF FLAG VALUE
  !if "${FLAG}" == "early"
    ${If} ${VALUE} == "1"
      StrCpy $R0 '$R0 -early'
    ${EndIf}
  !else if "${FLAG}" != ""
    ${If} ${VALUE} != ""
      StrCpy $R0 '$R0 -${FLAG} "${VALUE}"'
    ${EndIf}
  !endif
!macroend
!macro SERVE_FLAG NAME VAR REG FLAG DEFAULT CHECK
  !insertmacro SERVE_FLAG_OF "${FLAG}" $${VAR}
!macroend
!macro KEPT_SERVE_FLAG NAME VAR REG FLAG DEFAULT CHECK
  !insertmacro SERVE_FLAG_OF "${FLAG}" $Old${VAR}
!macroend

; Finding the suite's add-in list and authorisation cache under %APPDATA%.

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

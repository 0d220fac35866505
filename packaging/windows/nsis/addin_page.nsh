; The installer's own pages: the program folder (skipped on an upgrade)
; and the add-in page (the suite's files and the upstream).

Function SkipFolderOnUpgrade
  ${If} $Installed = 1
    Abort
  ${EndIf}
FunctionEnd

; A folder too long for the files it must hold is refused here, before
; anything is copied.
Function FolderPageLeave
  Push $INSTDIR
  Call CheckInstallFolder
  Pop $0
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "$0$\r$\n$\r$\n请选一个路径短一些的文件夹。"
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
  ; Back leaves without AddinPageLeave: what was typed is kept for the page
  ; shown again.
  ${NSD_OnBack} AddinPageBack
  nsDialogs::Show
FunctionEnd

Function AddinPageBack
  ${NSD_GetText} $PublishBox $Publish
  ${NSD_GetText} $AuthBox $Authaddin
  ${NSD_GetText} $UpstreamBox $Upstream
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
  ; The suite makes its add-in list when it first starts: a new one made
  ; here is read only if it is where the suite looks.
  ${IfNot} ${FileExists} $Publish
    MessageBox MB_ICONQUESTION|MB_YESNO|MB_DEFBUTTON2 "$Publish 不存在。$\r$\n$\r$\n要新建一个只含本加载项的加载项列表吗？只有办公套件确实从这里读取加载项列表时，加载项才会出现；不确定时请选“否”，先启动一次办公套件再安装。" IDYES +2
    Abort
  ${EndIf}
FunctionEnd

$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::InputEncoding=[Text.UTF8Encoding]::new($false);[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false);try{$a=[Console]::In.ReadToEnd()|ConvertFrom-Json
Add-Type -AssemblyName @('System.Windows.Forms','System.Drawing','UIAutomationClient','UIAutomationTypes')
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class LumenNative {
  [StructLayout(LayoutKind.Sequential)] public struct RECT { public int Left; public int Top; public int Right; public int Bottom; }
  [DllImport("user32.dll")] public static extern bool SetProcessDPIAware();
  [DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
  [DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern uint GetClipboardSequenceNumber();
  [DllImport("user32.dll")] public static extern short GetAsyncKeyState(int vKey);
  [DllImport("user32.dll")] public static extern bool GetWindowRect(IntPtr hWnd, out RECT rect);
}
'@
# Window rectangles and screen copies in physical pixels on scaled displays.
[void][LumenNative]::SetProcessDPIAware()
function Snapshot {
  $e=[Windows.Automation.AutomationElement]::FocusedElement
  if($null -eq $e){throw 'No accessible field'}
  $c=$e.Current
  $p=Get-Process -Id $c.ProcessId
  $h=[int64][LumenNative]::GetForegroundWindow()
  if($c.IsPassword -or $p.ProcessName -match '^(WindowsTerminal|cmd|powershell|pwsh|conhost|Lumen|lumen)$'){
    return [ordered]@{hwnd=$h;editable=$false;blocked=$true;name=$p.ProcessName}
  }
  $s='';$v='';$ed=$false;$o=$null
  if($e.TryGetCurrentPattern([Windows.Automation.ValuePattern]::Pattern,[ref]$o)){$v=[string]$o.Current.Value;$ed=-not $o.Current.IsReadOnly}
  $o=$null
  if($e.TryGetCurrentPattern([Windows.Automation.TextPattern]::Pattern,[ref]$o)){
    $r=$o.GetSelection()
    if($r.Length -gt 0){$s=$r[0].GetText(100000)}
    $d=$o.DocumentRange
    $v=$d.GetText(100000)
    $ro=$d.GetAttributeValue([Windows.Automation.TextPattern]::IsReadOnlyAttribute)
    if($ro -is [bool] -and -not $ro){$ed=$true}
  }
  [ordered]@{hwnd=$h;pid=$c.ProcessId;runtime=($e.GetRuntimeId() -join '.');selection=$s;value=$v;editable=$ed;name=$p.ProcessName;blocked=$false}
}
function Focus-Target($w) {
  if($null -eq $w -or [int64]$w -eq 0){throw 'Open a document first'}
  $p=[IntPtr][int64]$w
  if(-not [LumenNative]::SetForegroundWindow($p)){throw 'Windows did not allow focus restoration'}
  Start-Sleep -Milliseconds 180
  if([LumenNative]::GetForegroundWindow() -ne $p){throw 'Destination changed'}
}
function Paste-Safely($t,$x,$rep) {
  if([string]::IsNullOrEmpty([string]$t)){throw 'No text to paste'}
  # A second chord must not go out while the keys of the chord that started the paste are still held.
  $up=$false
  for($i=1;$i -le 100;$i++){
    if((([LumenNative]::GetAsyncKeyState(0x11) -bor [LumenNative]::GetAsyncKeyState(0x10) -bor [LumenNative]::GetAsyncKeyState(0x12)) -band 0x8000) -eq 0){$up=$true;break}
    if($i -lt 100){Start-Sleep -Milliseconds 20}
  }
  if(-not $up){throw 'Release the modifier keys and try again'}
  $f=Snapshot
  if(-not $f.editable){throw 'Choose an accessible editable field. You can copy the answer instead.'}
  if($null -ne $x -and ([int64]$f.hwnd -ne [int64]$x.hwnd -or [int64]$f.pid -ne [int64]$x.pid -or [string]$f.runtime -cne [string]$x.runtime -or [string]$f.value -cne [string]$x.value -or [string]$f.selection -cne [string]$x.selection)){throw 'The original field or selection changed. Copy the answer instead.'}
  if($rep -and [string]::IsNullOrEmpty([string]$f.selection)){throw 'Select the original writing first'}
  $entries=@();$known=$true;$copy=$null;$d=$null
  try{
    $d=[Windows.Forms.Clipboard]::GetDataObject()
    if($null -ne $d){
      $copy=New-Object Windows.Forms.DataObject
      foreach($n in $d.GetFormats($false)){
        $v=$d.GetData($n,$false)
        if($null -eq $v){continue}
        $copy.SetData($n,$false,$v)
        if($v -is [string]){$entries+=[ordered]@{format=$n;kind='text';data=$v}}
        elseif($v -is [byte[]]){$entries+=[ordered]@{format=$n;kind='bytes';data=[Convert]::ToBase64String($v)}}
        elseif($v -is [IO.MemoryStream]){$entries+=[ordered]@{format=$n;kind='stream';data=[Convert]::ToBase64String($v.ToArray())}}
        elseif($v -is [Drawing.Bitmap]){$m=New-Object IO.MemoryStream;$v.Save($m,[Drawing.Imaging.ImageFormat]::Png);$entries+=[ordered]@{format=$n;kind='bitmap';data=[Convert]::ToBase64String($m.ToArray())}}
        else{$known=$false}
      }
    }
  }catch{throw 'The current clipboard could not be preserved. Use Copy instead.'}
  # From the first touch of the clipboard on, the restore below runs whatever happens: a SetText that fails
  # half-way (another program holding the clipboard) can leave it emptied.
  $ps=$null;$rs=$null
  try{
    [Windows.Forms.Clipboard]::SetText([string]$t,[Windows.Forms.TextDataFormat]::UnicodeText)
    $ps=[LumenNative]::GetClipboardSequenceNumber();$rs=$ps
    if([LumenNative]::GetForegroundWindow() -ne [IntPtr][int64]$f.hwnd){throw 'Destination changed'}
    [Windows.Forms.SendKeys]::SendWait('^v')
    Start-Sleep -Milliseconds 600
  }finally{
    # Put the student's clipboard back unless something else has written to it since.
    try{
      if($null -eq $ps -or [LumenNative]::GetClipboardSequenceNumber() -eq $ps){
        if($null -ne $copy){[Windows.Forms.Clipboard]::SetDataObject($copy,$true)}else{[Windows.Forms.Clipboard]::Clear()}
        $rs=[LumenNative]::GetClipboardSequenceNumber()
      }
    }catch{}
  }
  $b=$null
  if($known){$b=[ordered]@{formats=@($entries);sequence=$rs;empty=($null -eq $d)}}
  [ordered]@{status='Paste sent';confirmed=$false;clipboard=$b}
}
$result=$null
switch -CaseSensitive ($a.action) {
  'restore-clipboard' {
    $k=$a.backup
    if($null -eq $k -or [LumenNative]::GetClipboardSequenceNumber() -ne [uint32]$k.sequence){throw 'The clipboard changed since that paste. Your newer clipboard has been preserved.'}
    $o=New-Object Windows.Forms.DataObject
    foreach($e in @($k.formats)){
      $z=[string]$e.data
      if($e.kind -ceq 'text'){$o.SetData($e.format,$false,$z)}
      elseif($e.kind -ceq 'bytes'){$o.SetData($e.format,$false,[Convert]::FromBase64String($z))}
      elseif($e.kind -ceq 'stream'){$o.SetData($e.format,$false,(New-Object IO.MemoryStream(,[Convert]::FromBase64String($z))))}
      elseif($e.kind -ceq 'bitmap'){$o.SetData($e.format,$false,(New-Object Drawing.Bitmap((New-Object IO.MemoryStream(,[Convert]::FromBase64String($z))))))}
      else{throw 'Unsupported clipboard format'}
    }
    if($k.empty){[Windows.Forms.Clipboard]::Clear()}else{[Windows.Forms.Clipboard]::SetDataObject($o,$true)}
    $result=[ordered]@{status='Previous clipboard restored'}
  }
  'copy' {
    # SetText refuses an empty string; copying nothing leaves an empty clipboard.
    if([string]::IsNullOrEmpty([string]$a.text)){[Windows.Forms.Clipboard]::Clear()}else{[Windows.Forms.Clipboard]::SetText([string]$a.text,[Windows.Forms.TextDataFormat]::UnicodeText)}
    $result=[ordered]@{status='Copied'}
  }
  'snapshot' {Focus-Target $a.hwnd;$result=Snapshot}
  'paste' {
    if($null -eq $a.target -or [int64]$a.hwnd -ne [int64]$a.target.hwnd){throw 'The destination changed'}
    Focus-Target $a.target.hwnd
    $result=Paste-Safely $a.text $a.target $false
  }
  'replace' {
    if($null -eq $a.target -or [int64]$a.hwnd -ne [int64]$a.target.hwnd){throw 'The destination changed'}
    Focus-Target $a.target.hwnd
    $result=Paste-Safely $a.text $a.target $true
  }
  'queue-paste' {$result=Paste-Safely $a.text $null $false}
  'capture' {
    $t=$null
    if($a.context){
      Focus-Target $a.hwnd
      try{$t=Snapshot}catch{$t=$null}
      $r=New-Object LumenNative+RECT
      if(-not [LumenNative]::GetWindowRect([IntPtr][int64]$a.hwnd,[ref]$r)){throw 'Cannot capture window'}
      $x=$r.Left;$y=$r.Top;$w=[int64]$r.Right-$r.Left;$h=[int64]$r.Bottom-$r.Top
    }elseif($null -ne $a.rect){$x=[int]$a.rect.x;$y=[int]$a.rect.y;$w=[int64]$a.rect.width;$h=[int64]$a.rect.height}
    else{$s=[Windows.Forms.Screen]::PrimaryScreen.Bounds;$x=$s.X;$y=$s.Y;$w=$s.Width;$h=$s.Height}
    if($w -le 0 -or $h -le 0){throw 'No visible capture area'}
    $bm=$null;$g=$null
    try{
      $bm=New-Object Drawing.Bitmap([int]$w,[int]$h)
      $g=[Drawing.Graphics]::FromImage($bm)
      $g.CopyFromScreen($x,$y,0,0,$bm.Size)
      $m=New-Object IO.MemoryStream
      $bm.Save($m,[Drawing.Imaging.ImageFormat]::Png)
      $result=[ordered]@{name='Screenshot.png';mime='image/png';data=[Convert]::ToBase64String($m.ToArray());target=$t}
    }finally{if($null -ne $g){$g.Dispose()};if($null -ne $bm){$bm.Dispose()}}
  }
  'heic' {
    Add-Type -AssemblyName @('PresentationCore','WindowsBase')
    $fs=[IO.File]::OpenRead([string]$a.path)
    try{
      $dec=[Windows.Media.Imaging.BitmapDecoder]::Create($fs,[Windows.Media.Imaging.BitmapCreateOptions]::PreservePixelFormat,[Windows.Media.Imaging.BitmapCacheOption]::OnLoad)
      $enc=New-Object Windows.Media.Imaging.PngBitmapEncoder
      $enc.Frames.Add($dec.Frames[0])
      $m=New-Object IO.MemoryStream
      $enc.Save($m)
      $result=[ordered]@{name=[IO.Path]::GetFileName([string]$a.path);mime='image/png';data=[Convert]::ToBase64String($m.ToArray())}
    }finally{$fs.Dispose()}
  }
  'dictate' {
    Add-Type -AssemblyName System.Speech
    $all=@([System.Speech.Recognition.SpeechRecognitionEngine]::InstalledRecognizers())
    $l=[string]$a.text;$ri=$null
    if($l -ne '' -and $l -ne 'Automatic'){foreach($i in $all){if($i.Culture.Name -eq $l){$ri=$i;break}}}
    elseif($all.Count -gt 0){$ri=$all[0]}
    if($null -eq $ri){throw 'Install a Windows speech language in Settings'}
    $en=New-Object System.Speech.Recognition.SpeechRecognitionEngine($ri)
    try{
      $en.SetInputToDefaultAudioDevice()
      $en.LoadGrammar((New-Object System.Speech.Recognition.DictationGrammar))
      $en.InitialSilenceTimeout=[TimeSpan]::FromSeconds(20)
      $rr=$en.Recognize()
      $said='';if($null -ne $rr){$said=$rr.Text}
      $result=[ordered]@{text=$said}
    }finally{$en.Dispose()}
  }
  'microphone-settings' {Start-Process 'ms-settings:privacy-microphone';$result=[ordered]@{status='Opened microphone settings'}}
  'writing-settings' {Start-Process 'ms-settings:easeofaccess';$result=[ordered]@{status='Opened accessibility settings'}}
  default {throw 'Unknown operation'}
}
$result|ConvertTo-Json -Depth 10 -Compress
}catch{[ordered]@{error=$_.Exception.Message}|ConvertTo-Json -Compress}

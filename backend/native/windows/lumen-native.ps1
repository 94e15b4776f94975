if($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage'){'{"error":"Windows restricts PowerShell on this computer, so Lumen cannot work in other applications; an administrator can allow it by letting PowerShell run in Full Language mode for Lumen in the App Control or AppLocker policy."}';exit 0};$t=(New-Object IO.StreamReader([Console]::OpenStandardInput(),(New-Object Text.UTF8Encoding($false)))).ReadToEnd();$n=$t.IndexOf([char]0);&([ScriptBlock]::Create($t.Substring(0,$n))) $t.Substring($n+1);exit 0
# The first line is all that travels on PowerShell's command line, whose length Windows limits: it refuses a
# restricted PowerShell at once, then reads the rest of this script and the request from standard input, split
# by a NUL character, and runs the script with the request.
$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';$u8=New-Object Text.UTF8Encoding($false)
# Standard input and output are read and written as UTF-8 bytes: switching the console to code page 65001 would
# also switch it for the C# compiler that Add-Type starts below, which fails under it.
function Reply($o){$b=$u8.GetBytes(($o|ConvertTo-Json -Depth 10 -Compress));$w=[Console]::OpenStandardOutput();$w.Write($b,0,$b.Length);$w.Flush()}
try{$a=$args[0]|ConvertFrom-Json
Add-Type -AssemblyName @('System.Windows.Forms','System.Drawing','UIAutomationClient','UIAutomationTypes')
# The compiler cannot find its own source files under a temporary folder named in 8.3 short form ('~') or with
# characters outside ASCII, which Chinese, Japanese and Korean code pages bring: it compiles in one that is plain.
$tmp=$env:TMP;$tmq=$env:TEMP;$plain='^[\x20-\x7D]*$'
if([IO.Path]::GetTempPath() -notmatch $plain){foreach($d in @("$env:LOCALAPPDATA\Temp","$env:SystemRoot\Temp")){if($d -match $plain -and (Test-Path -LiteralPath $d)){$env:TMP=$d;$env:TEMP=$d;break}}}
try{Add-Type -TypeDefinition @'
using System;using System.Runtime.InteropServices;
public static class LumenNative{
[StructLayout(LayoutKind.Sequential)]public struct RECT{public int Left;public int Top;public int Right;public int Bottom;}
[StructLayout(LayoutKind.Sequential)]public struct KEYBDINPUT{public ushort Vk;public ushort Scan;public uint Flags;public uint Time;public IntPtr Extra;}
[StructLayout(LayoutKind.Sequential)]public struct MOUSEINPUT{public int X;public int Y;public uint Data;public uint Flags;public uint Time;public IntPtr Extra;}
[StructLayout(LayoutKind.Explicit)]public struct INPUTUNION{[FieldOffset(0)]public MOUSEINPUT Mouse;[FieldOffset(0)]public KEYBDINPUT Key;}
[StructLayout(LayoutKind.Sequential)]public struct INPUT{public uint Type;public INPUTUNION U;}
[StructLayout(LayoutKind.Sequential,CharSet=CharSet.Unicode)]public struct PROCESSENTRY32W{public uint Size;public uint Usage;public uint Id;public IntPtr Heap;public uint Module;public uint Threads;public uint Parent;public int Base;public uint Flags;[MarshalAs(UnmanagedType.ByValTStr,SizeConst=260)]public string Exe;}
[DllImport("user32.dll")]public static extern bool SetProcessDPIAware();
[DllImport("user32.dll")]public static extern bool SetProcessDpiAwarenessContext(IntPtr context);
[DllImport("user32.dll")]public static extern IntPtr SetThreadDpiAwarenessContext(IntPtr context);
[DllImport("user32.dll")]public static extern IntPtr GetForegroundWindow();
[DllImport("user32.dll")]public static extern bool SetForegroundWindow(IntPtr hWnd);
[DllImport("user32.dll")]public static extern uint GetWindowThreadProcessId(IntPtr hWnd,out uint process);
[DllImport("user32.dll")]public static extern uint GetClipboardSequenceNumber();
[DllImport("user32.dll")]public static extern short GetAsyncKeyState(int vKey);
[DllImport("user32.dll")]public static extern bool GetWindowRect(IntPtr hWnd,out RECT rect);
[DllImport("user32.dll")]public static extern uint SendInput(uint count,INPUT[] inputs,int size);
[DllImport("user32.dll")]public static extern uint MapVirtualKeyW(uint code,uint type);
[DllImport("kernel32.dll")]public static extern IntPtr CreateToolhelp32Snapshot(uint flags,uint process);
[DllImport("kernel32.dll")]public static extern bool Process32FirstW(IntPtr snapshot,ref PROCESSENTRY32W entry);
[DllImport("kernel32.dll")]public static extern bool Process32NextW(IntPtr snapshot,ref PROCESSENTRY32W entry);
[DllImport("kernel32.dll")]public static extern IntPtr OpenProcess(uint access,bool inherit,uint process);
[DllImport("kernel32.dll")]public static extern bool GetProcessTimes(IntPtr process,out long created,out long ended,out long kernel,out long user);
[DllImport("kernel32.dll")]public static extern bool CloseHandle(IntPtr handle);
// Physical pixels for window rectangles and screen copies on every display, whatever each one's scale.
public static void UsePhysicalPixels(){
try{if(SetProcessDpiAwarenessContext(new IntPtr(-4)))return;if(SetThreadDpiAwarenessContext(new IntPtr(-4))!=IntPtr.Zero)return;}catch(EntryPointNotFoundException){}
SetProcessDPIAware();}
// Presses the keys in order and releases them in reverse, by virtual-key code, so a chord means the same on every
// keyboard layout. The count of events Windows took: all of them, or the chord was not sent.
public static uint SendChord(ushort[] keys){
var all=new INPUT[keys.Length*2];
for(int i=0;i<keys.Length;i++){all[i]=Key(keys[i],0);all[all.Length-1-i]=Key(keys[i],2);}
return SendInput((uint)all.Length,all,Marshal.SizeOf(typeof(INPUT)));}
static INPUT Key(ushort vk,uint flags){var k=new INPUT();k.Type=1;k.U.Key.Vk=vk;k.U.Key.Scan=(ushort)MapVirtualKeyW(vk,0);k.U.Key.Flags=flags;return k;}
static long Born(uint id){IntPtr h=OpenProcess(0x1000,false,id);if(h==IntPtr.Zero)return 0;long c,e,k,u;bool ok=GetProcessTimes(h,out c,out e,out k,out u);CloseHandle(h);return ok?c:0;}
// Whether a process is Lumen or one it started (its web view's browser and renderers). A parent is only
// believed when it was started before its child, so a number Windows gave again to a later program is no parent.
public static bool Within(uint id,uint root){
if(id==0||root==0)return false;if(id==root)return true;
var parent=new System.Collections.Generic.Dictionary<uint,uint>();
IntPtr s=CreateToolhelp32Snapshot(2,0);if(s==new IntPtr(-1))return false;
var e=new PROCESSENTRY32W();e.Size=(uint)Marshal.SizeOf(typeof(PROCESSENTRY32W));
for(bool more=Process32FirstW(s,ref e);more;more=Process32NextW(s,ref e))parent[e.Id]=e.Parent;
CloseHandle(s);
long born=Born(id);
for(int hop=0;hop<8&&born!=0&&parent.TryGetValue(id,out id);hop++){long b=Born(id);if(b==0||b>born)return false;if(id==root)return true;born=b;}
return false;}
}
'@}catch{if("$($_.FullyQualifiedErrorId)" -match 'ConstrainedLanguage|CannotDefineNewType'){throw};throw 'Windows could not prepare the helper Lumen needs to work in other applications.'}finally{$env:TMP=$tmp;$env:TEMP=$tmq}
[LumenNative]::UsePhysicalPixels()
$own=[uint32]$a.lumenPid
function Snapshot {
  $e=[Windows.Automation.AutomationElement]::FocusedElement
  if($null -eq $e){throw 'No accessible field'}
  $c=$e.Current
  $p=Get-Process -Id $c.ProcessId
  $fw=[LumenNative]::GetForegroundWindow();$h=[int64]$fw;$fp=[uint32]0;[void][LumenNative]::GetWindowThreadProcessId($fw,[ref]$fp)
  # Lumen's own fields belong to its web view's processes, which Lumen started: they are told apart by process id.
  if($c.IsPassword -or $p.ProcessName -match '^(WindowsTerminal|cmd|powershell|pwsh|conhost)$' -or [LumenNative]::Within([uint32]$c.ProcessId,$own) -or [LumenNative]::Within($fp,$own)){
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
    if([LumenNative]::SendChord([uint16[]]@(0x11,0x56)) -ne 4){throw 'Windows did not take the paste keys. Copy the answer instead.'}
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
Reply $result
}catch{
  $m=$_.Exception.Message
  if("$($_.FullyQualifiedErrorId)" -match 'ConstrainedLanguage|CannotDefineNewType'){$m='Windows restricts PowerShell on this computer, so Lumen cannot work in other applications; an administrator can allow it by letting PowerShell run in Full Language mode for Lumen in the App Control or AppLocker policy.'}
  Reply ([ordered]@{error=$m})
}

Option Explicit
Dim i, total, names, n, d
total = 0
For i = 1 To 10 Step 3
  total = total + i
Next
WScript.Echo "total", total, TypeName(total), 32767 + 1, TypeName(32767 + 1)
names = Split("anna,bert,carl", ",")
For Each n In names
  WScript.Echo UCase(Left(n, 1)) & Mid(n, 2), Len(n)
Next
WScript.Echo UBound(names), Join(names, "; ")
Function Fact(x)
  If x <= 1 Then
    Fact = 1
  Else
    Fact = x * Fact(x - 1)
  End If
End Function
WScript.Echo Fact(10), 7 \ 2, 7 Mod 3, 2 ^ 10, 1 / 3, 10 / 4
Sub Twice(ByRef v)
  v = v * 2
End Sub
Dim k : k = 5 : Twice k : WScript.Echo k
On Error Resume Next
Dim z : z = 1 / 0
WScript.Echo Err.Number, Err.Description, Err.Source
Err.Clear
Err.Raise 1001, "mine", "custom"
WScript.Echo Err.Number, Err.Description, Err.Source
On Error GoTo 0
Select Case total
  Case 1, 2: WScript.Echo "small"
  Case 3 To 20: WScript.Echo "medium"
  Case Else: WScript.Echo "large"
End Select
Set d = CreateObject("Scripting.Dictionary")
d.Add "a", 1 : d("b") = 2
WScript.Echo d.Count, d("b"), d.Exists("c")
Dim m
Set m = CreateObject("KORVEX.KorvexCtrl.1")
m.Subject = "hello"
WScript.Echo m.Subject, m.ErrorNo, TypeName(m), m Is Nothing
i = 0
Do While i < 3 : i = i + 1 : Loop
WScript.Echo i, Now > #1/1/2020#, Hex(255), Hex(-1), CInt(2.5), CInt(3.5), Round(2.345, 2)
WScript.Echo m.Nope
WScript.Echo "not reached"

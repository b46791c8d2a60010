' What every script made from a shared scenario ends with (scenario_to_vbs.py
' appends it): the error report, the printing of values as JSON literals.

' The code of an automation error: VBScript shows the errors of the
' control facility by their number alone (381 for 0x800A017D).
Sub Report(number, description)
  If number = 0 Then Exit Sub
  Dim code
  If number > 0 And number < 65536 Then
    code = "800A" & Right("0000" & Hex(number), 4)
  Else
    code = Right("00000000" & Hex(number), 8)
  End If
  WScript.Echo "Error 0x" & code & " " & Quoted(description)
End Sub

Sub Emit(value)
  Select Case VarType(value)
    Case vbBoolean
      If value Then
        WScript.Echo "= true"
      Else
        WScript.Echo "= false"
      End If
    Case vbInteger, vbLong, vbByte
      WScript.Echo "= " & CStr(value)
    Case vbString
      WScript.Echo "= " & Quoted(value)
    Case vbEmpty
      WScript.Echo "= null"
    Case Else
      WScript.Echo "= <" & TypeName(value) & ">"
  End Select
End Sub

' A JSON string literal, escaped as korvex run escapes it.
Function Quoted(text)
  Dim out, i, c, code
  out = ""
  For i = 1 To Len(text)
    c = Mid(text, i, 1)
    code = Asc(c)
    If c = """" Then
      out = out & "\"""
    ElseIf c = "\" Then
      out = out & "\\"
    ElseIf code = 13 Then
      out = out & "\r"
    ElseIf code = 10 Then
      out = out & "\n"
    ElseIf code = 9 Then
      out = out & "\t"
    ElseIf code = 8 Then
      out = out & "\b"
    ElseIf code = 12 Then
      out = out & "\f"
    ElseIf code < 32 Or code >= 127 Then
      out = out & "\u00" & LCase(Right("0" & Hex(code), 2))
    Else
      out = out & c
    End If
  Next
  Quoted = """" & out & """"
End Function

' KORVEX32.OCX sending over TLS under Wine, as a VBScript host uses it:
' through STARTTLS and through TLS from the first byte, with the test CA as
' TlsCaFile and AUTH PLAIN; and refusing a relay whose certificate is for
' another name. The relays are the SMTP peers of tls_peers.py, on 127.0.0.1
' (the address of "localhost"); their records, which check_tls_sessions.py
' reads afterwards, show what went out in the clear and what over TLS. Two
' relays put plain text after their 220 to STARTTLS: in the same segment,
' and in place of the TLS handshake; neither is read as a reply.
'
'   cscript tls_test.vbs CA-FILE STARTTLS-PORT IMPLICIT-PORT WRONGNAME-PORT INJECT-SAME-PORT INJECT-LATER-PORT
'                        USER PASSWORD
'
' The last line says how far the script got (Wine's script host reports no
' script error of its own); the exit status is the number of failures.

On Error Resume Next
Dim ca_file, starttls_port, implicit_port, wrongname_port, inject_same_port, inject_later_port
Dim user, password, checks, failures
ca_file = WScript.Arguments(0)
starttls_port = CLng(WScript.Arguments(1))
implicit_port = CLng(WScript.Arguments(2))
wrongname_port = CLng(WScript.Arguments(3))
inject_same_port = CLng(WScript.Arguments(4))
inject_later_port = CLng(WScript.Arguments(5))
user = WScript.Arguments(6)
password = WScript.Arguments(7)
checks = 0
failures = 0

Sub Check(what, ok)
  checks = checks + 1
  If ok Then
    WScript.Echo "ok   " & what
  Else
    failures = failures + 1
    WScript.Echo "FAIL " & what
  End If
End Sub

Sub CheckNoError(what)
  Check what & " raises nothing (got " & Err.Number & " " & Err.Description & ")", Err.Number = 0
  Err.Clear
End Sub

' Hosts of the 16-bit property wrote a port above 32767 as its negative
' twin; the control still takes that form.
Function AsShort(port)
  If port > 32767 Then AsShort = port - 65536 Else AsShort = port
End Function

Sub Prepare(control, port, security, subject)
  control.SMTPServer = "localhost"
  control.Port = AsShort(port)
  control.Security = security
  control.UserName = user
  control.Password = password
  control.AuthMethod = "PLAIN"
  control.TlsCaFile = ca_file
  control.Domain = "vbs.korvex.test"
  control.SourceAddress = "vbs@korvex.test"
  control.DestinationAddress = "anna@korvex.test"
  control.Subject = subject
  control.MailData = "Sent over TLS from VBScript." & vbCrLf & ".a line that begins with a dot"
End Sub

Dim c
Set c = CreateObject("KORVEX.KorvexCtrl.1")
CheckNoError "CreateObject(""KORVEX.KorvexCtrl.1"")"
Check "new Port", c.Port = 25
Check "new Security", c.Security = 0
Check "new UserName, AuthMethod, TlsCaFile", c.UserName = "" And c.AuthMethod = "" And c.TlsCaFile = ""
CheckNoError "the new properties"

Prepare c, starttls_port, 1, "vbs-starttls"
Check "the password is never read back", c.Password = ""
Check "SendMail through STARTTLS with AUTH PLAIN (ErrorNo " & c.ErrorNo & ")", c.SendMail = 1
Check "ErrorNo after it (" & c.ErrorNo & ": " & c.ErrorText & ")", c.ErrorNo = 0

Prepare c, implicit_port, 2, "vbs-implicit"
Check "SendMail through TLS from the first byte with AUTH PLAIN", c.SendMail = 1
Check "ErrorNo after it (" & c.ErrorNo & ": " & c.ErrorText & ")", c.ErrorNo = 0

Prepare c, wrongname_port, 1, "vbs-wrongname"
Check "SendMail to a relay whose certificate is for another name", c.SendMail = 0
Check "ErrorNo is 12038 (" & c.ErrorNo & ")", c.ErrorNo = 12038
Check "ErrorText names both names (" & c.ErrorText & ")", _
      InStr(c.ErrorText, "other.korvex.test") > 0 And InStr(c.ErrorText, "localhost") > 0
Check "ErrorText holds no password", InStr(c.ErrorText, password) = 0

Prepare c, inject_same_port, 1, "vbs-inject-same"
Check "SendMail to a relay that injects plain text with its 220", c.SendMail = 0
Check "ErrorNo is 12157 (" & c.ErrorNo & ": " & c.ErrorText & ")", c.ErrorNo = 12157
Check "ErrorText says plain text came (" & c.ErrorText & ")", InStr(c.ErrorText, "plain text") > 0

Prepare c, inject_later_port, 1, "vbs-inject-later"
Check "SendMail to a relay that answers the handshake in plain text", c.SendMail = 0
Check "ErrorNo is 12157 (" & c.ErrorNo & ": " & c.ErrorText & ")", c.ErrorNo = 12157
Check "ErrorText shows what came (" & c.ErrorText & ")", InStr(c.ErrorText, "250 2.0.0 injected") > 0
CheckNoError "the sends"

WScript.Echo "tls: " & checks & " checks, " & failures & " failures, complete"
WScript.Quit failures

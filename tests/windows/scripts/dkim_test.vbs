' KORVEX32.OCX signs its messages with DKIM under Wine: RSA keys of 1024,
' 2048 and 4096 bits, in PKCS #8 and in the traditional form, through the
' system's cryptography (CNG), and a prepared message that SendMessageFile
' sends from a file; check_dkim.py then has dkimpy and OpenDKIM
' verify what the relay received. An Ed25519 key, which CNG cannot sign
' with, refuses the send before it connects, with the reason in ErrorText.
'
'   cscript dkim_test.vbs RELAY KEY-DIRECTORY TEXT-FILE
'
' The last line says how far the script got; the exit status is the number
' of failures.

On Error Resume Next
Dim relay, keys, text_file, checks, failures
relay = WScript.Arguments(0)
keys = WScript.Arguments(1)
text_file = WScript.Arguments(2)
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

Function Signer(selector, key_file)
  Dim c
  Set c = CreateObject("KORVEX.KorvexCtrl.1")
  c.SmtpServerIP = relay
  c.Domain = "wine.korvex.test"
  c.SourceAddress = "signer@sign.korvex.test"
  c.SourceName = "Wine Signer"
  c.DestinationAddress = "anna@korvex.test"
  c.CCDestinationAddress = "bert@korvex.test"
  c.Subject = "dkim under wine " & selector
  c.MailData = "Signed under Wine." & vbCrLf & ".a line with a leading dot" & vbCrLf & "trailing spaces   " & vbCrLf & vbCrLf
  c.DkimDomain = "sign.korvex.test"
  c.DkimSelector = selector
  c.DkimKeyFile = keys & "\" & key_file
  Set Signer = c
End Function

Dim c
' The 1024-bit key in the traditional form, a plain message.
Set c = Signer("rsa1024", "rsa1024.pem")
Check "rsa1024 (traditional form) signs and sends (" & c.ErrorNo & ": " & c.ErrorText & ")", c.SendMail() = 1

' The 2048-bit key in PKCS #8, the modern message with an attachment.
Set c = Signer("rsa2048", "rsa2048.pem")
c.MessageStyle = 1
c.HeaderData(0) = "X-Signed-Extra: yes"
Check "rsa2048 AddAttachment", c.AddAttachment(text_file, 0)
Check "rsa2048 (PKCS #8) signs and sends (" & c.ErrorNo & ": " & c.ErrorText & ")", c.SendMail() = 1
Check "rsa2048 LastMessageId is set", Len(c.LastMessageId) > 0

' The 4096-bit key.
Set c = Signer("rsa4096", "rsa4096.pem")
c.Subject = "dkim under wine rsa4096 Gr" & ChrW(252) & ChrW(223) & "e " & ChrW(8364)
Check "rsa4096 signs and sends (" & c.ErrorNo & ": " & c.ErrorText & ")", c.SendMail() = 1

' A message prepared in a file (LF line ends, no Date and no Message-ID,
' which the send adds, and a Bcc line, which it leaves out), by
' SendMessageFile: signed as it goes.
Dim fso, prepared, prepared_path
Set fso = CreateObject("Scripting.FileSystemObject")
prepared_path = keys & "\prepared.eml"
Set prepared = fso.CreateTextFile(prepared_path, True)
prepared.Write "From: Wine Signer <signer@sign.korvex.test>" & vbLf & "To: anna@korvex.test" & vbLf & _
               "Bcc: bert@korvex.test" & vbLf & "Subject: a prepared message under wine" & vbLf & vbLf & _
               "Signed under Wine." & vbLf & ".a line with a leading dot" & vbLf & "trailing spaces   " & vbLf
prepared.Close
Set c = Signer("rsa2048", "rsa2048.pem")
c.DestinationAddress = ""
c.CCDestinationAddress = ""
Check "a prepared message is signed and sent by SendMessageFile (" & c.ErrorNo & ": " & c.ErrorText & ")", _
      c.SendMessageFile(prepared_path) = 1

' Ed25519: refused before connecting, ErrorNo 0, the reason named.
Set c = Signer("ed25519", "ed25519.pem")
Dim sent
sent = c.SendMail()
Check "ed25519 is refused (" & sent & ")", sent = 0
Check "ed25519 leaves ErrorNo 0 (" & c.ErrorNo & ")", c.ErrorNo = 0
Check "ed25519 ErrorText names the file and Ed25519 (" & c.ErrorText & ")", _
      InStr(c.ErrorText, "ed25519.pem") > 0 And InStr(c.ErrorText, "Ed25519") > 0

' A key file that is not there.
Set c = Signer("rsa2048", "missing.pem")
sent = c.SendMail()
Check "a missing key is refused (" & c.ErrorText & ")", sent = 0 And InStr(c.ErrorText, "missing.pem") > 0

WScript.Echo "dkim: " & checks & " checks, " & failures & " failures, complete"
WScript.Quit failures

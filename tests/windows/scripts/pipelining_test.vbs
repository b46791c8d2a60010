' KORVEX32.OCX sends over kept sessions with Pipelining True, one control
' after the other to three relays (tests/windows/relay.py): one that lists
' neither PIPELINING nor CHUNKING, one that lists PIPELINING, one that lists
' both. Each relay gets four messages, the third to three recipients and
' every one with the text attachment; check_pipelining.py then reads how the
' commands came and what arrived.
'
'   cscript pipelining_test.vbs LOCKSTEP-RELAY PIPELINING-RELAY CHUNKING-RELAY TEXT-FILE
'
' The last line says how far the script got; the exit status is the number
' of failures.

On Error Resume Next
Dim relays, text_file, checks, failures
relays = Array(WScript.Arguments(0), WScript.Arguments(1), WScript.Arguments(2))
text_file = WScript.Arguments(3)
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

Dim c, r, n, sent
Set c = CreateObject("KORVEX.KorvexCtrl.1")
Check "the control is created", Err.Number = 0
c.Domain = "pipe.korvex.test"
c.SourceAddress = "pipe@korvex.test"
c.SourceName = "Pipe Script"
c.fDontRemove = True
Check "an attachment to keep", c.AddAttachment(text_file, 0)
c.KeepConnection = True
c.Pipelining = True
' A new relay closes the kept session with QUIT and opens its own.
For r = 0 To 2
  c.SmtpServerIP = relays(r)
  For n = 1 To 4
    c.DestinationAddress = "anna@korvex.test"
    c.CCDestinationAddress = ""
    c.BCCDestinationAddress = ""
    If n = 3 Then
      c.CCDestinationAddress = "copy@korvex.test"
      c.BCCDestinationAddress = "hidden@korvex.test"
    End If
    c.Subject = "pipe " & r & " " & n
    c.MailData = "Message " & n & " to relay " & r & "." & vbCrLf & ".a line that begins with a dot" & vbCrLf & "."
    sent = c.SendMail
    Check "pipe " & r & " " & n & " is sent (" & c.ErrorNo & ": " & c.ErrorText & ")", sent = 1 And c.ErrorNo = 0
  Next
Next
c.Disconnect
Check "Disconnect", Err.Number = 0
c.RemoveAllAttachments
Set c = Nothing

WScript.Echo "pipelining: " & checks & " checks, " & failures & " failures, complete"
WScript.Quit failures

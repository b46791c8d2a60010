' A newsletter: one message to each recipient of a list, a line for each.
' Arguments: the relay's address, the folder of the fixtures.
Option Explicit
Dim mail, recipients, recipient, sent, failed
Set mail = CreateObject("KORVEX.KorvexCtrl.1")
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "news@corpus.korvex.test"
mail.SourceName = "Corpus News"
recipients = Array("anna@corpus.korvex.test", "bert@corpus.korvex.test", "refuse-rcpt@corpus.korvex.test", _
                   "carl@corpus.korvex.test")
sent = 0 : failed = 0
For Each recipient In recipients
  mail.DestinationAddress = recipient
  mail.Subject = "News for " & Left(recipient, InStr(recipient, "@") - 1)
  mail.MailData = "Hello " & UCase(Left(recipient, 1)) & Mid(recipient, 2, InStr(recipient, "@") - 2) & "," & vbCrLf & _
                  "this is issue " & (sent + failed + 1) & " of " & (UBound(recipients) + 1) & "."
  If mail.SendMail = 1 Then
    sent = sent + 1
    WScript.Echo "sent to " & recipient
  Else
    failed = failed + 1
    WScript.Echo "not sent to " & recipient & ": " & mail.ErrorNo
  End If
Next
WScript.Echo sent & " sent, " & failed & " failed"

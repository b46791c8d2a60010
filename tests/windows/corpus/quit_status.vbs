' A cron job: the exit status says whether the message went.
Dim mail
Set mail = CreateObject("KORVEX.KorvexCtrl.1")
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "refuse-mail@corpus.korvex.test"
mail.DestinationAddress = "ops@corpus.korvex.test"
mail.Subject = "Nightly backup"
mail.MailData = "The backup ran at " & FormatDateTime(TimeSerial(2, 30, 0), vbShortTime) & "."
If mail.SendMail <> 1 Then
  WScript.Echo "the relay refused: " & mail.ErrorNo
  WScript.Quit 2
End If
WScript.Echo "not reached"

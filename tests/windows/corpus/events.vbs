' Progress through the control's events, as WScript.CreateObject binds them
' to the procedures named Mail_ and the event.
Option Explicit
Dim mail, steps
Set mail = WScript.CreateObject("KORVEX.KorvexCtrl.1", "Mail_")
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "events@corpus.korvex.test"
mail.DestinationAddress = "anna@corpus.korvex.test"
mail.MailData = "with events"
steps = ""
WScript.Echo "result: " & mail.SendMail
WScript.Echo "steps: " & steps

Sub Mail_Status(mtype, progress)
  If mtype <> 0 Then steps = steps & mtype & " "
  If mtype = 14 Then WScript.Echo "the relay takes the message"
End Sub

Sub Mail_Response(text)
  WScript.Echo "relay: " & Left(text, 3)
End Sub

' Error handling as scripts do it: On Error Resume Next and Err, with the
' control's own errors and the relay's refusals.
Option Explicit
Dim mail, name
Set mail = CreateObject("KORVEX.KorvexCtrl.1")
On Error Resume Next
name = mail.AttachmentName(3)
WScript.Echo "AttachmentName(3): " & Err.Number & " " & Err.Description
Err.Clear
mail.HeaderData(0) = "X-Break: one" & vbCrLf & "two"
WScript.Echo "HeaderData: " & Err.Number & " " & Err.Description & " (" & mail.HCount & " lines)"
Err.Clear
mail.ErrorNo = 5
WScript.Echo "ErrorNo =: " & Err.Number & " " & Err.Description
Err.Clear
mail.NoSuchMember = 1
WScript.Echo "NoSuchMember: " & Err.Number
Err.Clear
WScript.Echo "after the errors: " & Err.Number
On Error GoTo 0
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "refuse-mail@corpus.korvex.test"
mail.DestinationAddress = "anna@corpus.korvex.test"
mail.MailData = "refused"
WScript.Echo "refused sender: " & mail.SendMail & " " & mail.ErrorNo
mail.SourceAddress = "ok@corpus.korvex.test"
mail.CCDestinationAddress = "refuse-rcpt@corpus.korvex.test"
WScript.Echo "refused copy: " & mail.SendMail & " " & mail.ErrorNo
mail.CCDestinationAddress = ""
mail.HeaderData(0) = "X-Corpus: error handling"
WScript.Echo "accepted: " & mail.SendMail & " " & mail.ErrorNo

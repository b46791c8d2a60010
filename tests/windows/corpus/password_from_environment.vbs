' A secret that the script does not hold: from the environment, and from a
' file beside the fixtures. Only its length is shown.
Option Explicit
Dim shell, fso, secret, stream, fromFile, mail
Set shell = CreateObject("WScript.Shell")
secret = shell.ExpandEnvironmentStrings("%KORVEX_CORPUS_SECRET%")
' Wine's script host keeps the terminating NUL of the expanded text.
secret = Replace(secret, Chr(0), "")
If secret = "%KORVEX_CORPUS_SECRET%" Then
  WScript.Echo "KORVEX_CORPUS_SECRET is not set"
  WScript.Quit 3
End If
Set fso = CreateObject("Scripting.FileSystemObject")
Set stream = fso.OpenTextFile(fso.BuildPath(WScript.Arguments(1), "secret.txt"), 1)
fromFile = Trim(stream.ReadLine)
WScript.Echo "more lines: " & (Not stream.AtEndOfStream)
stream.Close
WScript.Echo "the secret has " & Len(secret) & " characters; the file's " & Len(fromFile)
Set mail = CreateObject("KORVEX.KorvexCtrl.1")
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "vault@corpus.korvex.test"
mail.DestinationAddress = "anna@corpus.korvex.test"
mail.Subject = "Check " & Len(secret)
mail.HeaderData(0) = "X-Same-Secret: " & (secret = fromFile)
mail.MailData = "Both secrets are " & IIfText(secret = fromFile, "the same", "different") & "."
WScript.Echo "sent: " & mail.SendMail

Function IIfText(condition, yes, no)
  If condition Then IIfText = yes Else IIfText = no
End Function

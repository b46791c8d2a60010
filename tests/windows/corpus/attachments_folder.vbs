' The reports of a folder: every .txt and .bin file is attached, in name
' order, to one message.
Option Explicit
Dim fso, folder, file, names, count, i, k, swap, mail
Set fso = CreateObject("Scripting.FileSystemObject")
Set folder = fso.GetFolder(WScript.Arguments(1))
count = 0
' Wine's script host fails at a ReDim of a variable declared as names().
ReDim names(0)
For Each file In folder.Files
  Select Case LCase(fso.GetExtensionName(file.Name))
    Case "txt", "bin"
      ReDim Preserve names(count)
      names(count) = file.Name
      count = count + 1
  End Select
Next
' The host lists a folder's files in no promised order.
For i = 0 To count - 2
  For k = i + 1 To count - 1
    If StrComp(names(k), names(i), vbTextCompare) < 0 Then swap = names(i) : names(i) = names(k) : names(k) = swap
  Next
Next
Set mail = CreateObject("KORVEX.KorvexCtrl.1")
mail.SMTPServer = WScript.Arguments(0)
mail.Domain = "corpus.korvex.test"
mail.SourceAddress = "reports@corpus.korvex.test"
mail.DestinationAddress = "boss@corpus.korvex.test"
mail.Subject = count & " reports"
Dim list
For i = 0 To count - 1
  Set file = fso.GetFile(fso.BuildPath(folder.Path, names(i)))
  If mail.AddAttachment(file.Path, 0) Then
    If list <> "" Then list = list & ", "
    list = list & names(i)
    WScript.Echo "attached " & names(i) & " (" & file.Size & " bytes, type " & mail.AttachmentType(mail.ACount - 1) & ")"
  End If
Next
mail.MailData = "Attached: " & list
WScript.Echo "sending " & mail.ACount & " attachments: " & mail.SendMail & " " & mail.ErrorNo & " " & mail.ACount

' KORVEX32.OCX as a VBScript host meets it: created by its ProgID, every
' property and method, the automation errors as Err.Number and
' Err.Description show them, and real sends to the scripted relay, whose
' records check_sends.py reads afterwards (the subjects name the sends).
'
'   cscript control_test.vbs RELAY CLOSED TEXT-FILE BINARY-FILE TEXTS-FILE
'
' Wine's script host reports no script error of its own, so the last line
' says how far the script got; the exit status is the number of failures.

On Error Resume Next
Dim relay, closed, text_file, binary_file, texts_file, checks, failures
relay = WScript.Arguments(0)
closed = WScript.Arguments(1)
text_file = WScript.Arguments(2)
binary_file = WScript.Arguments(3)
texts_file = WScript.Arguments(4)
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

' The statement before raised this error; clears it.
Sub CheckError(what, number, description)
  Check what & " raises " & number & " """ & description & """ (got " & Err.Number & " """ & Err.Description & """)", _
        Err.Number = number And Err.Description = description
  Err.Clear
End Sub

Sub CheckNoError(what)
  Check what & " raises nothing (got " & Err.Number & " " & Err.Description & ")", Err.Number = 0
  Err.Clear
End Sub

Dim fso, c
Set fso = CreateObject("Scripting.FileSystemObject")
Set c = CreateObject("KORVEX.KorvexCtrl.1")
CheckNoError "CreateObject(""KORVEX.KorvexCtrl.1"")"

' --- A new control ---
Check "new ACount", c.ACount = 0
Check "new BCCDestinationAddress", c.BCCDestinationAddress = ""
Check "new CCDestinationAddress", c.CCDestinationAddress = ""
Check "new DeliveryReceipt", c.DeliveryReceipt = False
Check "new DestinationAddress", c.DestinationAddress = ""
Check "new Domain", c.Domain = ""
Check "new ErrorNo", c.ErrorNo = 0
Check "new fDontRemove", c.fDontRemove = False
Check "new HCount", c.HCount = 0
Check "new MailData", c.MailData = ""
Check "new MailTime", c.MailTime = ""
Check "new ReplyTo", c.ReplyTo = ""
Check "new ReturnReceipt", c.ReturnReceipt = False
Check "new SMTPServer", c.SMTPServer = ""
Check "new SmtpServerIP", c.SmtpServerIP = ""
Check "new SourceAddress", c.SourceAddress = ""
Check "new SourceMailer", c.SourceMailer = ""
Check "new SourceName", c.SourceName = ""
Check "new Subject", c.Subject = ""
Check "new Xsubtype", c.Xsubtype = ""
Check "new Xtype", c.Xtype = ""
Check "Booleans are automation Booleans", VarType(c.fDontRemove) = vbBoolean
Check "counts are shorts", VarType(c.ACount) = vbInteger And VarType(c.ErrorNo) = vbInteger
CheckNoError "reading every property"

' --- Every writable property keeps what is set ---
c.BCCDestinationAddress = "hidden@korvex.test"
Check "BCCDestinationAddress", c.BCCDestinationAddress = "hidden@korvex.test"
c.CCDestinationAddress = "copy@korvex.test"
Check "CCDestinationAddress", c.CCDestinationAddress = "copy@korvex.test"
c.DestinationAddress = "anna@korvex.test"
Check "DestinationAddress", c.DestinationAddress = "anna@korvex.test"
c.Domain = "vbs.korvex.test"
Check "Domain", c.Domain = "vbs.korvex.test"
c.MailData = "one" & vbCrLf & "two"
Check "MailData", c.MailData = "one" & vbCrLf & "two"
c.ReplyTo = "reply@korvex.test"
Check "ReplyTo", c.ReplyTo = "reply@korvex.test"
c.SourceAddress = "vbs@korvex.test"
Check "SourceAddress", c.SourceAddress = "vbs@korvex.test"
c.SourceMailer = "VBScript test"
Check "SourceMailer", c.SourceMailer = "VBScript test"
c.SourceName = "VB Script"
Check "SourceName", c.SourceName = "VB Script"
c.Subject = "Price " & Chr(128) & " and " & Chr(233)
Check "Subject through the ANSI code page", c.Subject = "Price " & Chr(128) & " and " & Chr(233) And _
      Asc(Mid(c.Subject, 7, 1)) = 128
c.Xsubtype = "plain"
Check "Xsubtype", c.Xsubtype = "plain"
c.Xtype = "text"
Check "Xtype", c.Xtype = "text"
c.DeliveryReceipt = True
Check "DeliveryReceipt", c.DeliveryReceipt = True
c.ReturnReceipt = True
Check "ReturnReceipt", c.ReturnReceipt = True
c.fDontRemove = True
Check "fDontRemove", c.fDontRemove = True
c.fDontRemove = False
Check "fDontRemove again", c.fDontRemove = False
c.SmtpServerIP = "10.9.8.7"
c.SMTPServer = "relay.korvex.test"
Check "SMTPServer empties SmtpServerIP", c.SMTPServer = "relay.korvex.test" And c.SmtpServerIP = ""
c.SmtpServerIP = "10.9.8.6"
Check "SmtpServerIP after SMTPServer keeps both", c.SMTPServer = "relay.korvex.test" And c.SmtpServerIP = "10.9.8.6"
c.AboutBox
CheckNoError "setting every property and AboutBox"

' --- Automation errors ---
c.ACount = 1
CheckError "a set of ACount", 383, "Property is read-only"
c.ErrorNo = 1
CheckError "a set of ErrorNo", 383, "Property is read-only"
c.MailTime = "now"
CheckError "a set of MailTime", 383, "Property is read-only"
c.HCount = 1
CheckError "a set of HCount", 383, "Property is read-only"
Check "get-only properties unchanged", c.ACount = 0 And c.ErrorNo = 0 And c.MailTime = "" And c.HCount = 0
Dim value
value = c.AttachmentType(0)
CheckError "AttachmentType(0) of an empty list", 381, "Invalid index"
value = c.AttachmentName(0)
CheckError "AttachmentName(0) of an empty list", 381, "Invalid index"
value = c.AttachmentPath(0)
CheckError "AttachmentPath(0) of an empty list", 381, "Invalid index"
value = c.HeaderData(0)
CheckError "HeaderData(0) of an empty list", 381, "Invalid index"
c.AttachmentName(0) = "x.txt"
CheckError "a put of AttachmentName(0)", 383, "Property is read-only"
c.HeaderData(0) = "X-Accent: caf" & Chr(233)
CheckError "a header line that is not US-ASCII", 380, "String must be US-ASCII"
c.HeaderData(0) = "X-Break: a" & vbCr & "b"
CheckError "a header line with CR", 380, "String can not contain CR or LF characters"
c.HeaderData(0) = "X-Break: a" & vbLf & "b"
CheckError "a header line with LF", 380, "String can not contain CR or LF characters"
Check "no refused line was stored", c.HCount = 0

' --- Header lines ---
c.HeaderData(0) = "X-Script: vbscript"
Check "HeaderData put and get", c.HCount = 1 And c.HeaderData(0) = "X-Script: vbscript "
c.HeaderData(1) = "X-Second: 2"
Check "RemoveHeaderData(1)", c.RemoveHeaderData(1) = True And c.HCount = 1
Check "RemoveHeaderData outside the list", c.RemoveHeaderData(4) = False
Check "RemoveAllHeaderData", c.RemoveAllHeaderData = True And c.HCount = 0
CheckNoError "the header line methods"

' --- Attachments of real files ---
Dim temp_folder, staged_text, staged_binary
temp_folder = fso.GetSpecialFolder(2)
Check "AddAttachment of a text file", c.AddAttachment(text_file, 0) = True
Check "AddAttachment of a binary file", c.AddAttachment(binary_file, 0) = True
Check "ACount", c.ACount = 2
Check "a text file gets type 2", c.AttachmentType(0) = 2
Check "a binary file gets type 3", c.AttachmentType(1) = 3
Check "AttachmentName is the file's name", c.AttachmentName(0) = fso.GetFileName(text_file) And _
      c.AttachmentName(1) = fso.GetFileName(binary_file)
staged_text = c.AttachmentPath(0)
staged_binary = c.AttachmentPath(1)
Check "staged in the temporary folder as _kv... (" & staged_text & ")", _
      LCase(fso.GetParentFolderName(staged_text)) = LCase(temp_folder) And Left(fso.GetFileName(staged_text), 3) = "_kv"
Check "staged files exist", fso.FileExists(staged_text) And fso.FileExists(staged_binary)
Check "the staged text is base64 in lines of 60 and CR LF", _
      fso.GetFile(staged_text).Size = 4 * ((fso.GetFile(text_file).Size + 2) \ 3) + 2 * ((fso.GetFile(text_file).Size + 44) \ 45)
Check "RemoveAttachment(1)", c.RemoveAttachment(1) = True And c.ACount = 1
Check "its staged file is deleted", Not fso.FileExists(staged_binary)
Check "AddAttachment with a type of its own", c.AddAttachment(binary_file, 5) = True And c.AttachmentType(1) = 5
Check "a file that does not exist is not added", c.AddAttachment(temp_folder & "\korvex-no-such-file.txt", 0) = False
Check "RemoveAllAttachments", c.RemoveAllAttachments = True And c.ACount = 0 And Not fso.FileExists(staged_text)
' Here only the reverse solidus and the colon separate the name.
Dim slashed
slashed = Replace(text_file, "\", "/")
Check "AddAttachment of a path with solidus separators", c.AddAttachment(slashed, 0) = True
Check "its name keeps the solidus (" & c.AttachmentName(0) & ")", c.AttachmentName(0) = Mid(slashed, InStr(slashed, ":") + 1)
Check "RemoveAllAttachments again", c.RemoveAllAttachments = True
CheckNoError "the attachment methods"

' --- Sends to the relay ---
Sub Prepare(control, subject)
  control.SMTPServer = ""
  control.SmtpServerIP = relay
  control.Domain = "vbs.korvex.test"
  control.SourceAddress = "vbs@korvex.test"
  control.SourceName = "VB Script"
  control.SourceMailer = "VBScript test"
  control.DestinationAddress = "anna@korvex.test"
  control.CCDestinationAddress = "copy@korvex.test"
  control.BCCDestinationAddress = "hidden@korvex.test"
  control.ReplyTo = "reply@korvex.test"
  control.Subject = subject
  control.MailData = "Hello from VBScript." & vbCrLf & ".a line that begins with a dot" & vbCrLf & "Price: " & Chr(128)
End Sub

' --- Texts beyond the ANSI code page, as the script holds them ---
' The script host of this Wine has no ChrW, so the texts come from a UTF-16
' file, one a line: name, then text; the seventh pair is the send's text,
' the two after it the long send's subject and sender's name.
Dim texts(8), text_names(8), t, texts_in
Set texts_in = fso.OpenTextFile(texts_file, 1, False, -1)
For t = 0 To 8
  text_names(t) = texts_in.ReadLine
  texts(t) = texts_in.ReadLine
Next
texts_in.Close
CheckNoError "reading the texts"

' Sets every text property to `text`; true when every get gives it back.
Function KeepsWhole(control, text)
  control.BCCDestinationAddress = text
  control.DestinationAddress = text
  control.Domain = text
  control.MailData = text
  control.SmtpServerIP = text
  control.SourceAddress = text
  control.SourceMailer = text
  control.SourceName = text
  control.Subject = text
  control.Xsubtype = text
  control.Xtype = text
  control.CCDestinationAddress = text
  control.ReplyTo = text
  control.SMTPServer = text
  control.SmtpServerIP = text
  KeepsWhole = control.BCCDestinationAddress = text And control.DestinationAddress = text And _
               control.Domain = text And control.MailData = text And control.SmtpServerIP = text And _
               control.SourceAddress = text And control.SourceMailer = text And control.SourceName = text And _
               control.Subject = text And control.Xsubtype = text And control.Xtype = text And _
               control.CCDestinationAddress = text And control.ReplyTo = text And control.SMTPServer = text
End Function

Dim u
Set u = CreateObject("KORVEX.KorvexCtrl.1")
For t = 0 To 5
  Check "every text property keeps the " & text_names(t) & " text whole (" & Len(texts(t)) & " UTF-16 units)", _
        KeepsWhole(u, texts(t))
Next
CheckNoError "the texts beyond the ANSI code page"

' A send of them: each text says its charset, and the attachment its name.
Dim unicode_text, unicode_file, stream
unicode_text = texts(6)
unicode_file = fso.GetSpecialFolder(2) & "\" & unicode_text & ".txt"
Set stream = fso.CreateTextFile(unicode_file, True)
stream.Write "unicode name" & vbCrLf
stream.Close
Set u = CreateObject("KORVEX.KorvexCtrl.1")
u.SMTPServer = ""
u.SmtpServerIP = relay
u.Domain = "vbs.korvex.test"
u.SourceAddress = "vbs@korvex.test"
u.SourceName = unicode_text
u.DestinationAddress = "anna@korvex.test"
u.Subject = "vbs-unicode " & unicode_text
u.MailData = unicode_text
u.ReturnReceipt = True
Check "AddAttachment of a file named beyond the code page", u.AddAttachment(unicode_file, 0)
Check "its AttachmentName is whole", u.AttachmentName(0) = unicode_text & ".txt"
Check "SendMail with texts beyond the code page", u.SendMail = 1 And u.ErrorNo = 0
fso.DeleteFile unicode_file
u.DestinationAddress = "anna@korvex.test, " & texts(4) & "@korvex.test"
Check "an address beyond ISO-8859-1 refuses the send", u.SendMail = 0 And u.ErrorNo = 0 And _
      InStr(u.ErrorText, "DestinationAddress") > 0
CheckNoError "the send beyond the code page"

' A subject of 120 euro signs and a sender's name of 340 e-acutes, whose one
' encoded word each would make a line beyond 998 characters: folded into
' several words (check_sends.py reads them back).
Set u = CreateObject("KORVEX.KorvexCtrl.1")
u.SMTPServer = ""
u.SmtpServerIP = relay
u.Domain = "vbs.korvex.test"
u.SourceAddress = "vbs@korvex.test"
u.SourceName = texts(8)
u.DestinationAddress = "anna@korvex.test"
u.Subject = "vbs-long " & texts(7)
u.MailData = "Long header lines."
Check "SendMail with a long subject and sender's name", u.SendMail = 1 And u.ErrorNo = 0
CheckNoError "the long send"

Dim s
Set s = CreateObject("KORVEX.KorvexCtrl.1")
Prepare s, "vbs-attachments " & Chr(128)
s.HeaderData(0) = "X-Script: vbscript"
Check "attachments for the send", s.AddAttachment(text_file, 0) And s.AddAttachment(binary_file, 0)
staged_text = s.AttachmentPath(0)
Check "SendMail with two attachments", s.SendMail = 1
Check "ErrorNo after the send", s.ErrorNo = 0
Check "MailTime after the send (" & s.MailTime & ")", Len(s.MailTime) > 20
Check "the attachments are removed once written", s.ACount = 0 And Not fso.FileExists(staged_text)
Check "HeaderData stays", s.HCount = 1

Prepare s, "vbs-by-name"
s.SMTPServer = relay
s.fDontRemove = True
Check "an attachment to keep", s.AddAttachment(text_file, 0)
Check "SendMail by host name", s.SendMail = 1 And s.ErrorNo = 0
Check "fDontRemove keeps the attachment", s.ACount = 1 And fso.FileExists(s.AttachmentPath(0))
s.RemoveAllAttachments
s.fDontRemove = False

Prepare s, "vbs-closed"
s.SmtpServerIP = closed
Check "SendMail to a closed port", s.SendMail = 0
Check "ErrorNo is WSAECONNREFUSED (" & s.ErrorNo & ")", s.ErrorNo = 10061

Prepare s, "vbs-refused-sender"
s.SourceAddress = "refuse-mail@korvex.test"
Check "SendMail with a refused sender", s.SendMail = 0
Check "ErrorNo is the reply's code (" & s.ErrorNo & ")", s.ErrorNo = 553

' Fifty sends over one kept session, which Disconnect ends with QUIT.
Dim k, kept_ok, n
Set k = CreateObject("KORVEX.KorvexCtrl.1")
Prepare k, "vbs-kept"
k.CCDestinationAddress = ""
k.BCCDestinationAddress = ""
Check "KeepConnection and Pipelining are False at first", k.KeepConnection = False And k.Pipelining = False
k.KeepConnection = True
kept_ok = True
For n = 1 To 50
  k.Subject = "vbs-kept " & n
  If k.SendMail <> 1 Then kept_ok = False
Next
Check "50 sends over one kept session", kept_ok And k.ErrorNo = 0
k.Disconnect
Set k = Nothing

Prepare s, "vbs-crlf"
s.DestinationAddress = "anna@korvex.test" & vbCrLf & "RCPT TO:<mallory@korvex.test>"
Check "SendMail with a line break in an address", s.SendMail = 0
Check "ErrorNo is 0 (" & s.ErrorNo & ")", s.ErrorNo = 0
CheckNoError "the sends"

WScript.Echo "vbscript: " & checks & " checks, " & failures & " failures, complete"
WScript.Quit failures

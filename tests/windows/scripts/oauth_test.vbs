' KORVEX32.OCX getting its own OAuth access token under Wine, as a VBScript
' host uses it: the refresh goes through WinHTTP to the tests' token endpoint
' (tests/support/token_endpoint.py, HTTPS on 127.0.0.1 with the tests' CA as
' TlsCaFile), and the token signs in by OAUTHBEARER at a relay that takes
' only the endpoint's fresh token (tests/tls/fresh_token_server.py). The
' rotated refresh token is taken once through TakeRefreshToken; an endpoint
' whose certificate is for another name is refused before the form goes out.
'
'   cscript oauth_test.vbs CA-FILE RELAY-PORT ROTATING-ENDPOINT-PORT WRONG-NAME-ENDPOINT-PORT USER
'
' The last line says how far the script got (Wine's script host reports no
' script error of its own); the exit status is the number of failures.

On Error Resume Next
Dim ca_file, relay_port, rotating_port, wrong_name_port, user, checks, failures
ca_file = WScript.Arguments(0)
relay_port = CLng(WScript.Arguments(1))
rotating_port = CLng(WScript.Arguments(2))
wrong_name_port = CLng(WScript.Arguments(3))
user = WScript.Arguments(4)
checks = 0
failures = 0
Const kRefreshToken = "1//refresh-Secret-0"
Const kClientSecret = "client-Secret-9"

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

Function AsShort(port)
  If port > 32767 Then AsShort = port - 65536 Else AsShort = port
End Function

Sub Prepare(control, endpoint_port, subject)
  control.SMTPServer = "localhost"
  control.Port = AsShort(relay_port)
  control.Security = 1
  control.UserName = user
  control.AuthMethod = "OAUTHBEARER"
  control.TlsCaFile = ca_file
  control.OAuthTokenUrl = "https://localhost:" & endpoint_port & "/token"
  control.OAuthClientId = "client-1"
  control.OAuthClientSecret = kClientSecret
  control.OAuthRefreshToken = kRefreshToken
  control.Domain = "vbs.korvex.test"
  control.SourceAddress = "vbs@korvex.test"
  control.DestinationAddress = "anna@korvex.test"
  control.Subject = subject
  control.MailData = "Signed in with a token that the control got itself."
End Sub

Function NoSecretIn(text)
  NoSecretIn = InStr(text, kRefreshToken) = 0 And InStr(text, kClientSecret) = 0 And InStr(text, "rotated-refresh") = 0
End Function

Dim c
Set c = CreateObject("KORVEX.KorvexCtrl.1")
CheckNoError "CreateObject(""KORVEX.KorvexCtrl.1"")"
Check "new OAuthTokenUrl, OAuthClientId, OAuthScope", c.OAuthTokenUrl = "" And c.OAuthClientId = "" And c.OAuthScope = ""
Check "TakeRefreshToken before any refresh", c.TakeRefreshToken() = ""

Prepare c, rotating_port, "vbs-oauth"
Check "the secrets are never read back", c.OAuthClientSecret = "" And c.OAuthRefreshToken = ""
Check "SendMail with a token fetched through WinHTTP, by OAUTHBEARER (" & c.ErrorNo & ": " & c.ErrorText & ")", _
      c.SendMail = 1
Check "ErrorNo after it (" & c.ErrorNo & ")", c.ErrorNo = 0
Dim rotated
rotated = c.TakeRefreshToken()
Check "TakeRefreshToken gives the rotated token", rotated = "rotated-refresh-2"
Check "TakeRefreshToken gives it once", c.TakeRefreshToken() = ""
Check "OAuthRefreshToken still reads empty", c.OAuthRefreshToken = ""
CheckNoError "the refresh"

Dim w
Set w = CreateObject("KORVEX.KorvexCtrl.1")
Prepare w, wrong_name_port, "vbs-oauth-wrong-name"
Check "SendMail when the endpoint's certificate is for another name", w.SendMail = 0
Check "ErrorNo is 12906 (" & w.ErrorNo & ": " & w.ErrorText & ")", w.ErrorNo = 12906
Check "ErrorText says the certificate was refused (" & w.ErrorText & ")", InStr(w.ErrorText, "certificate") > 0
Check "ErrorText holds no secret", NoSecretIn(w.ErrorText) And NoSecretIn(c.ErrorText)
CheckNoError "the refusal"

WScript.Echo "oauth: " & checks & " checks, " & failures & " failures, complete"
WScript.Quit failures

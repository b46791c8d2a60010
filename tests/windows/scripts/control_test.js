// KORVEX32.OCX as a JScript host meets it: created with ActiveXObject,
// every property and method with JScript's own values (its numbers are
// 32-bit integers or doubles, its Booleans true and false), the automation
// errors as e.number and e.description show them, and a real send to the
// scripted relay (the subject "js-send" names it for check_sends.py).
//
//   cscript control_test.js RELAY TEXT-FILE BINARY-FILE
//
// Wine's script host reports no script error of its own, so the last line
// says how far the script got; the exit status is the number of failures.

var relay = WScript.Arguments(0);
var textFile = WScript.Arguments(1);
var binaryFile = WScript.Arguments(2);
var checks = 0;
var failures = 0;

function check(what, ok) {
  checks++;
  if (ok) {
    WScript.Echo("ok   " + what);
  } else {
    failures++;
    WScript.Echo("FAIL " + what);
  }
}

// JScript shows an HRESULT as a negative number.
function hex(number) {
  return (number < 0 ? number + 0x100000000 : number).toString(16).toUpperCase();
}

// `description` null: an error of the dispatch layer, whose text is the
// script engine's own.
function checkRaises(what, call, code, description) {
  try {
    call();
    check(what + " raises 0x" + code, false);
  } catch (e) {
    check(what + " raises 0x" + code + " \"" + description + "\" (got 0x" + hex(e.number) + " \"" + e.description + "\")",
          hex(e.number) == code && (description === null || e.description == description));
  }
}

var c = new ActiveXObject("KORVEX.KorvexCtrl.1");

var texts = ["BCCDestinationAddress", "CCDestinationAddress", "DestinationAddress", "Domain", "MailData",
             "MailTime", "ReplyTo", "SMTPServer", "SmtpServerIP", "SourceAddress", "SourceMailer", "SourceName",
             "Subject", "Xsubtype", "Xtype"];
var flags = ["DeliveryReceipt", "ReturnReceipt", "fDontRemove"];
var counts = ["ACount", "ErrorNo", "HCount"];
var i;
for (i = 0; i < texts.length; i++) check("new " + texts[i] + " is \"\"", c[texts[i]] === "");
for (i = 0; i < flags.length; i++) check("new " + flags[i] + " is false", c[flags[i]] === false);
for (i = 0; i < counts.length; i++) check("new " + counts[i] + " is 0", c[counts[i]] === 0);

// Every writable property, by name.
for (i = 0; i < texts.length; i++) {
  var name = texts[i];
  if (name == "MailTime") continue;
  var value = "js " + name + "\r\n\"quoted\"";
  c[name] = value;
  check(name + " keeps what is set", c[name] === value);
}
for (i = 0; i < flags.length; i++) {
  c[flags[i]] = true;
  check(flags[i] + " = true", c[flags[i]] === true);
  c[flags[i]] = false;
  check(flags[i] + " = false", c[flags[i]] === false);
}
c.SmtpServerIP = "10.0.0.9";
c.SMTPServer = "";
check("SMTPServer empties SmtpServerIP", c.SmtpServerIP === "");
c.AboutBox();

// Automation errors.
for (i = 0; i < counts.length; i++) {
  checkRaises("a set of " + counts[i], function () { c[counts[i]] = 1; }, "800A017F", "Property is read-only");
}
checkRaises("a set of MailTime", function () { c.MailTime = "now"; }, "800A017F", "Property is read-only");
checkRaises("AttachmentName(0) of an empty list", function () { return c.AttachmentName(0); }, "800A017D",
            "Invalid index");
checkRaises("AttachmentType(0) of an empty list", function () { return c.AttachmentType(0); }, "800A017D",
            "Invalid index");
checkRaises("AttachmentPath(0) of an empty list", function () { return c.AttachmentPath(0); }, "800A017D",
            "Invalid index");
checkRaises("HeaderData(0) of an empty list", function () { return c.HeaderData(0); }, "800A017D", "Invalid index");

// Methods with JScript's numbers: integers and a double with no fraction.
check("RemoveAttachment(0) of an empty list", c.RemoveAttachment(0) === false);
check("RemoveAllAttachments", c.RemoveAllAttachments() === true);
check("RemoveHeaderData(0) of an empty list", c.RemoveHeaderData(0) === false);
check("RemoveAllHeaderData", c.RemoveAllHeaderData() === true);
check("AddAttachment of a text file", c.AddAttachment(textFile, 0) === true);
check("AddAttachment of a binary file with a type of its own", c.AddAttachment(binaryFile, 4.0) === true);
check("ACount is 2", c.ACount === 2);
check("AttachmentType(0) is 2", c.AttachmentType(0) === 2);
check("AttachmentType(1) is 4", c.AttachmentType(1) === 4);
var fso = new ActiveXObject("Scripting.FileSystemObject");
check("AttachmentName(1)", c.AttachmentName(1) === fso.GetFileName(binaryFile));
var staged = c.AttachmentPath(0);
check("staged as _kv... in the temporary folder (" + staged + ")",
      fso.GetFileName(staged).substr(0, 3) === "_kv" && fso.FileExists(staged));
check("RemoveAttachment(0)", c.RemoveAttachment(0) === true && !fso.FileExists(staged));
check("AttachmentName(0) is now the binary file", c.AttachmentName(0) === fso.GetFileName(binaryFile));
check("RemoveAllAttachments empties the list", c.RemoveAllAttachments() === true && c.ACount === 0);
checkRaises("an index out of the range of a short", function () { return c.RemoveAttachment(40000); }, "8002000A",
            null);

// A send to the relay.
var s = new ActiveXObject("KORVEX.KorvexCtrl.1");
s.SMTPServer = "";
s.SmtpServerIP = relay;
s.Domain = "js.korvex.test";
s.SourceAddress = "js@korvex.test";
s.SourceName = "J Script";
s.DestinationAddress = "bert@korvex.test";
s.Subject = "js-send";
s.MailData = "Hello from JScript.";
check("an attachment for the send", s.AddAttachment(binaryFile, 0));
check("SendMail", s.SendMail() === 1);
check("ErrorNo is 0", s.ErrorNo === 0);
check("the attachment is removed", s.ACount === 0);
s.DestinationAddress = "refuse-rcpt@korvex.test";
s.Subject = "js-refused";
check("SendMail to a refused recipient", s.SendMail() === 0);
check("ErrorNo is the reply's code (" + s.ErrorNo + ")", s.ErrorNo === 550);

WScript.Echo("jscript: " + checks + " checks, " + failures + " failures, complete");
WScript.Quit(failures);

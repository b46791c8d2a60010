@echo off
rem Registers KORVEX32.OCX, which lies beside this file, with the 32-bit
rem regsvr32: the one in SysWOW64 on 64-bit Windows, else the one in System32.
rem Run it from an administrators command prompt.
setlocal
set REGSVR32=%SystemRoot%\System32\regsvr32.exe
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set REGSVR32=%SystemRoot%\SysWOW64\regsvr32.exe
"%REGSVR32%" %* "%~dp0KORVEX32.OCX"
exit /b %ERRORLEVEL%

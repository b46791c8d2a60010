@echo off
rem Unregisters KORVEX32.OCX, which lies beside this file, with the 32-bit
rem regsvr32 (see register.cmd).
setlocal
set REGSVR32=%SystemRoot%\System32\regsvr32.exe
if exist "%SystemRoot%\SysWOW64\regsvr32.exe" set REGSVR32=%SystemRoot%\SysWOW64\regsvr32.exe
"%REGSVR32%" /u %* "%~dp0KORVEX32.OCX"
exit /b %ERRORLEVEL%

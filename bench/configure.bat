@echo off
rem The configuring road as a batch script, with the tools of Windows: "Lang",
rem "Host", the COM digit of the session-create command, and the start of
rem the autoconnect service. The COM port is given (COM2): cmd has no way to
rem ask for the targets of DOS device names. net is started without waiting
rem for it, as the plug-in does; "configure.bat wait" waits for it.
setlocal
set "autokey=HKLM\SOFTWARE\Scribant\SBAutoConnect"
reg add "HKLM\SOFTWARE\Scribant" /v Lang /t REG_SZ /d ENU /f >nul
reg add "HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Scribant Print Port Monitor For Corvane\Ports\SBGX:" /v Host /t REG_SZ /d COM2 /f >nul
set "cmdline="
for /f "tokens=1,2,*" %%a in ('reg query "%autokey%" /v ListenToWTSCreatCmd') do if "%%b"=="REG_SZ" set "cmdline=%%c"
if not defined cmdline exit /b 1
for %%d in (0 1 3 4 5 6 7 8 9) do call set "cmdline=%%cmdline:COM%%d =COM2 %%"
set cmdline=%cmdline:"=\"%
reg add "%autokey%" /v ListenToWTSCreatCmd /t REG_SZ /d "%cmdline%" /f >nul
if "%~1"=="wait" (
    net start SBAutoConnSvc >nul 2>&1
) else (
    start "" /b net start SBAutoConnSvc >nul 2>&1
)
exit /b 0

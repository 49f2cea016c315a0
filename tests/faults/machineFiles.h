/*
 * machineFiles.h --
 *
 *    The machine the robustness tests start from: the printing components
 *    installed as their installer leaves them (the port monitor and the
 *    session-create command still naming COM1), beside values of theirs
 *    that no road may touch; and reading and writing whole files.
 */

#ifndef SCRIBANT_TESTS_MACHINEFILES_H
#define SCRIBANT_TESTS_MACHINEFILES_H

#include <glib.h>

#include <string>

#include "runSupport.h"

namespace machinefiles {

inline constexpr char kCreate1[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM1 /session";
inline constexpr char kCreate2[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM2 /session";
inline constexpr char kDelete[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /disconnect /session";
inline constexpr char kNetStart[] = "net start SBAutoConnSvc";

/* The printing components as installed, and a neighbour of theirs that nothing may touch. */
inline constexpr char kRegistry[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n"
    "\"Lang\"=\"ENU\"\n"
    "\"Version\"=\"7.1\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant\\SBAutoConnect]\n"
    "\"ListenToWTS\"=dword:00000000\n"
    "\"ListenToWTSCreatCmd\"=\"\\\"C:\\\\Program Files\\\\Scribant\\\\SBAutoConnect.exe\\\" "
    "/connect COM1 /session\"\n"
    "\"ListenToWTSDeleteCmd\"=\"\\\"C:\\\\Program Files\\\\Scribant\\\\SBAutoConnect.exe\\\" "
    "/disconnect /session\"\n"
    "\"Blob\"=hex:00,01,02\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print "
    "Port Monitor For Corvane\\Ports\\SBGX:]\n"
    "\"Host\"=\"COM1\"\n"
    "\"Timeout\"=dword:0000001e\n";

using runsupport::ReadFile;
using runsupport::WriteFile;

}  // namespace machinefiles

#endif /* SCRIBANT_TESTS_MACHINEFILES_H */

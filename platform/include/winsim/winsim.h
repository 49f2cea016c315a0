/*
 * winsim.h --
 *
 *    The simulated Windows machine behind the win:: operations on systems
 *    other than Windows. A machine is either a folder shared by every process
 *    run against it (registry.reg, machine.ini, processes.log), or a machine
 *    held in this process's memory for tests, with an account of open handles
 *    and fault injection.
 *
 *    Folder machine: every operation locks the folder, reads the latest
 *    state, and writes what it changed atomically before it returns. A
 *    missing file is an empty part of the machine; a file that cannot be
 *    parsed is reported with its name and line and is never overwritten.
 *
 *    The folder's files:
 *    - registry.reg: HKEY_LOCAL_MACHINE as regedit exports it ("Windows
 *      Registry Editor Version 5.00"), read as UTF-16LE with its BOM, UTF-8
 *      or Windows-1252; written as ASCII, keys and values sorted without
 *      regard to case, a string that is not plain text (no final NUL, an
 *      inner NUL, a byte outside printable ASCII) as hex(1): so that it
 *      comes back byte for byte. (`reg import` under Wine takes the bytes of
 *      hex(1), hex(2) and hex(7) as UTF-16 only from a UTF-16LE file with its
 *      BOM; from an ASCII file it reads them as ANSI text, as for REGEDIT4.)
 *    - machine.ini: [system] (major-version, default-langid, ui-langid
 *      (hex or absent), wow64 (no, yes, fails, absent), kernel32 (found,
 *      missing), scmanager (allowed, denied), system-directory,
 *      windows-directory, application-directory, current-directory),
 *      [devices] NAME=TARGET;OLDER-TARGET..., [services] NAME=STATE (stopped,
 *      start-pending, stop-pending, running, continue-pending, pause-pending,
 *      paused), [programs] FULL-PATH=present. UTF-8.
 *    - processes.log: one command line a line, in the order started: in
 *      ANSI, but a line given to CreateProcessW that the ANSI code page
 *      cannot hold whole, which is written in UTF-8. Bytes
 *      below 0x20 and from 0x7F up are written as \xNN (two lower-case hex
 *      digits), and so is a backslash that is followed by 'x'; every other
 *      byte as it is. Reading turns each \xNN back into its byte.
 *    - machine.lock: locked (flock) for the time of every operation.
 *
 *    When a file cannot be read or parsed, the operations that need it fail:
 *    registry calls answer ERROR_BADDB, the others their failure value with
 *    GetLastError() = ERROR_INVALID_DATA; FolderError() tells why.
 */

#ifndef WINSIM_WINSIM_H
#define WINSIM_WINSIM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/winapi.h"

namespace winsim {

/* Windows error codes the machine answers beyond those of winapi.h. */
constexpr win::LONG ERROR_INVALID_DATA = 13;
constexpr win::LONG ERROR_MOD_NOT_FOUND = 126;
constexpr win::LONG ERROR_PROC_NOT_FOUND = 127;
constexpr win::LONG ERROR_BAD_PATHNAME = 161;
constexpr win::LONG ERROR_DIRECTORY = 267;
constexpr win::LONG ERROR_INVALID_ADDRESS = 487;
constexpr win::LONG ERROR_NOACCESS = 998;
constexpr win::LONG ERROR_BADDB = 1009;
constexpr win::LONG RPC_X_NULL_REF_POINTER = 1780;

/* One registry value: its type and the bytes Windows stores (strings in UTF-16LE). */
struct Value {
   win::DWORD type = win::REG_NONE;
   std::vector<uint8_t> data;
};

/* Values of [system] in machine.ini. */
struct System {
   int majorVersion = 10;
   win::LANGID defaultLangId = 0x0409;
   /* GetUserDefaultUILanguage: its answer, or absent when kernel32 does not export it. */
   std::optional<win::LANGID> uiLangId = 0x0409;
   /* IsWow64Process: absent when not exported; otherwise its flag. */
   enum class Wow64 { Absent, No, Yes, Fails } wow64 = Wow64::No;
   bool kernel32Found = true;
   /* OpenSCManagerA answers ERROR_ACCESS_DENIED when false. */
   bool scManagerAccess = true;
   std::string systemDirectory = "C:\\Windows\\system32";
   std::string windowsDirectory = "C:\\Windows";
   /* The host program's folder and the current directory: searched first by CreateProcessA. */
   std::string applicationDirectory = "C:\\Program Files\\Guest Agent";
   std::string currentDirectory = "C:\\Windows\\system32";
};

/* The operations that can be counted and made to fail. */
enum class Op {
   RegOpenKeyExA,
   RegCreateKeyExA,
   RegQueryValueExA,
   RegSetValueExA,
   RegCloseKey,
   OpenSCManagerA,
   OpenServiceA,
   QueryServiceStatus,
   CloseServiceHandle,
   CreateProcessA,
   CloseHandle,
   GetSystemDirectoryA,
   QueryDosDeviceA,
   GetVersion,
   GetUserDefaultLangID,
   GetUserDefaultUILanguage,
   GetModuleHandleA,
   GetProcAddress,
   IsWow64Process,
   RegQueryValueExW,
   RegSetValueExW,
   CreateProcessW,
   Count_
};

WINAPI_EXPORT const char *OpName(Op op);

/* --- Choosing the machine ------------------------------------------------ */

/* A fresh, empty machine in memory (the default before any call). */
WINAPI_EXPORT void UseMemory();

/*
 * The machine in folder dir (created if missing). Answers false with a
 * message naming the file and line ("machine.ini:3: what", one line for
 * each file) when a file of it cannot be parsed; the folder is the machine
 * even then, and the operations needing that file fail until it is mended.
 * A process forked after choosing a folder should choose it again.
 */
WINAPI_EXPORT bool UseFolder(const std::string &dir, std::string *error);

/*
 * Why the folder machine's last operation could not read or write its
 * files ("registry.reg:12: what"), or empty when it could.
 */
WINAPI_EXPORT std::string FolderError();

/* --- Reading and changing the machine (tests, tools) --------------------- */

/* Merges .reg text ("Windows Registry Editor Version 5.00") into HKEY_LOCAL_MACHINE. */
WINAPI_EXPORT bool ImportReg(const std::string &text, std::string *error);
/* The whole of HKEY_LOCAL_MACHINE as .reg text, as registry.reg holds it. */
WINAPI_EXPORT std::string ExportReg();

/* Paths are below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\\Scribant"; case is ignored. */
WINAPI_EXPORT bool KeyExists(const std::string &path);
WINAPI_EXPORT void CreateKey(const std::string &path);
WINAPI_EXPORT void DeleteKey(const std::string &path);
WINAPI_EXPORT std::optional<Value> GetValue(const std::string &path, const std::string &name);
WINAPI_EXPORT void SetValue(const std::string &path, const std::string &name, const Value &value);
WINAPI_EXPORT void DeleteValue(const std::string &path, const std::string &name);

/* Value helpers: a REG_SZ as Windows stores text written with its NUL, a REG_DWORD. */
WINAPI_EXPORT Value StringValue(const std::string &ansi, win::DWORD type = win::REG_SZ);
WINAPI_EXPORT Value DwordValue(uint32_t v);
/* The ANSI text of a string value, NULs kept, as RegQueryValueExA would answer it. */
WINAPI_EXPORT std::string AnsiOf(const Value &value);

/* DOS devices: name ("COM3") to its target paths, newest first. */
WINAPI_EXPORT void SetDevice(const std::string &name, const std::vector<std::string> &targets);
WINAPI_EXPORT void RemoveDevice(const std::string &name);

/* Services: name to state (win::SERVICE_*); a service not set is not installed. */
WINAPI_EXPORT void SetService(const std::string &name, win::DWORD state);
WINAPI_EXPORT void RemoveService(const std::string &name);
WINAPI_EXPORT std::optional<win::DWORD> ServiceState(const std::string &name);
/* A state as machine.ini names it ("stopped", "start-pending", ...); nullptr for no state. */
WINAPI_EXPORT const char *ServiceStateName(win::DWORD state);
/* The state such a name stands for, or none. */
WINAPI_EXPORT std::optional<win::DWORD> ServiceStateByName(const std::string &name);

/* Executables present on the machine, by full path ("C:\\Windows\\system32\\net.exe"). */
WINAPI_EXPORT void AddProgram(const std::string &fullPath);
WINAPI_EXPORT void RemoveProgram(const std::string &fullPath);

WINAPI_EXPORT System GetSystem();
WINAPI_EXPORT void SetSystem(const System &system);

/*
 * The program CreateProcessA would start for application and commandLine,
 * found as it finds one, without starting it: 0 with its full path, or the
 * error code CreateProcessA would set.
 */
WINAPI_EXPORT win::LONG ProgramFor(const char *application, const char *commandLine,
                                   std::string *program);

/* Every command line started, in order (processes.log). */
WINAPI_EXPORT std::vector<std::string> Processes();

/* --- Accounting and faults (this process only) --------------------------- */

/*
 * Handles open now, in the order opened: "key HKLM\\SOFTWARE\\X" (the names as
 * stored, after the WOW64 view), "scmanager", "service NAME", "process PROGRAM"
 * and "thread PROGRAM" (the full path of the program started).
 */
WINAPI_EXPORT std::vector<std::string> OpenHandles();

/* Calls of op since the machine was chosen or ResetCounts(). */
WINAPI_EXPORT uint64_t CallCount(Op op);
WINAPI_EXPORT void ResetCounts();

/*
 * The nth call of op from now on (1 = the next) fails with error: a
 * registry call answers error; a call answering a handle, BOOL or count
 * answers its failure value and GetLastError() answers error. Several
 * faults may be armed at once.
 */
WINAPI_EXPORT void FailCall(Op op, uint64_t nth, win::LONG error);

/*
 * The target a call names: registry opens the key's path below
 * HKEY_LOCAL_MACHINE as the call names it (the key it starts from, then
 * the sub key: "SOFTWARE\\Scribant"); value calls the value's name; closing
 * calls the handle as OpenHandles() names it ("key HKLM\\SOFTWARE\\X",
 * "service NAME", "thread PROGRAM"); OpenServiceA and QueryServiceStatus
 * the service's name; CreateProcessA its command line (or the application
 * when there is none), CreateProcessW the same as processes.log records
 * it; the wide value calls their value's name in UTF-8; QueryDosDeviceA the device;
 * GetModuleHandleA the module's name; GetProcAddress the procedure's name ("#N" for an ordinal);
 * the others "".
 */
struct Call {
   Op op;
   std::string target;
};

/*
 * The nth call of op on target from now on (1 = the next one naming it)
 * fails with error, as FailCall: a fault named by what the call is about
 * rather than by where it falls among the caller's calls.
 */
WINAPI_EXPORT void FailCallOn(Op op, const std::string &target, uint64_t nth, win::LONG error);

/* The first kCallsKept calls since the machine was chosen or ResetCounts(), in order. */
constexpr size_t kCallsKept = 4096;
WINAPI_EXPORT std::vector<Call> Calls();
WINAPI_EXPORT void ClearFaults();

}  // namespace winsim

#endif /* WINSIM_WINSIM_H */

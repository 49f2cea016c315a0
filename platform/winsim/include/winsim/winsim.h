/*
 * winsim.h --
 *
 *    The simulated Windows machine behind the win:: operations on systems
 *    other than Windows. A machine is either a folder shared by every process
 *    run against it (registry.reg, machine.ini, processes.log), or a machine
 *    held in this process's memory for tests, with an account of open
 *    handles (counting calls and making them fail is a layer over any
 *    machine: win/faults.h). This control API is the library
 *    winsim_control, for the host, winsimctl, the tests and tools; the
 *    plug-in's logic links the machine's operations alone and cannot
 *    include it.
 *
 *    Folder machine: every operation locks the folder, reads the latest
 *    state, and writes what it changed atomically before it returns. A
 *    missing file is an empty part of the machine; a file that cannot be
 *    parsed is reported with its name and line and is never overwritten.
 *    A part file must be a regular file (not a link, FIFO or device) of at
 *    most 64 MiB; one whose mode forbids its owner to write it is read but
 *    never replaced. A file saved keeps the mode of the one it replaces (a
 *    new one is 0600); its temporary file (".NAME.tmp") is created anew,
 *    never through a link.
 *
 *    The folder's files:
 *    - registry.reg: HKEY_LOCAL_MACHINE as regedit exports it ("Windows
 *      Registry Editor Version 5.00"), read as UTF-16LE with its BOM, UTF-8
 *      or Windows-1252 (no key deeper than 512 levels); written as ASCII, keys and values sorted
 * without regard to case, a string that is not plain text (no final NUL, an inner NUL, a byte
 * outside printable ASCII) as hex(1): so that it comes back byte for byte. (`reg import` under Wine
 * takes the bytes of hex(1), hex(2) and hex(7) as UTF-16 only from a UTF-16LE file with its BOM;
 * from an ASCII file it reads them as ANSI text, as for REGEDIT4.)
 *    - machine.ini: [system] (major-version, default-langid, ui-langid
 *      (hex or absent), ansi-code-page (1250, 1251, 1252, 1253, 1254, 932,
 *      936, 949 or 950; 1252 when absent), wow64 (no, yes, fails, absent), kernel32 (found,
 *      missing), service-start-ms (how long, in milliseconds, a service
 *      that net start starts is start pending; 0 when absent: it runs at
 *      once), scmanager (allowed, denied), system-directory,
 *      windows-directory, application-directory, current-directory),
 *      [devices] NAME=TARGET;OLDER-TARGET..., [services] NAME=STATE (stopped,
 *      start-pending, stop-pending, running, continue-pending, pause-pending,
 *      paused; "STATE;disabled" for a service whose start type is disabled,
 *      which net start leaves as it is; "start-pending;running-at=MS" for
 *      one that net start is starting, running from MS milliseconds after
 *      1970 by the real clock: read as running from then on, whether or
 *      not a process wrote it so since), [programs] FULL-PATH=present. UTF-8 (a byte-order mark at
 *      the start is allowed, and kept by a save). A save changes only
 *      the lines of what changed: comments, blank lines and the order of
 *      groups and keys stay; a new key goes at the end of its group.
 *    - processes.log: one command line a line, in the order started: in
 *      ANSI, but a line given to CreateProcessW that the ANSI code page
 *      cannot hold whole, which is written in UTF-8 (an unpaired surrogate
 *      as the three bytes UTF-8 would give its code, so that every UTF-16
 *      code unit comes back). Bytes
 *      below 0x20 and from 0x7F up are written as \xNN (two lower-case hex
 *      digits), and so is a backslash that is followed by 'x'; every other
 *      byte as it is. Reading turns each \xNN back into its byte.
 *    - machine.lock: locked (fcntl) for the time of every operation; a
 *      process waits a few seconds at most for another's lock. A reader
 *      (a folder chosen read only) takes it shared, and neither makes it
 *      nor waits for it when it is missing or it may not read it.
 *
 *    When a file cannot be read or parsed, the operations that need it fail:
 *    registry calls answer ERROR_BADDB, the others their failure value with
 *    GetLastError() = ERROR_INVALID_DATA; FolderError() tells why.
 */

#ifndef WINSIM_WINSIM_H
#define WINSIM_WINSIM_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win/value.h"
#include "win/winapi.h"

/* The machine's library exports its control API, and nothing else of its insides. */
#pragma GCC visibility push(default)

namespace winsim {

/* One registry value: its type and the bytes Windows stores (strings in UTF-16LE). */
using Value = win::Value;

/* Values of [system] in machine.ini. */
struct System {
   int majorVersion = 10;
   win::LANGID defaultLangId = 0x0409;
   /* GetUserDefaultUILanguage: its answer, or absent when kernel32 does not export it. */
   std::optional<win::LANGID> uiLangId = 0x0409;
   /* The ANSI code page: every ANSI call and conversion of the machine follows it. */
   win::UINT ansiCodePage = 1252;
   /* IsWow64Process: absent when not exported; otherwise its flag. */
   enum class Wow64 { Absent, No, Yes, Fails } wow64 = Wow64::No;
   bool kernel32Found = true;
   /*
    * How long a service that net start starts stays start pending, in
    * milliseconds of the real clock; 0: it runs at once.
    */
   uint32_t serviceStartMs = 0;
   /* OpenSCManagerA answers ERROR_ACCESS_DENIED when false. */
   bool scManagerAccess = true;
   std::string systemDirectory = "C:\\Windows\\system32";
   std::string windowsDirectory = "C:\\Windows";
   /* The host program's folder and the current directory: searched first by CreateProcessA. */
   std::string applicationDirectory = "C:\\Program Files\\Guest Agent";
   std::string currentDirectory = "C:\\Windows\\system32";
};

/* --- Choosing the machine ------------------------------------------------ */

/* A fresh, empty machine in memory (the default before any call). */
void UseMemory();

/* Makes dir a new, empty machine folder (mode 0700; its parent must exist, dir must not). */
bool CreateFolder(const std::string &dir, std::string *error);

/*
 * The machine in folder dir, which must exist (see CreateFolder). Answers
 * false with a message naming the file and line ("machine.ini:3: what", one
 * line for each file) when a file of it cannot be parsed; the folder is the
 * machine even then, and the operations needing that file fail until it is
 * mended. A process forked after choosing a folder should choose it again.
 */
bool UseFolder(const std::string &dir, std::string *error, bool readOnly = false);

/*
 * A folder chosen read only (see UseFolder): nothing in it is created or
 * changed, its lock is taken shared where its file exists, and a change
 * saved by another process is noted: why the folder changed after this
 * process first read it, or empty.
 */
std::string FolderChangedWhileRead();

/*
 * Asked every few milliseconds while an operation waits for another
 * process's lock on the folder: when it answers true the operation gives up
 * at once ("DIR/machine.lock: held by process N; stopped waiting"). Without
 * it, the wait ends after a few seconds ("...; gave up after 5 seconds").
 * A host sets it to "a stop was asked for".
 */
void SetStopCheck(bool (*stopping)());

/*
 * Why the folder machine's last operation could not read or write its
 * files ("registry.reg:12: what"), or empty when it could.
 */
std::string FolderError();

/* --- Reading and changing the machine (tests, tools) --------------------- */

/*
 * Each function changing the machine answers false when it refused the
 * change (a name machine.ini cannot hold, a key deeper than 512 levels) or
 * could not save it; error, when given, then tells why in one line.
 */

/* Merges .reg text ("Windows Registry Editor Version 5.00") into HKEY_LOCAL_MACHINE. */
bool ImportReg(const std::string &text, std::string *error);
/* The whole of HKEY_LOCAL_MACHINE as .reg text, as registry.reg holds it. */
std::string ExportReg();

/* One key of HKEY_LOCAL_MACHINE (no name) or one of its values, as Registry() lists them. */
struct RegistryEntry {
   std::string key; /* its path below HKEY_LOCAL_MACHINE, UTF-8, the names as created */
   std::optional<std::string> name; /* a value's name, UTF-8 ("" for the default value) */
   Value value;
};

/*
 * Every key and value of HKEY_LOCAL_MACHINE, each key before its values
 * and its sub keys, in the order of ExportReg: two states compare without
 * a text between them.
 */
std::vector<RegistryEntry> Registry();

/*
 * The registry as it is now, kept to be compared with it later
 * (RegistryIs): as strict as comparing two listings of Registry() (keys,
 * values and the names as created), without listing either.
 */
struct RegistryTree;
using RegistrySnapshot = std::shared_ptr<const RegistryTree>;
RegistrySnapshot SnapshotRegistry();
bool RegistryIs(const RegistrySnapshot &snapshot);

/*
 * The whole machine as it is now (registry, machine.ini, the processes
 * started), kept to be made so again: for tests that start many cases from
 * one state. RestoreMachine makes the machine the one in memory holding
 * that state, as UseMemory and the same changes would (no handle open,
 * handles and process ids counted from the start), but for what the
 * machine works out from its state and keeps while it holds (the places
 * its program search looks in), which it need not work out again.
 */
struct MachineState;
using MachineSnapshot = std::shared_ptr<const MachineState>;
MachineSnapshot SnapshotMachine();
void RestoreMachine(const MachineSnapshot &snapshot);

/* Paths are below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\\Scribant"; case is ignored. */
bool KeyExists(const std::string &path);
bool CreateKey(const std::string &path, std::string *error = nullptr);
bool DeleteKey(const std::string &path, std::string *error = nullptr);
std::optional<Value> GetValue(const std::string &path, const std::string &name);
bool SetValue(const std::string &path, const std::string &name, const Value &value,
              std::string *error = nullptr);
bool DeleteValue(const std::string &path, const std::string &name, std::string *error = nullptr);

/* Value helpers: a REG_SZ as Windows stores text written with its NUL, a REG_DWORD. */
Value StringValue(const std::string &ansi, win::DWORD type = win::REG_SZ);
Value DwordValue(uint32_t v);
/* The ANSI text of a string value, NULs kept, as RegQueryValueExA would answer it. */
std::string AnsiOf(const Value &value);

/* DOS devices: name ("COM3") to its target paths, newest first. */
bool SetDevice(const std::string &name, const std::vector<std::string> &targets,
               std::string *error = nullptr);
bool RemoveDevice(const std::string &name, std::string *error = nullptr);

/* Services: name to state (win::SERVICE_*); a service not set is not installed. */
bool SetService(const std::string &name, win::DWORD state, std::string *error = nullptr);
bool RemoveService(const std::string &name, std::string *error = nullptr);
/* An installed service's start type: disabled (net start refuses it) or started on demand. */
bool SetServiceDisabled(const std::string &name, bool disabled, std::string *error = nullptr);
std::optional<win::DWORD> ServiceState(const std::string &name);
/* A state as machine.ini names it ("stopped", "start-pending", ...); nullptr for no state. */
const char *ServiceStateName(win::DWORD state);
/* The state such a name stands for, or none. */
std::optional<win::DWORD> ServiceStateByName(const std::string &name);

/* Executables present on the machine, by full path ("C:\\Windows\\system32\\net.exe"). */
bool AddProgram(const std::string &fullPath, std::string *error = nullptr);
bool RemoveProgram(const std::string &fullPath, std::string *error = nullptr);

System GetSystem();
bool SetSystem(const System &system, std::string *error = nullptr);

/*
 * The program CreateProcessA would start for application and commandLine,
 * found as it finds one, without starting it: 0 with its full path, or the
 * error code CreateProcessA would set.
 */
win::LONG ProgramFor(const char *application, const char *commandLine, std::string *program);

/*
 * Whether the folder machine could now save what a change would make of
 * its files, changing nothing: the registry grown by at most growth bytes
 * of registry.reg; a process started with commandLine, which starts the
 * stopped service named (none when empty). False with why, as the save
 * would fail (read-only, too large, a folder in the temporary file's way):
 * the registry calls then answer ERROR_BADDB, CreateProcess
 * ERROR_INVALID_DATA. Always true for the machine in memory.
 */
bool CanSaveRegistry(size_t growth, std::string *error);
bool CanSaveProcess(const std::string &commandLine, const std::string &service, std::string *error);

/* Every command line started, in order (processes.log). */
std::vector<std::string> Processes();

/*
 * A command line as one line of processes.log writes it: every byte below
 * 0x20 or from 0x7F up as \xNN, and a backslash followed by 'x' as \x5c;
 * printable as it is, one line whatever the command holds.
 */
std::string ProcessLogLine(const std::string &commandLine);

/* --- Handles (this process only) ------------------------------------------- */

/*
 * Handles open now, in the order opened: "key HKLM\\SOFTWARE\\X" (the names as
 * stored, after the WOW64 view), "scmanager", "service NAME", "process PROGRAM"
 * and "thread PROGRAM" (the full path of the program started).
 */
std::vector<std::string> OpenHandles();

}  // namespace winsim

#pragma GCC visibility pop

#endif /* WINSIM_WINSIM_H */

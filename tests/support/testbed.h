/*
 * testbed.h --
 *
 *    The machine the tests set up and inspect: registry values below
 *    HKEY_LOCAL_MACHINE, DOS device names, services, programs and the
 *    processes started. On Linux it is the simulated machine held in memory;
 *    on Windows (and under Wine) the real registry, device table, service
 *    control manager and file system, so that the same tables of cases run
 *    on both.
 *
 *    Strings are given and answered as Windows stores them: REG_SZ data in
 *    UTF-16LE, normally with its terminating NUL.
 */

#ifndef SCRIBANT_TESTS_TESTBED_H
#define SCRIBANT_TESTS_TESTBED_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "win/value.h"
#include "win/winapi.h"

namespace win {
/* For googletest: a value as its type and bytes. */
void PrintTo(const Value &value, std::ostream *out);
}  // namespace win

namespace testbed {

using Value = win::Value;

/* Text (ASCII) as Windows stores a string written with its NUL, or without it. */
Value Text(const std::string &text, uint32_t type = 1 /* REG_SZ */, bool withNul = true);
/* UTF-16 text as Windows stores it, with its NUL or without it. */
Value Wide(const std::u16string &text, uint32_t type = 1 /* REG_SZ */, bool withNul = true);
/* A REG_DWORD. */
Value Dword(uint32_t value);
/* Any type with the bytes as given. */
Value Raw(uint32_t type, const std::vector<uint8_t> &data);
/* The bytes of UTF-16 text, little-endian (pass the NUL explicitly when wanted). */
std::vector<uint8_t> Utf16(const std::u16string &text);
/* The ASCII text of a string value as stored, NULs kept. */
std::string TextOf(const Value &value);

/* True on the simulated machine, false on a real Windows API. */
bool Simulated();

/*
 * Forgets every change of the previous test: the keys below the printing
 * components' roots are removed, the COM names, services and programs the
 * tests define are undone and the processes seen are forgotten.
 */
void Fresh();

bool KeyExists(const std::string &path);
void CreateKey(const std::string &path);
void DeleteKey(const std::string &path);
std::optional<Value> GetValue(const std::string &path, const std::string &name);
void SetValue(const std::string &path, const std::string &name, const Value &value);

/* Defines name ("COM3") with the target path, before its earlier targets; or undefines it. */
void SetDevice(const std::string &name, const std::string &target);
void RemoveDevice(const std::string &name);

/*
 * Puts the service in state (win::SERVICE_*), installing it first. False
 * where this machine cannot bring a service into that state.
 */
bool SetService(const std::string &name, win::DWORD state);
/* The service's state, or none when it is not installed. */
std::optional<win::DWORD> ServiceState(const std::string &name);

/*
 * Makes an executable present at fullPath, one that exits at once. A
 * program the machine already has there is left as it is.
 */
void AddProgram(const std::string &fullPath);
/*
 * Where a program at fullPath is run from: under WOW64 a real system runs
 * its system folder's programs from the 32-bit system folder (SysWOW64);
 * the simulated machine does not redirect its folders.
 */
std::string RunFrom(const std::string &fullPath);
/* The full path of the program a process handle runs ("" when unknown). */
std::string ImageOf(win::HANDLE process);
/* Waits until a started process has ended, so that what it did is seen. */
void AwaitExit(win::HANDLE process);
/* The command lines of the programs added with AddProgram that ran, in order. */
std::vector<std::string> Processes();
/*
 * The processes recorded once there are count of them, or after a few
 * seconds: a real program records itself only once it runs.
 */
std::vector<std::string> AwaitProcesses(size_t count);
/*
 * Whether Processes() shows the runs of the program at fullPath: every
 * program's on the simulated machine; on Windows the recorder's alone, not
 * those of a program the system has (net.exe).
 */
bool Records(const std::string &fullPath);

/*
 * Every key and value below the printing components' roots, as text that
 * is the same exactly when they are: each value on a line of its own that
 * starts with its quoted name and '=' (as in .reg text).
 */
std::string RegistryText();

/* The folders CreateProcessA searches, as this machine names them. */
std::string ApplicationDirectory();
std::string SystemDirectory();
std::string WindowsDirectory();
/* Whether this process runs under WOW64. */
bool Wow64();
/*
 * Makes this process run under WOW64 or not, or (none) on a system whose
 * kernel32 has no IsWow64Process. False where the machine cannot: a real
 * process is WOW64 by its build.
 */
bool SetWow64(std::optional<bool> wow64);

/* Makes the user interface's language langId; false where the machine cannot be set so. */
bool SetUiLanguage(win::LANGID langId);

/*
 * Makes codePage the machine's ANSI code page (1252 after Fresh on the
 * simulated machine). False where the machine cannot: a real system's is
 * set by its locale (under Wine by LC_ALL), so a case for another one is
 * skipped there and runs in a run of that locale.
 */
bool UseCodePage(win::UINT codePage);
/*
 * The same with the user's language and that of the user interface. A real
 * system takes them from its locale as well, so there only the code page
 * is checked: its tables are run in that locale (scripts/windows-test.sh).
 */
bool UseLocale(win::UINT codePage, win::LANGID langId, win::LANGID uiLangId);

/* Handles of the Windows operations left open; empty where they cannot be counted. */
std::vector<std::string> OpenHandles();
/* Whether OpenHandles() counts them. */
bool CountsHandles();

/* Removes the value name of the key at path, where there is one. */
void DeleteValue(const std::string &path, const std::string &name);
/*
 * The names of the values of the key at path, in UTF-16 with every unit
 * the machine holds, in the order the machine lists them (none when the
 * key is missing).
 */
std::vector<std::u16string> ValueNames(const std::string &path);

}  // namespace testbed

#endif /* SCRIBANT_TESTS_TESTBED_H */

/*
 * machine.h --
 *
 *    The inside of the simulated Windows machine, shared by its four files:
 *    the machine's state (registry tree, [system], devices, services,
 *    programs, started processes), text conversions as Windows does them
 *    (ANSI is Windows-1252, registry strings UTF-16LE), the .reg and
 *    machine.ini formats, and the session that every operation runs in:
 *    the lock, the refresh of changed files and the atomic save.
 *
 *    Registry key and value names are held in UTF-8; every other name
 *    (devices, services, programs, directories, command lines) in ANSI, as
 *    the win:: calls pass them, but for a command line given to
 *    CreateProcessW that ANSI cannot hold, kept in UTF-8.
 */

#ifndef WINSIM_MACHINE_H
#define WINSIM_MACHINE_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winsim/winsim.h"

namespace winsim {
namespace detail {

/* --- Text -------------------------------------------------------------- */

std::string AnsiToUtf8(const std::string &ansi);
/* Characters Windows-1252 lacks become their best fit or '?', as WideCharToMultiByte does. */
std::string Utf8ToAnsi(const std::string &utf8);
/* One UTF-16LE code unit per ANSI byte. */
std::vector<uint8_t> AnsiToUtf16(const char *ansi, size_t length);
/* Whole code units only: a trailing odd byte is dropped. */
std::string Utf16ToAnsi(const std::vector<uint8_t> &utf16);
/* The ANSI byte of one UTF-16 code unit; *lacking: neither in Windows-1252 nor a best fit ('?'). */
uint8_t AnsiOfUnit(uint32_t unit, bool *lacking = nullptr);
/* The Windows-1252 byte that stands in for a character the code page lacks, or 0 (bestFit.cpp). */
uint8_t BestFit1252(uint32_t unit);
/* False when utf8 is not valid UTF-8. */
bool Utf8ToUtf16(const std::string &utf8, std::vector<uint8_t> *utf16);
/* False when utf16 has an unpaired surrogate; *units is how far it got. */
bool Utf16ToUtf8(const uint16_t *units, size_t count, std::string *utf8, size_t *unitsRead);

/* The key under which names compare without regard to case (upper case). */
std::string Fold(const std::string &utf8);
std::string FoldAnsi(const std::string &ansi);

/* --- Registry ----------------------------------------------------------- */

struct NamedValue {
   std::string name; /* UTF-8, "" for the default value */
   Value value;
};

struct RegKey {
   std::string name;                                       /* UTF-8, as created */
   std::map<std::string, std::unique_ptr<RegKey>> subkeys; /* by Fold(name) */
   std::map<std::string, NamedValue> values;               /* by Fold(name) */
};

using KeyPath = std::vector<std::string>; /* UTF-8 components below HKLM */

RegKey *FindKey(RegKey *root, const KeyPath &path);
/* Creates the missing keys of path; *created tells whether the last one was new. */
RegKey *CreateKeyPath(RegKey *root, const KeyPath &path, bool *created);
void DeleteKeyPath(RegKey *root, const KeyPath &path);
/* Splits a path given to the tool functions ("SOFTWARE\\X", ANSI); empty parts are dropped. */
KeyPath SplitToolPath(const std::string &ansiPath);

/* Parses .reg bytes (UTF-16LE with BOM, UTF-8, or Windows-1252) and merges them into root;
 * nothing is merged when it fails, *error being "fileName:LINE: what". */
bool ImportRegText(const std::string &bytes, const std::string &fileName, RegKey *root,
                   std::string *error);
std::string ExportRegText(const RegKey &root);

/* --- machine.ini and processes.log ---------------------------------------- */

struct Device {
   std::string name;                 /* ANSI, as set */
   std::vector<std::string> targets; /* newest first */
};

struct Service {
   std::string name;
   win::DWORD state = win::SERVICE_STOPPED;
};

struct IniPart {
   System system;
   std::map<std::string, Device> devices;       /* by FoldAnsi(name) */
   std::map<std::string, Service> services;     /* by FoldAnsi(name) */
   std::map<std::string, std::string> programs; /* by FoldAnsi(path): the path */
};

bool ParseIni(const std::string &bytes, const std::string &fileName, IniPart *out,
              std::string *error);
std::string WriteIni(const IniPart &ini);

std::string EncodeLogLine(const std::string &commandLine);
std::string DecodeLogLine(const std::string &line);
std::vector<std::string> ParseLog(const std::string &bytes);

/* Whether a name may stand as a key of machine.ini (no '=', '[', ']', line ends, outer blanks). */
bool IniKeyAllowed(const std::string &ansi);

/* --- Paths ------------------------------------------------------------------ */

/* "C:\\a\\.\\b\\..\\c\\" -> "C:\\a\\c": '/' as '\\', no empty, "." or ".." parts, no
 * trailing backslash; relative paths are taken from base. */
std::string NormalizePath(const std::string &path, const std::string &base);

/* --- The folder ------------------------------------------------------------ */

/* One file of a folder machine, as last read or written by this process. */
struct PartFile {
   const char *name = "";
   int fd = -1; /* held open so that its inode cannot be reused unseen */
   struct stat st {};
   bool known = false;   /* the cached content matches fd/st (or absence) */
   bool present = false; /* the file existed */
   bool bad = false;     /* its content could not be parsed */
   std::string badError;
};

class Folder {
 public:
   bool Open(const std::string &dir, std::string *error);
   void Close();
   bool IsOpen() const {
      return !dir_.empty();
   }
   const std::string &Dir() const {
      return dir_;
   }
   bool Lock(std::string *error);
   void Unlock();
   /* Reads part if it changed since last seen: *changed and *bytes ("" when missing). */
   bool Refresh(PartFile *part, bool *changed, std::string *bytes, std::string *error);
   /* Replaces part atomically with bytes, durable before it returns. */
   bool Save(PartFile *part, const std::string &bytes, std::string *error);
   /* The file as now read or written: kept open, so that its inode is not reused unnoticed. */
   void Hold(PartFile *part, int fd, const struct stat &st);
   void Forget(PartFile *part);

 private:
   std::string Path(const PartFile &part) const;
   std::string dir_;
   int lockFd_ = -1;
   int dirFd_ = -1;
   long ownerPid_ = 0;
};

/* --- The machine and the session of one operation ---------------------------- */

enum Part : unsigned { kRegistry = 1, kIni = 2, kLog = 4 };

struct State {
   RegKey registry;
   IniPart ini;
   std::vector<std::string> processes;
};

struct Handle {
   enum class Kind { Key, Manager, Service, Process, Thread } kind;
   KeyPath path;          /* Key: as stored */
   win::DWORD access = 0; /* after generic rights are mapped */
   std::string name;      /* Service: its name; Process, Thread: the program's full path */
};

/*
 * One operation on the machine: holds the machine's mutex (and the folder's
 * lock for a folder machine) from construction to destruction. An operation
 * of the win:: functions is counted and may be faulted.
 */
class Session {
 public:
   Session();
   explicit Session(Op op);
   ~Session();
   Session(const Session &) = delete;
   Session &operator=(const Session &) = delete;

   /*
    * Records the call with the target it names (see winsim::Call) and
    * answers whether an armed fault makes it fail; called once, first.
    */
   bool Faulted(const std::string &target = std::string());
   win::LONG FaultError() const {
      return faultError_;
   }
   /* Brings the parts up to date; false (see FolderError) when one cannot be read. */
   bool Load(unsigned parts);
   void Changed(unsigned parts) {
      changed_ |= parts;
   }
   /* Saves the changed parts; false when one cannot be written. */
   bool Commit();

   State &state();
   std::map<uintptr_t, Handle> &handles();
   /* Registers a new handle and answers its value. */
   uintptr_t AddHandle(const Handle &handle);
   win::DWORD NextProcessId();

 private:
   void Begin();
   Op op_ = Op::Count_;
   bool faulted_ = false;
   win::LONG faultError_ = 0;
   unsigned changed_ = 0;
   unsigned loaded_ = 0;
   bool locked_ = false;
};

void SetLastErrorValue(win::DWORD error);
win::DWORD LastErrorValue();

/* A handle as OpenHandles() names it. */
std::string HandleName(const Handle &handle);

}  // namespace detail
}  // namespace winsim

#endif /* WINSIM_MACHINE_H */

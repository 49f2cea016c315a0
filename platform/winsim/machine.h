/*
 * machine.h --
 *
 *    The inside of the simulated Windows machine, one section for each of
 *    its files: text conversions as Windows does them (text.cpp), the
 *    registry tree (registryTree.cpp), paths (paths.cpp), the .reg format
 *    (regFile.cpp), the machine.ini format (iniFile.cpp), the processes.log
 *    format (processLog.cpp), the folder's I/O (folder.cpp), the program
 *    search of CreateProcessA (programSearch.cpp), and the machine with the
 *    session every operation runs in (session.cpp). The win:: operations
 *    (winapiSim.cpp) and the control API (control.cpp, winsim.h) are built
 *    on them.
 *
 *    The machine has three parts, each kept in its own file by a folder
 *    machine: the registry (registry.reg), machine.ini and the processes
 *    started (processes.log); Part names one.
 *
 *    Registry key and value names are held in UTF-8, every UTF-16 unit of
 *    them (an unpaired surrogate too, see Utf16ToUtf8); every other name
 *    (devices, services, programs, directories, command lines) in ANSI, as
 *    the win:: calls pass them, but for a command line given to
 *    CreateProcessW that ANSI cannot hold, kept in UTF-8.
 *
 *    None of it leaves the machine's library: the control API (winsim.h)
 *    is built into it and is all that the library exports besides the
 *    win:: calls' table.
 */

#ifndef WINSIM_MACHINE_H
#define WINSIM_MACHINE_H

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "winsim/winsim.h"

namespace winsim {
namespace detail {

/* --- Text (text.cpp) ------------------------------------------------------- */

/*
 * A code page's tables as generated from Wine's answers (codePageData.cpp,
 * made by scripts/codepages/generate.py, which tells how they are read).
 */
struct CodePageData {
   win::UINT id;
   win::UINT maxCharSize;
   uint8_t defaultChar;
   uint8_t leadRanges[6][2];
   size_t leadRangeCount;
   const char *units;
   const char *exceptions;
};
extern const CodePageData kCodePageData[];
extern const size_t kCodePageDataCount;

/* The ANSI code page when machine.ini names none. */
constexpr win::UINT kDefaultCodePage = 1252;
/* The longest start [system] service-start-ms may give: an hour. */
constexpr long long kMostServiceStartMs = 3600000;

/* Whether the machine knows the code page; the list of those it knows ("1250, 1251, ..."). */
bool KnownCodePage(win::UINT codePage);
std::string KnownCodePages();

/*
 * The machine's ANSI code page, which every ANSI conversion below follows:
 * set when machine.ini is read or the system set, back to 1252 on a reset.
 * A CodePageScope makes another one the ANSI code page of this thread for
 * its lifetime (while machine.ini is read, for the code page it names).
 */
void SetAnsiCodePage(win::UINT codePage);
win::UINT AnsiCodePage();
class CodePageScope {
 public:
   explicit CodePageScope(win::UINT codePage);
   ~CodePageScope();
   CodePageScope(const CodePageScope &) = delete;
   CodePageScope &operator=(const CodePageScope &) = delete;

 private:
   win::UINT saved_;
};

/* Whether byte starts a two-byte character in the ANSI code page. */
bool IsLeadByte(uint8_t byte);
/*
 * The first backslash of ANSI text from start (a character's first byte),
 * or the last one, that is a character of its own: in a double-byte code
 * page 0x5C is also the second byte of characters such as ソ (0x83 0x5C).
 * std::string::npos when there is none.
 */
size_t FindBackslash(const std::string &ansi, size_t start = 0);
size_t FindLastBackslash(const std::string &ansi);

std::string AnsiToUtf8(const std::string &ansi);
/* Characters the code page lacks become their best fit or '?', as WideCharToMultiByte does. */
std::string Utf8ToAnsi(const std::string &utf8);
/* The UTF-16LE code units of ANSI text (one per character), as the registry's ANSI calls make
 * them: a lead byte takes the byte after it as its trail, a NUL too. */
std::vector<uint8_t> AnsiToUtf16(const char *ansi, size_t length);
/* Whole code units only: a trailing odd byte is dropped. */
std::string Utf16ToAnsi(const std::vector<uint8_t> &utf16);
/* The units of ANSI text in a code page given (a known one); nulTrails: see AnsiToUtf16,
 * otherwise a lead byte before a NUL is the default unit and the NUL stays (MultiByteToWideChar).
 */
std::vector<uint16_t> UnitsOfAnsi(win::UINT codePage, const char *ansi, size_t length,
                                  bool nulTrails);
/*
 * The ANSI form of count UTF-16 code units in codePage, one or two bytes
 * each; a unit neither in the code page nor with a best fit is *defaultChar
 * when that is given, otherwise the code page's default character (*used:
 * some unit was).
 */
std::string AnsiOfUnits(win::UINT codePage, const char16_t *units, size_t count,
                        const char *defaultChar, bool *used);
/* The CPINFO fields of a known code page: lead-byte ranges as pairs, closed by two zeros. */
void CodePageInfo(win::UINT codePage, win::UINT *maxCharSize, uint8_t *defaultChar,
                  uint8_t (&leadBytes)[12]);
/*
 * Registry names are held in UTF-8 of every UTF-16 unit, as Windows keeps
 * them: a surrogate pair as its character's four bytes, an unpaired
 * surrogate as the three bytes UTF-8 would give its code (ED A0 80 for
 * U+D800), so that each unit comes back.
 */
/* False when utf8 is not UTF-8 in that form (an unpaired surrogate's three bytes are taken). */
bool Utf8ToUtf16(const std::string &utf8, std::vector<uint8_t> *utf16);
std::string Utf16ToUtf8(const uint16_t *units, size_t count);
/* Whether text is UTF-8 in that form: no pair spelled as two three-byte surrogates. */
bool IsHeldUtf8(const std::string &text);

/* The key under which names compare without regard to case: as Windows folds them (win/upcase.h).
 */
std::string Fold(const std::string &utf8);
/* Fold into *out (not utf8 itself), whose buffer serves again. */
void FoldTo(const std::string &utf8, std::string *out);
std::string FoldAnsi(const std::string &ansi);
/* FoldAnsi into *out (not ansi itself), whose buffer serves again. */
void FoldAnsiTo(const std::string &ansi, std::string *out);

/* --- The registry tree (registryTree.cpp) ---------------------------------- */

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

/* Windows holds no key more than 512 levels below a root (HKLM\\SOFTWARE is level 1). */
constexpr size_t kMaxKeyDepth = 512;

RegKey *FindKey(RegKey *root, const KeyPath &path);
/* FindKey of a path whose parts are folded already (Fold of each). */
RegKey *FindFoldedKey(RegKey *root, const std::vector<std::string> &folded);
/* The sub key of key by that name, created when missing (*created). */
RegKey *SubKey(RegKey *key, const std::string &name, bool *created);
/* Creates the missing keys of path; *created tells whether the last one was new. */
RegKey *CreateKeyPath(RegKey *root, const KeyPath &path, bool *created);
/* CreateKeyPath with each part's fold given (folded[i] is Fold(path[i])). */
RegKey *CreateFoldedKeyPath(RegKey *root, const KeyPath &path,
                            const std::vector<std::string> &folded, bool *created);
void DeleteKeyPath(RegKey *root, const KeyPath &path);
/* Splits a path given to the tool functions ("SOFTWARE\\X", ANSI); empty parts are dropped. */
KeyPath SplitToolPath(const std::string &ansiPath);

/* --- Paths (paths.cpp) ------------------------------------------------------- */

/* "C:\\a\\.\\b\\..\\c\\" -> "C:\\a\\c": '/' as '\\', no empty, "." or ".." parts, no
 * trailing backslash; relative paths are taken from base. */
std::string NormalizePath(const std::string &path, const std::string &base);
/* Every '/' of path as '\\'. */
void BackslashesOnly(std::string *path);

/* --- registry.reg (regFile.cpp) ---------------------------------------------- */

/* Parses .reg bytes (UTF-16LE with BOM, UTF-8, or Windows-1252) and merges them into root;
 * nothing is merged when it fails, *error being "fileName:LINE: what". */
bool ImportRegText(const std::string &bytes, const std::string &fileName, RegKey *root,
                   std::string *error);
std::string ExportRegText(const RegKey &root);

/* --- machine.ini (iniFile.cpp) ------------------------------------------------- */

struct Device {
   std::string name;                 /* ANSI, as set */
   std::vector<std::string> targets; /* newest first */
};

struct Service {
   std::string name;
   win::DWORD state = win::SERVICE_STOPPED;
   /*
    * A service that net start set starting: when it runs, in milliseconds
    * of the real clock since 1970 ("start-pending;running-at=MS"). Until
    * then it is start pending; from then on it is running, whoever looks,
    * without a process writing it so.
    */
   std::optional<int64_t> runningAt;
   /* Its start type SERVICE_DISABLED ("STATE;disabled"): net start refuses it. */
   bool disabled = false;
};

/* What machine.ini holds. */
struct MachineIni {
   System system;
   std::map<std::string, Device> devices;       /* by FoldAnsi(name) */
   std::map<std::string, Service> services;     /* by FoldAnsi(name) */
   std::map<std::string, std::string> programs; /* by FoldAnsi(path): the path */
   std::string text; /* the file as last read or written: a save edits it */
};

/* Reads the text into *out, which is left as it was when the text cannot be read. */
bool ParseIni(const std::string &bytes, const std::string &fileName, MachineIni *out,
              std::string *error);
/* Empties ini as a new one, in place: the buffers of its [system] and text are kept. */
void ClearIni(MachineIni *ini);
/* Forgets the last text ParseIni kept (the machine's reset empties it). */
void ForgetParsedIni();
/* The text of ini: its text with the lines of what changed edited (all of it when empty). */
std::string WriteIni(const MachineIni &ini);

/* Whether a name may stand as a key of machine.ini (no '=', '[', ']', line ends, outer blanks).
 */
bool IniKeyAllowed(const std::string &ansi);

/* The service's state now, by the real clock. */
win::DWORD StateNow(const Service &service);
/* What net start does to a stopped service: it runs, or starts for [system] service-start-ms. */
void StartByNet(const System &system, Service *service);

/* A service state as machine.ini names it ("stopped", ...); nullptr for no state. */
const char *StateName(win::DWORD state);
std::optional<win::DWORD> StateOfName(const std::string &name);

/* --- processes.log (processLog.cpp) -------------------------------------------- */

std::string EncodeLogLine(const std::string &commandLine);
std::string DecodeLogLine(const std::string &line);
std::vector<std::string> ParseLog(const std::string &bytes);
std::string WriteLog(const std::vector<std::string> &commandLines);

/* --- The folder (folder.cpp) ---------------------------------------------------- */

/* The three parts of the machine. */
enum Part { kRegistry, kIni, kLog, kPartCount };

/* "registry.reg", "machine.ini", "processes.log". */
const char *PartFileName(Part part);

/* The file of one part of a folder machine, as last read or written by this process. */
struct PartFile {
   Part part = kRegistry;
   int fd = -1; /* held open so that its inode cannot be reused unseen */
   struct stat st {};
   bool known = false;   /* the cached content matches fd/st (or absence) */
   bool present = false; /* the file existed */
   bool bad = false;     /* its content could not be parsed */
   std::string badError;
};

/* Asked while an operation waits for the folder's lock: true gives the wait up. */
extern bool (*lockStopCheck)();

class Folder {
 public:
   /* A new, empty machine folder (its parent must exist), private to its owner. */
   static bool Create(const std::string &dir, std::string *error);
   /*
    * The folder must exist; its lock file is created when missing. Read
    * only: nothing in the folder is created or changed (no lock file made,
    * no file saved); the lock, where its file exists, is taken shared, and
    * where it does not, a part file that changes after it was first read is
    * noted (ChangedWhileRead).
    */
   bool Open(const std::string &dir, bool readOnly, std::string *error);
   void Close();
   bool IsOpen() const {
      return !dir_.empty();
   }
   const std::string &Dir() const {
      return dir_;
   }
   /* Waits a few seconds at most for another process's lock; the error names the holder. */
   bool Lock(std::string *error);
   void Unlock();
   /* Reads the file if it changed since last seen: *changed and *bytes ("" when missing). */
   bool Refresh(PartFile *file, bool *changed, std::string *bytes, std::string *error);
   /* Replaces the file atomically with bytes, durable before it returns; keeps its mode. A file
    * that is no regular one, or whose mode forbids its owner to write it, is not replaced. */
   bool Save(PartFile *file, const std::string &bytes, std::string *error);
   /* Whether Save would replace the file with size bytes, short of a failure to write them. */
   bool CanSave(const PartFile &file, size_t size, mode_t *mode, std::string *error);
   /* Whether the folder's files would let Save replace the file, whether or not it is read only. */
   bool Replaceable(const PartFile &file, size_t size, mode_t *mode, std::string *error);
   /* The file as now read or written: kept open, so that its inode is not reused unnoticed. */
   void Hold(PartFile *file, int fd, const struct stat &st);
   void Forget(PartFile *file);
   bool ReadOnly() const {
      return readOnly_;
   }
   /* Read only: why a part file read before was found changed since, or empty. */
   const std::string &ChangedWhileRead() const {
      return changedWhileRead_;
   }

 private:
   std::string Path(const PartFile &file) const;
   std::string LockPath() const;
   /* Replaceable but for the temporary file, which Save removes (naming a folder in its way). */
   bool ReplacesFile(const PartFile &file, size_t size, mode_t *mode, std::string *error);
   /* Read only: notes a file found (now, or null when missing) unlike when first read. */
   void NoteChange(const PartFile &file, const std::string &path, const struct stat *now);
   struct FirstSeen {
      bool known = false;
      bool present = false;
      struct stat st {};
   };
   FirstSeen firstSeen_[kPartCount];
   std::string dir_;
   std::string openError_; /* why Open failed: every operation answers it */
   int lockFd_ = -1;
   int dirFd_ = -1;
   long ownerPid_ = 0;
   bool readOnly_ = false;
   std::string changedWhileRead_;
};

/* --- The program search (programSearch.cpp) ---------------------------------------- */

/* The folders of a machine.ini, as the search needs them. */
struct SearchPlaces {
   std::set<std::string> folders; /* by FoldAnsi(path) */
   /* The longest key of programs and of folders: a path of more than twice as many bytes folds
    * to a longer one (no character folds to fewer bytes than its ANSI units), and is neither. */
   size_t longestProgram = 0;
   size_t longestFolder = 0;
   /* Where a command line's program is looked for, in turn, and the length of each normalized. */
   std::vector<std::string> searchFolders;
   std::vector<size_t> searchFolderLengths;
};

/* What CreateProcessA searches: the programs of machine.ini and every folder there is. */
struct Search {
   const MachineIni *ini;
   std::shared_ptr<const SearchPlaces> places;
};

Search SearchOf(const MachineIni &ini);
/* Forgets the places SearchOf kept (a reset keeps them: they are made of what they are for). */
void ForgetSearch();

/*
 * Finds the program a name stands for. An application name (no
 * searchPath) is taken from the current directory. A command line's program
 * (searchPath) is taken as it stands when its path is absolute (a missing
 * folder is then ERROR_FILE_NOT_FOUND, as for any program not found), and
 * otherwise, a relative folder part included, searched for in the host's
 * folder, the current directory, the system folder, the 16-bit system folder
 * and the Windows folder (as Wine answers). With appendExe, ".exe" is added
 * to a name without an extension. Answers 0 with the full path, or the error.
 */
win::LONG FindProgram(const Search &search, std::string name, bool searchPath, bool appendExe,
                      std::string *program);

/*
 * The program of a command line without an application name: the quoted
 * first part, or else, as Windows does for an unquoted name with blanks,
 * each text up to a blank in turn ("C:\Program", "C:\Program Files\A", ...)
 * and last the whole line.
 */
win::LONG ProgramOfCommandLine(const Search &search, const std::string &commandLine,
                               std::string *program);

/* The program CreateProcessA and W start: application's (not searched), or the line's. */
win::LONG ProgramOf(const Search &search, const char *application, const std::string &line,
                    std::string *program);

/* --- The machine and the session of one operation (session.cpp) ------------------------ */

struct State {
   RegKey registry;
   MachineIni ini;
   std::vector<std::string> processes;
   /* Empties it, as a new one, but for the buffers ClearIni keeps. */
   void Clear();
};

struct Handle {
   enum class Kind { Key, Manager, Service, Process, Thread } kind;
   KeyPath path;          /* Key: as stored */
   win::DWORD access = 0; /* after generic rights are mapped */
   std::string name;      /* Service: its name; Process, Thread: the program's full path */
};

/* The machine of this process: in memory, or a folder's as last read. */
struct Machine {
   std::mutex mutex;
   bool folderMode = false;
   Folder folder;
   PartFile files[kPartCount];
   State state;
   std::map<uintptr_t, Handle> handles;
   uintptr_t nextHandle = 0x100;
   win::DWORD nextProcessId = 0x1000;
   std::string folderError;

   Machine();
};

/* Never destroyed: operations may still come while the process exits. */
Machine &TheMachine();

/* Forgets everything of the machine; the caller holds its mutex. */
void Reset(Machine &m);

/*
 * One operation on the machine: holds the machine's mutex (and the folder's
 * lock for a folder machine) from construction to destruction.
 */
class Session {
 public:
   Session();
   ~Session();
   Session(const Session &) = delete;
   Session &operator=(const Session &) = delete;

   /* Brings the parts up to date; false (see FolderError) when one cannot be read. */
   bool Load(std::initializer_list<Part> parts);
   void Changed(Part part) {
      changed_ |= 1u << part;
   }
   /*
    * Saves the changed parts, none when one of them would be refused (so
    * that a process is recorded only when its effects can be saved), the
    * processes first. False when one cannot be written.
    */
   bool Commit();

   State &state();
   std::map<uintptr_t, Handle> &handles();
   /* Registers a new handle and answers its value. */
   uintptr_t AddHandle(const Handle &handle);
   uintptr_t AddHandle(Handle &&handle);
   win::DWORD NextProcessId();

 private:
   void Begin();
   unsigned changed_ = 0; /* bit 1 << Part */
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

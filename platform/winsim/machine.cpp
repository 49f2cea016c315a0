/*
 * machine.cpp --
 *
 *    The simulated machine's state and the session every operation runs in;
 *    the functions of winsim.h that read and change the machine; text as
 *    Windows converts it (Windows-1252, UTF-16LE); the registry tree; paths.
 */

#include "machine.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace winsim {
namespace detail {

/* --- Text -------------------------------------------------------------- */

namespace {

/* Windows-1252 0x80..0x9F; the five bytes it leaves undefined map to the C1 controls. */
const uint16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 0x00..0x7F and 0xA0..0xFF have the same number in Unicode, so only the 32 between them
// need the table: 0x80 gives kHigh1252[0], 0x20AC.
uint16_t UnitOfAnsi(uint8_t byte) {
   return byte >= 0x80 && byte < 0xA0 ? kHigh1252[byte - 0x80] : byte;
}

void AppendUtf8(std::string *out, gunichar c) {
   // GLib writes at most six bytes and no terminator, so only the n bytes it reports are appended.
   char buffer[8];
   int n = g_unichar_to_utf8(c, buffer);
   out->append(buffer, n);
}

/* The character at *p, stepping over it; false (stepping one byte) when it is not UTF-8. */
bool NextChar(const char **p, const char *end, gunichar *c) {
   // GLib reports a NUL inside a sized string as an incomplete character, so it is taken here as a
   // valid U+0000. Without this, text with embedded zeros would be treated as malformed.
   if (**p == '\0') {
      *c = 0;
      (*p)++;
      return true;
   }
   *c = g_utf8_get_char_validated(*p, end - *p);
   // GLib returns -1 for an invalid sequence and -2 for one cut off by the end. Both step a single
   // byte, so reading resumes at the next possible start of a character.
   if (*c == static_cast<gunichar>(-1) || *c == static_cast<gunichar>(-2)) {
      (*p)++;
      return false;
   }
   *p = g_utf8_next_char(*p);
   return true;
}

}  // namespace

// Tries an exact match first, then a best fit, then '?'. The lacking flag lets a caller tell a
// real '?' from one standing in for a character without an equivalent.
uint8_t AnsiOfUnit(uint32_t unit, bool *lacking) {
   if (lacking != nullptr) {
      *lacking = false;
   }
   if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      return static_cast<uint8_t>(unit);
   }
   // Reverse lookup: 0x20AC is found at index 0 and becomes 0x80. The undefined bytes round-trip
   // too, as 0x81 sits at index 1.
   for (int i = 0; i < 32; i++) {
      if (kHigh1252[i] == unit) {
         return static_cast<uint8_t>(0x80 + i);
      }
   }
   uint8_t fit = BestFit1252(unit);
   // Zero means no best fit; a real NUL never gets here, because units below 0x80 have already
   // returned.
   if (fit != 0) {
      return fit;
   }
   if (lacking != nullptr) {
      *lacking = true;
   }
   return '?';
}

std::string AnsiToUtf8(const std::string &ansi) {
   std::string out;
   for (unsigned char byte : ansi) {
      AppendUtf8(&out, UnitOfAnsi(byte));
   }
   return out;
}

std::string Utf8ToAnsi(const std::string &utf8) {
   std::string out;
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      gunichar c;
      // Each malformed byte becomes one '?', so a broken sequence of several bytes can yield
      // several of them.
      out += NextChar(&p, end, &c) ? static_cast<char>(AnsiOfUnit(c)) : '?';
   }
   return out;
}

std::vector<uint8_t> AnsiToUtf16(const char *ansi, size_t length) {
   std::vector<uint8_t> out;
   out.reserve(length * 2);
   for (size_t i = 0; i < length; i++) {
      // The cast to uint8_t keeps bytes from 0x80 up from turning negative where char is signed.
      uint16_t unit = UnitOfAnsi(static_cast<uint8_t>(ansi[i]));
      out.push_back(static_cast<uint8_t>(unit & 0xFF));
      out.push_back(static_cast<uint8_t>(unit >> 8));
   }
   return out;
}

std::string Utf16ToAnsi(const std::vector<uint8_t> &utf16) {
   std::string out;
   // A lone last byte of odd-sized data is ignored. Zero units are converted like others, so a
   // stored terminator comes back as a NUL in the string.
   for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
      out += static_cast<char>(AnsiOfUnit(utf16[i] | (utf16[i + 1] << 8)));
   }
   return out;
}

bool Utf8ToUtf16(const std::string &utf8, std::vector<uint8_t> *utf16) {
   utf16->clear();
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      gunichar c;
      if (!NextChar(&p, end, &c)) {
         // Units converted before the malformed byte stay in the output, so the result is complete
         // only when this returns true.
         return false;
      }
      auto put = [utf16](uint32_t unit) {
         utf16->push_back(static_cast<uint8_t>(unit & 0xFF));
         utf16->push_back(static_cast<uint8_t>(unit >> 8));
      };
      // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      if (c >= 0x10000) {
         put(0xD800 + ((c - 0x10000) >> 10));
         put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
         put(c);
      }
   }
   return true;
}

bool Utf16ToUtf8(const uint16_t *units, size_t count, std::string *utf8, size_t *unitsRead) {
   utf8->clear();
   size_t i = 0;
   while (i < count) {
      uint32_t c = units[i];
      if (c >= 0xD800 && c < 0xDC00) {
         // A high surrogate must be followed by a low one. On failure unitsRead is the index of
         // the offending unit, and utf8 holds the text before it.
         if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
            *unitsRead = i;
            return false;
         }
         // Undoes the split in Utf8ToUtf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
         // U+1F600. The extra step of i accounts for the second unit.
         c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
         i++;
      } else if (c >= 0xDC00 && c < 0xE000) {
         *unitsRead = i;
         return false;
      }
      AppendUtf8(utf8, c);
      i++;
   }
   *unitsRead = i;
   return true;
}

// Makes the key under which registry keys, values and INI entries are stored, so that names
// differing only in case meet. Lookups must fold just as insertions do, or entries are missed.
std::string Fold(const std::string &utf8) {
   std::string out;
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      const char *start = p;
      gunichar c;
      if (NextChar(&p, end, &c)) {
         AppendUtf8(&out, g_unichar_toupper(c));
      } else {
         // Malformed bytes are kept rather than replaced, so two different malformed names do not
         // fold to the same key.
         out += g_ascii_toupper(*start);
      }
   }
   return out;
}

std::string FoldAnsi(const std::string &ansi) {
   return Fold(AnsiToUtf8(ansi));
}

/* --- Registry tree --------------------------------------------------------- */

RegKey *FindKey(RegKey *root, const KeyPath &path) {
   // An empty path yields the root itself. The pointer belongs to the tree and dies with its key,
   // so it must not be kept past a deletion or a reload.
   RegKey *key = root;
   for (const std::string &part : path) {
      auto it = key->subkeys.find(Fold(part));
      if (it == key->subkeys.end()) {
         return nullptr;
      }
      key = it->second.get();
   }
   return key;
}

RegKey *CreateKeyPath(RegKey *root, const KeyPath &path, bool *created) {
   RegKey *key = root;
   *created = false;
   for (const std::string &part : path) {
      // operator[] inserts an empty slot for a missing name, which is filled just below. An
      // existing key keeps its first spelling even if part differs in case.
      std::unique_ptr<RegKey> &slot = key->subkeys[Fold(part)];
      *created = slot == nullptr;
      if (*created) {
         slot = std::make_unique<RegKey>();
         slot->name = part;
      }
      key = slot.get();
   }
   return key;
}

void DeleteKeyPath(RegKey *root, const KeyPath &path) {
   // The root has no parent to be erased from, so it is emptied in place and stays usable.
   if (path.empty()) {
      root->subkeys.clear();
      root->values.clear();
      return;
   }
   RegKey *parent = FindKey(root, KeyPath(path.begin(), path.end() - 1));
   if (parent != nullptr) {
      // Erasing the owning pointer destroys the whole subtree, and pointers into it with it.
      parent->subkeys.erase(Fold(path.back()));
   }
}

KeyPath SplitToolPath(const std::string &ansiPath) {
   KeyPath path;
   // Converted before splitting, which is sound because a backslash byte never occurs inside a
   // multibyte UTF-8 character.
   std::string utf8 = AnsiToUtf8(ansiPath);
   size_t start = 0;
   while (start <= utf8.size()) {
      size_t end = utf8.find('\\', start);
      if (end == std::string::npos) {
         end = utf8.size();
      }
      if (end > start) {
         path.push_back(utf8.substr(start, end - start));
      }
      start = end + 1;
   }
   return path;
}

/* --- Paths ------------------------------------------------------------------ */

std::string NormalizePath(const std::string &path, const std::string &base) {
   std::string p = path;
   std::replace(p.begin(), p.end(), '/', '\\');
   std::string prefix;
   std::string rest;
   if (p.compare(0, 2, "\\\\") == 0) {
      // One of the two leading backslashes goes into the prefix; the other returns when the parts
      // are joined, so \\srv\share comes out unchanged.
      prefix = "\\";
      rest = p.substr(1);
   } else if (p.size() >= 2 && g_ascii_isalpha(p[0]) && p[1] == ':') {
      prefix = p.substr(0, 2);
      rest = p.substr(2);
      if (rest.empty() || rest[0] != '\\') {
         /* Drive-relative: from the base's folder when it is on that drive. */
         if (base.size() >= 2 && g_ascii_toupper(base[0]) == g_ascii_toupper(p[0]) &&
             base[1] == ':') {
            // With base C:\w, c:x becomes c:\w\x, while D:x becomes D:\x because the base says
            // nothing of drive D.
            rest = base.substr(2) + "\\" + rest;
         } else {
            rest = "\\" + rest;
         }
      }
   } else if (!p.empty() && p[0] == '\\') {
      // A path from the root takes only the drive of the base: \x with base C:\w gives C:\x.
      prefix = base.size() >= 2 && base[1] == ':' ? base.substr(0, 2) : std::string();
      rest = p;
   } else if (!base.empty()) {
      // A plain relative path is joined to the base and handled again. The empty base passed on
      // makes sure this recursion happens at most once.
      return NormalizePath(base + "\\" + p, std::string());
   } else {
      rest = p;
   }

   std::vector<std::string> parts;
   size_t start = 0;
   while (start <= rest.size()) {
      size_t end = rest.find('\\', start);
      if (end == std::string::npos) {
         end = rest.size();
      }
      std::string part = rest.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") {
         continue;
      }
      if (part == "..") {
         // Going above the top is ignored, so C:\..\a is C:\a.
         if (!parts.empty()) {
            parts.pop_back();
         }
         continue;
      }
      /* Windows drops trailing dots and blanks of a name. */
      while (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
         part.pop_back();
      }
      // A name made up of dots and blanks only, such as three dots, has nothing left and is
      // dropped.
      if (!part.empty()) {
         parts.push_back(part);
      }
   }
   std::string out = prefix;
   for (const std::string &part : parts) {
      out += "\\" + part;
   }
   return out;
}

/* --- The machine -------------------------------------------------------------- */

namespace {

// A failure set up in advance by FailCall or FailCallOn. Session::Faulted counts remaining down on
// matching calls and removes the entry when it reaches zero, so each one strikes once.
struct Fault {
   Op op;
   uint64_t remaining;
   win::LONG error;
   bool targeted = false; /* counts only the calls naming target */
   std::string target;
};

// These values index Machine::files and kFileNames, and Load and Commit test part i as bit 1 << i.
// The kRegistry, kIni and kLog masks have to agree with that numbering.
enum FileIndex { kRegFile, kIniFile, kLogFile, kFileCount };

const char *const kFileNames[kFileCount] = {"registry.reg", "machine.ini", "processes.log"};

// The single simulated machine. Memory mode and folder mode share the same state; in folder mode
// it is a working copy that Load refreshes and Commit writes back. Everything here is guarded by
// mutex, which a Session holds for its whole life.
struct Machine {
   std::mutex mutex;
   bool folderMode = false;
   Folder folder;
   PartFile files[kFileCount];
   State state;
   std::map<uintptr_t, Handle> handles;
   uintptr_t nextHandle = 0x100;
   win::DWORD nextProcessId = 0x1000;
   uint64_t counts[static_cast<size_t>(Op::Count_)] = {};
   std::vector<Fault> faults;
   std::vector<Call> calls; /* the first kCallsKept */
   std::string folderError;

   Machine() {
      for (int i = 0; i < kFileCount; i++) {
         files[i].name = kFileNames[i];
      }
   }
};

Machine &M() {
   /* Never destroyed: operations may still come while the process exits. */
   static Machine *machine = new Machine;
   return *machine;
}

// Kept per thread as on Windows, so reading or setting it needs no Session and one thread's error
// does not show in another.
thread_local win::DWORD lastError = 0;

/* Forgets everything of the current machine; the caller holds the mutex. */
void Reset(Machine &m) {
   m.folder.Close();
   for (int i = 0; i < kFileCount; i++) {
      m.folder.Forget(&m.files[i]);
      m.files[i] = PartFile();
      m.files[i].name = kFileNames[i];
   }
   m.state = State();
   m.handles.clear();
   m.nextHandle = 0x100;
   m.nextProcessId = 0x1000;
   std::fill(std::begin(m.counts), std::end(m.counts), 0);
   m.faults.clear();
   m.calls.clear();
   m.folderError.clear();
   m.folderMode = false;
}

/* Parses the bytes of one file into the state. */
bool ParsePart(Machine &m, int index, const std::string &bytes, std::string *error) {
   switch (index) {
      case kRegFile: {
         /* An empty file holds no keys, as a missing one. */
         RegKey root;
         // Parsed into a local root and moved in only on success, so a malformed file leaves the
         // previous registry in place. The INI case works the same way.
         if (!bytes.empty() && !ImportRegText(bytes, kFileNames[index], &root, error)) {
            return false;
         }
         m.state.registry = std::move(root);
         return true;
      }
      case kIniFile: {
         IniPart ini;
         if (!ParseIni(bytes, kFileNames[index], &ini, error)) {
            return false;
         }
         m.state.ini = std::move(ini);
         return true;
      }
      default:
         m.state.processes = ParseLog(bytes);
         return true;
   }
}

/* Brings one file's part up to date; the caller holds mutex and lock. */
bool LoadFile(Machine &m, int index, std::string *error) {
   PartFile *file = &m.files[index];
   bool changed = false;
   std::string bytes;
   if (!m.folder.Refresh(file, &changed, &bytes, error)) {
      return false;
   }
   if (changed) {
      // The verdict is remembered with the file. While a bad file stays unchanged it is not parsed
      // again, but every load still fails with the same message.
      file->bad = !ParsePart(m, index, bytes, &file->badError);
   }
   if (file->bad) {
      *error = file->badError;
      return false;
   }
   return true;
}

// The counterpart of ParsePart: writes a part of the state in the form that function reads back.
std::string Serialize(Machine &m, int index) {
   switch (index) {
      case kRegFile:
         return ExportRegText(m.state.registry);
      case kIniFile:
         return WriteIni(m.state.ini);
      default: {
         std::string text;
         for (const std::string &line : m.state.processes) {
            text += EncodeLogLine(line) + "\n";
         }
         return text;
      }
   }
}

}  // namespace

void SetLastErrorValue(win::DWORD error) {
   lastError = error;
}

// For the tool functions: it takes the mutex but counts no call, so inspecting the machine does
// not alter what CallCount reports.
Session::Session() {
   Begin();
}

Session::Session(Op op) : op_(op) {
   Begin();
   M().counts[static_cast<size_t>(op)]++;
}

// Records the call, then decides whether it is to fail. Run it once per call, since every run
// counts the matching faults down.
bool Session::Faulted(const std::string &target) {
   Machine &m = M();
   if (m.calls.size() < kCallsKept) {
      m.calls.push_back(Call{op_, target});
   }
   for (auto it = m.faults.begin(); it != m.faults.end();) {
      // The order of the tests matters: remaining is lowered only when operation and target match.
      // A fault set with 3 goes 3, 2, 1, 0 and strikes on the third matching call.
      if (it->op == op_ && (!it->targeted || it->target == target) && --it->remaining == 0) {
         // If several faults run out on the same call, the one added first supplies the error; the
         // others are used up as well.
         if (!faulted_) {
            faulted_ = true;
            faultError_ = it->error;
         }
         it = m.faults.erase(it);
      } else {
         ++it;
      }
   }
   return faulted_;
}

void Session::Begin() {
   // The mutex is not recursive, so a thread that has a Session must not create another or call a
   // winsim.h function that does.
   M().mutex.lock();
}

Session::~Session() {
   Machine &m = M();
   // The folder lock goes first, while the mutex still keeps other threads away from the shared
   // Folder.
   if (locked_) {
      m.folder.Unlock();
   }
   m.mutex.unlock();
}

// Has to succeed before a part of the state is used. In memory mode the state is already current
// and nothing is done.
bool Session::Load(unsigned parts) {
   Machine &m = M();
   if (!m.folderMode) {
      return true;
   }
   std::string error;
   // Taken on the first Load and held until the Session ends, so that reading, changing and saving
   // happen under one lock. Further Loads in the same Session reuse it.
   if (!locked_) {
      if (!m.folder.Lock(&error)) {
         m.folderError = error;
         return false;
      }
      locked_ = true;
   }
   for (int i = 0; i < kFileCount; i++) {
      if ((parts & (1u << i)) != 0 && !LoadFile(m, i, &error)) {
         m.folderError = error;
         return false;
      }
   }
   loaded_ |= parts;
   m.folderError.clear();
   return true;
}

bool Session::Commit() {
   Machine &m = M();
   // In memory mode a change is final once made in the state, so there is nothing to save.
   if (!m.folderMode || changed_ == 0) {
      return true;
   }
   /* The log first: a process started is never lost behind its effect. */
   static const int order[] = {kLogFile, kIniFile, kRegFile};
   bool ok = true;
   for (int index : order) {
      if ((changed_ & (1u << index)) == 0) {
         continue;
      }
      PartFile *file = &m.files[index];
      std::string error;
      // After one failure the remaining changed parts are not written either, only forgotten. A
      // part never loaded in this Session is refused, because its state may be older than the file
      // and would overwrite it.
      if (!ok || (loaded_ & (1u << index)) == 0 ||
          !m.folder.Save(file, Serialize(m, index), &error)) {
         /* Whatever could not be saved is read again from the file next time. */
         m.folder.Forget(file);
         // Only the first failure is reported; the later ones merely follow from it.
         if (ok) {
            m.folderError = error.empty() ? std::string(file->name) + ": not loaded" : error;
         }
         ok = false;
      }
   }
   changed_ = 0;
   return ok;
}

// The reference is protected only while the Session lives, and in folder mode it is current only
// for parts that were loaded.
State &Session::state() {
   return M().state;
}

std::map<uintptr_t, Handle> &Session::handles() {
   return M().handles;
}

uintptr_t Session::AddHandle(const Handle &handle) {
   Machine &m = M();
   // Values run 0x100, 0x104, 0x108 and are not reused until the machine is reset, so a closed
   // handle does not come to mean another object.
   uintptr_t value = m.nextHandle;
   m.nextHandle += 4;
   m.handles.emplace(value, handle);
   return value;
}

win::DWORD Session::NextProcessId() {
   Machine &m = M();
   win::DWORD id = m.nextProcessId;
   m.nextProcessId += 4;
   return id;
}

win::DWORD LastErrorValue() {
   return lastError;
}

}  // namespace detail

/* --- winsim.h ------------------------------------------------------------------ */

using namespace detail;

const char *OpName(Op op) {
   // The order must follow the enumerators of Op. The assertion below checks only the number of
   // names.
   static const char *const names[] = {
       "RegOpenKeyExA",      "RegCreateKeyExA", "RegQueryValueExA",     "RegSetValueExA",
       "RegCloseKey",        "OpenSCManagerA",  "OpenServiceA",         "QueryServiceStatus",
       "CloseServiceHandle", "CreateProcessA",  "CloseHandle",          "GetSystemDirectoryA",
       "QueryDosDeviceA",    "GetVersion",      "GetUserDefaultLangID", "GetUserDefaultUILanguage",
       "GetModuleHandleA",   "GetProcAddress",  "IsWow64Process",       "RegQueryValueExW",
       "RegSetValueExW",     "CreateProcessW"};
   static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Op::Count_),
                 "a name for every operation");
   size_t index = static_cast<size_t>(op);
   return index < static_cast<size_t>(Op::Count_) ? names[index] : "?";
}

void UseMemory() {
   Machine &m = M();
   std::lock_guard<std::mutex> guard(m.mutex);
   Reset(m);
}

bool UseFolder(const std::string &dir, std::string *error) {
   Machine &m = M();
   {
      // The guard ends with this block, because the Sessions further down lock the same mutex.
      std::lock_guard<std::mutex> guard(m.mutex);
      Reset(m);
      // Set after Reset, which clears it. It stays set if Open fails, so later operations go on
      // addressing the folder instead of silently working in memory.
      m.folderMode = true;
      std::string openError;
      if (!m.folder.Open(dir, &openError)) {
         m.folderError = openError;
         if (error != nullptr) {
            *error = openError;
         }
         return false;
      }
   }
   /* Every file is read, so that every one that cannot be parsed is named. */
   std::string errors;
   // Load stops at its first failing file, so each part gets a Load of its own, and the messages
   // are joined one per line.
   for (unsigned part : {kRegistry, kIni, kLog}) {
      Session session;
      if (!session.Load(part)) {
         errors += (errors.empty() ? "" : "\n") + m.folderError;
      }
   }
   m.folderError = errors;
   if (error != nullptr) {
      *error = errors;
   }
   return errors.empty();
}

std::string FolderError() {
   Session session;
   return M().folderError;
}

bool ImportReg(const std::string &text, std::string *error) {
   Session session;
   std::string loadError;
   if (!session.Load(kRegistry)) {
      if (error != nullptr) {
         *error = M().folderError;
      }
      return false;
   }
   std::string parseError;
   // Applied to the registry in use, whereas ParsePart starts from an empty root.
   if (!ImportRegText(text, "import", &session.state().registry, &parseError)) {
      if (error != nullptr) {
         *error = parseError;
      }
      return false;
   }
   session.Changed(kRegistry);
   if (!session.Commit()) {
      if (error != nullptr) {
         *error = M().folderError;
      }
      return false;
   }
   return true;
}

std::string ExportReg() {
   Session session;
   // A failed load also gives an empty string; FolderError then tells why.
   if (!session.Load(kRegistry)) {
      return std::string();
   }
   return ExportRegText(session.state().registry);
}

bool KeyExists(const std::string &path) {
   Session session;
   // False can also mean that the registry could not be loaded. An empty path names the root,
   // which always exists.
   return session.Load(kRegistry) &&
          FindKey(&session.state().registry, SplitToolPath(path)) != nullptr;
}

void CreateKey(const std::string &path) {
   Session session;
   if (!session.Load(kRegistry)) {
      return;
   }
   bool created = false;
   CreateKeyPath(&session.state().registry, SplitToolPath(path), &created);
   // Nothing is written when the key was already there.
   if (created) {
      session.Changed(kRegistry);
      session.Commit();
   }
}

void DeleteKey(const std::string &path) {
   Session session;
   if (!session.Load(kRegistry)) {
      return;
   }
   KeyPath parts = SplitToolPath(path);
   // Checked first so that deleting a missing key does not rewrite the file.
   if (FindKey(&session.state().registry, parts) == nullptr) {
      return;
   }
   DeleteKeyPath(&session.state().registry, parts);
   session.Changed(kRegistry);
   session.Commit();
}

std::optional<Value> GetValue(const std::string &path, const std::string &name) {
   Session session;
   if (!session.Load(kRegistry)) {
      return std::nullopt;
   }
   RegKey *key = FindKey(&session.state().registry, SplitToolPath(path));
   if (key == nullptr) {
      return std::nullopt;
   }
   // Value names are looked up folded, just as SetValue stores them. The result is a copy, so it
   // stays valid after the Session ends.
   auto it = key->values.find(Fold(AnsiToUtf8(name)));
   if (it == key->values.end()) {
      return std::nullopt;
   }
   return it->second.value;
}

void SetValue(const std::string &path, const std::string &name, const Value &value) {
   Session session;
   if (!session.Load(kRegistry)) {
      return;
   }
   bool created = false;
   // Missing keys along the path are created. The created flag is not needed, as the value is
   // stored and saved in either case.
   RegKey *key = CreateKeyPath(&session.state().registry, SplitToolPath(path), &created);
   std::string utf8 = AnsiToUtf8(name);
   NamedValue &slot = key->values[Fold(utf8)];
   // An existing value keeps the spelling it was first given; only its type and data are replaced.
   if (slot.name.empty()) {
      slot.name = utf8;
   }
   slot.value = value;
   session.Changed(kRegistry);
   session.Commit();
}

void DeleteValue(const std::string &path, const std::string &name) {
   Session session;
   if (!session.Load(kRegistry)) {
      return;
   }
   RegKey *key = FindKey(&session.state().registry, SplitToolPath(path));
   if (key != nullptr && key->values.erase(Fold(AnsiToUtf8(name))) > 0) {
      session.Changed(kRegistry);
      session.Commit();
   }
}

Value StringValue(const std::string &ansi, win::DWORD type) {
   Value value;
   value.type = type;
   // The extra one takes in the terminator of c_str(), so "ab" is stored as six bytes: 61 00 62 00
   // 00 00.
   value.data = AnsiToUtf16(ansi.c_str(), ansi.size() + 1);
   return value;
}

Value DwordValue(uint32_t v) {
   Value value;
   value.type = win::REG_DWORD;
   // Lowest byte first, as REG_DWORD is stored: 0x12345678 becomes 78 56 34 12.
   for (int i = 0; i < 4; i++) {
      value.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
   return value;
}

std::string AnsiOf(const Value &value) {
   return Utf16ToAnsi(value.data);
}

void SetDevice(const std::string &name, const std::vector<std::string> &targets) {
   if (targets.empty()) {
      // Called before this function opens its own Session, since RemoveDevice opens one too and
      // the mutex cannot be locked twice.
      RemoveDevice(name);
      return;
   }
   if (!IniKeyAllowed(name)) {
      return;
   }
   for (const std::string &target : targets) {
      // One unsuitable target rejects the whole call, before anything is changed.
      if (target.empty() || target.find_first_of(";\r\n") != std::string::npos) {
         return;
      }
   }
   Session session;
   if (!session.Load(kIni)) {
      return;
   }
   Device &device = session.state().ini.devices[FoldAnsi(name)];
   // The latest spelling wins here, whereas SetService keeps the first.
   device.name = name;
   device.targets = targets;
   session.Changed(kIni);
   session.Commit();
}

void RemoveDevice(const std::string &name) {
   Session session;
   if (session.Load(kIni) && session.state().ini.devices.erase(FoldAnsi(name)) > 0) {
      session.Changed(kIni);
      session.Commit();
   }
}

void SetService(const std::string &name, win::DWORD state) {
   // The Windows service states run without gaps from SERVICE_STOPPED (1) to SERVICE_PAUSED (7),
   // so a range check is enough.
   if (!IniKeyAllowed(name) || state < win::SERVICE_STOPPED || state > win::SERVICE_PAUSED) {
      return;
   }
   Session session;
   if (!session.Load(kIni)) {
      return;
   }
   Service &service = session.state().ini.services[FoldAnsi(name)];
   if (service.name.empty()) {
      service.name = name;
   }
   service.state = state;
   session.Changed(kIni);
   session.Commit();
}

void RemoveService(const std::string &name) {
   Session session;
   if (session.Load(kIni) && session.state().ini.services.erase(FoldAnsi(name)) > 0) {
      session.Changed(kIni);
      session.Commit();
   }
}

std::optional<win::DWORD> ServiceState(const std::string &name) {
   Session session;
   // No value means either an unknown service or a failed load.
   if (!session.Load(kIni)) {
      return std::nullopt;
   }
   auto it = session.state().ini.services.find(FoldAnsi(name));
   if (it == session.state().ini.services.end()) {
      return std::nullopt;
   }
   return it->second.state;
}

void AddProgram(const std::string &fullPath) {
   // Normalized so that different spellings share one entry: C:/Tools/./a.exe is stored as
   // C:\Tools\a.exe. RemoveProgram has to normalize in the same way to find it.
   std::string path = NormalizePath(fullPath, std::string());
   if (!IniKeyAllowed(path)) {
      return;
   }
   Session session;
   if (!session.Load(kIni)) {
      return;
   }
   session.state().ini.programs[FoldAnsi(path)] = path;
   session.Changed(kIni);
   session.Commit();
}

void RemoveProgram(const std::string &fullPath) {
   std::string path = NormalizePath(fullPath, std::string());
   Session session;
   if (session.Load(kIni) && session.state().ini.programs.erase(FoldAnsi(path)) > 0) {
      session.Changed(kIni);
      session.Commit();
   }
}

System GetSystem() {
   Session session;
   if (!session.Load(kIni)) {
      // A failed load yields a default System, which the caller cannot tell from a stored one
      // except through FolderError.
      return System();
   }
   return session.state().ini.system;
}

void SetSystem(const System &system) {
   Session session;
   if (!session.Load(kIni)) {
      return;
   }
   session.state().ini.system = system;
   session.Changed(kIni);
   session.Commit();
}

std::vector<std::string> Processes() {
   Session session;
   if (!session.Load(kLog)) {
      return {};
   }
   return session.state().processes;
}

std::string detail::HandleName(const Handle &handle) {
   switch (handle.kind) {
      case Handle::Kind::Key: {
         std::string path = "HKLM";
         for (const std::string &part : handle.path) {
            path += "\\" + part;
         }
         // Key paths are held in UTF-8 and converted here; the names of the other kinds are used
         // as they are.
         return "key " + Utf8ToAnsi(path);
      }
      case Handle::Kind::Manager:
         return "scmanager";
      case Handle::Kind::Service:
         return "service " + handle.name;
      case Handle::Kind::Process:
         return "process " + handle.name;
      case Handle::Kind::Thread:
         return "thread " + handle.name;
   }
   // Reached only if kind holds none of the enumerators above.
   return std::string();
}

std::vector<std::string> OpenHandles() {
   Session session;
   std::vector<std::string> described;
   // The map is ordered by handle value and values only grow, so the list follows the order of
   // opening.
   for (const auto &entry : session.handles()) {
      described.push_back(HandleName(entry.second));
   }
   return described;
}

uint64_t CallCount(Op op) {
   Session session;
   size_t index = static_cast<size_t>(op);
   return index < static_cast<size_t>(Op::Count_) ? M().counts[index] : 0;
}

void ResetCounts() {
   Session session;
   // Pending faults are left alone and go on counting from where they are; ClearFaults removes
   // those.
   std::fill(std::begin(M().counts), std::end(M().counts), 0);
   M().calls.clear();
}

void FailCall(Op op, uint64_t nth, win::LONG error) {
   // The count starts with the next call, so 1 fails that one. Zero is refused because Faulted
   // lowers the count before testing it, and an unsigned zero would wrap to a huge number.
   if (nth == 0 || static_cast<size_t>(op) >= static_cast<size_t>(Op::Count_)) {
      return;
   }
   Session session;
   M().faults.push_back(Fault{op, nth, error, false, std::string()});
}

void FailCallOn(Op op, const std::string &target, uint64_t nth, win::LONG error) {
   if (nth == 0 || static_cast<size_t>(op) >= static_cast<size_t>(Op::Count_)) {
      return;
   }
   Session session;
   // The target is compared exactly, including case, with the text the operation passes to
   // Faulted, and other calls do not lower the count.
   M().faults.push_back(Fault{op, nth, error, true, target});
}

std::vector<Call> Calls() {
   Session session;
   // Returns a copy made under the mutex, holding at most kCallsKept calls since the last reset.
   return M().calls;
}

void ClearFaults() {
   Session session;
   M().faults.clear();
}

}  // namespace winsim

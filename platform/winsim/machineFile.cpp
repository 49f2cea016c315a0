/*
 * machineFile.cpp --
 *
 *    The folder machine's files other than the registry: machine.ini (a
 *    GLib key file) and processes.log; and the folder itself: its lock, the
 *    refresh of a file that another process changed, and the atomic,
 *    durable replacement of a file (temporary file, fsync, rename, fsync of
 *    the folder), so that a process killed at any moment leaves every file
 *    whole.
 */

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

struct Wow64Name {
   System::Wow64 value;
   const char *name;
};

// SystemKey looks a word up here and WriteIni looks a value up, so one table keeps both directions
// in step. A value with no row would be written without a wow64 line.
const Wow64Name kWow64Names[] = {{System::Wow64::No, "no"},
                                 {System::Wow64::Yes, "yes"},
                                 {System::Wow64::Fails, "fails"},
                                 {System::Wow64::Absent, "absent"}};

// Both scans stop where start meets end, so a string of blanks gives an empty string and not a
// range that runs backwards.
std::string Strip(const std::string &s) {
   size_t start = 0;
   size_t end = s.size();
   while (start < end && g_ascii_isspace(s[start])) {
      start++;
   }
   while (end > start && g_ascii_isspace(s[end - 1])) {
      end--;
   }
   return s.substr(start, end - start);
}

// The 0x prefix is optional. At most four digits are taken, so the result fits in 16 bits:
// "0x0407" and "407" both give 0x0407, which is 1031. On failure *id keeps its old value, because
// it is assigned last.
bool ParseHexId(const std::string &text, win::LANGID *id) {
   std::string digits = text;
   // A bare "0x" is too short to lose its prefix, so it goes on to the digit loop and is refused
   // there at the 'x'.
   if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits = digits.substr(2);
   }
   if (digits.empty() || digits.size() > 4) {
      return false;
   }
   unsigned v = 0;
   for (char c : digits) {
      if (!g_ascii_isxdigit(c)) {
         return false;
      }
      v = v * 16 + g_ascii_xdigit_value(c);
   }
   *id = static_cast<win::LANGID>(v);
   return true;
}

std::string HexId(win::LANGID id) {
   char buffer[8];
   // Two characters of prefix, four digits and the terminator make 7 bytes, which fit the buffer
   // of 8. ParseHexId reads this form back.
   snprintf(buffer, sizeof buffer, "0x%04x", id);
   return buffer;
}

/* Where each group and key of a key file stands, as GLib reads the lines. */
class IniLines {
 public:
   // Walks the text once and records line numbers only, not values. It also refuses malformed
   // lines itself, so that those errors can name the line they are on.
   bool Scan(const std::string &text, const std::string &fileName, std::string *error) {
      std::string group;
      int number = 0;
      size_t start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         if (end == std::string::npos) {
            end = text.size();
         }
         std::string line = Strip(text.substr(start, end - start));
         // On a last line without a newline this puts start past the end of the text, which ends
         // the loop.
         start = end + 1;
         number++;
         if (line.empty() || line[0] == '#') {
            continue;
         }
         if (line[0] == '[') {
            // The size test refuses "[]", which would name an empty group. Later code relies on an
            // empty group name meaning that no group has begun yet.
            if (line.back() != ']' || line.size() < 3) {
               *error = fileName + ":" + std::to_string(number) + ": expected [group]";
               return false;
            }
            group = line.substr(1, line.size() - 2);
            // A group that appears twice keeps the line of its first header.
            if (groups_.count(group) == 0) {
               groups_[group] = number;
            }
            continue;
         }
         size_t equals = line.find('=');
         if (equals == std::string::npos || Strip(line.substr(0, equals)).empty()) {
            *error = fileName + ":" + std::to_string(number) + ": expected key=value";
            return false;
         }
         if (group.empty()) {
            *error = fileName + ":" + std::to_string(number) + ": key before any [group]";
            return false;
         }
         // A key repeated within a group overwrites the earlier number, so messages point at its
         // last occurrence.
         keys_[{group, Strip(line.substr(0, equals))}] = number;
      }
      return true;
   }

   int Group(const std::string &group) const {
      auto it = groups_.find(group);
      return it == groups_.end() ? 1 : it->second;
   }

   int Key(const std::string &group, const std::string &key) const {
      auto it = keys_.find({group, key});
      return it == keys_.end() ? Group(group) : it->second;
   }

 private:
   std::map<std::string, int> groups_;
   std::map<std::pair<std::string, std::string>, int> keys_;
};

// Turns a loaded key file into an IniPart. It borrows the GKeyFile and the IniLines, so both must
// outlive it, and ParseIni remains the one that frees the key file.
class IniReader {
 public:
   IniReader(GKeyFile *file, const IniLines &lines, const std::string &fileName)
       : file_(file), lines_(lines), fileName_(fileName) {}

   // Hands each group to its own key handler and stops at the first failure, with *error set by
   // whoever failed. *out may then be partly filled, so a caller should not use it after a false
   // return.
   bool Read(IniPart *out, std::string *error) {
      gsize count = 0;
      gchar **groups = g_key_file_get_groups(file_, &count);
      bool ok = true;
      for (gsize i = 0; ok && i < count; i++) {
         std::string group = groups[i];
         if (group == "system") {
            ok = ForKeys(group, error, [&](const std::string &key, const std::string &value) {
               return SystemKey(key, value, &out->system, error);
            });
         } else if (group == "devices") {
            ok = ForKeys(group, error, [&](const std::string &key, const std::string &value) {
               return DeviceKey(key, value, out, error);
            });
         } else if (group == "services") {
            ok = ForKeys(group, error, [&](const std::string &key, const std::string &value) {
               return ServiceKey(key, value, out, error);
            });
         } else if (group == "programs") {
            ok = ForKeys(group, error, [&](const std::string &key, const std::string &value) {
               if (value != "present") {
                  return Fail(group, key, "expected 'present'", error);
               }
               // Entries are stored under the folded path, so spellings that differ in slashes or
               // dots meet in one entry: c:/app//x.exe and c:\app\.\x.exe both normalise to
               // c:\app\x.exe. The unfolded path is kept as the value for WriteIni to write.
               std::string path = NormalizePath(Utf8ToAnsi(key), std::string());
               out->programs[FoldAnsi(path)] = path;
               return true;
            });
         } else {
            *error = fileName_ + ":" + std::to_string(lines_.Group(group)) + ": unknown group [" +
                     group + "]";
            ok = false;
         }
      }
      // Errors leave the loop through ok rather than by a return, so the array of names is freed
      // on failure too.
      g_strfreev(groups);
      return ok;
   }

 private:
   // Calls fn with each key and its stripped value until fn returns false. The callbacks capture
   // the error string and fill it themselves, which is why the parameter here goes unused.
   template <typename Fn>
   bool ForKeys(const std::string &group, std::string *error, Fn fn) {
      gsize count = 0;
      gchar **keys = g_key_file_get_keys(file_, group.c_str(), &count, nullptr);
      bool ok = true;
      for (gsize i = 0; ok && keys != nullptr && i < count; i++) {
         /* The value raw: backslashes in paths stay as they are. */
         gchar *value = g_key_file_get_value(file_, group.c_str(), keys[i], nullptr);
         ok = fn(keys[i], Strip(value != nullptr ? value : ""));
         g_free(value);
      }
      g_strfreev(keys);
      (void)error;
      return ok;
   }

   // Returns false so that a handler can report and leave in one statement. The message has the
   // form file:line: key: what.
   bool Fail(const std::string &group, const std::string &key, const std::string &what,
             std::string *error) {
      *error = fileName_ + ":" + std::to_string(lines_.Key(group, key)) + ": " + key + ": " + what;
      return false;
   }

   bool SystemKey(const std::string &key, const std::string &value, System *system,
                  std::string *error) {
      if (key == "major-version") {
         char *end = nullptr;
         long v = strtol(value.c_str(), &end, 10);
         // An empty value needs its own test, since strtol would give 0 with end at the
         // terminator. The test on *end refuses trailing text such as "6x", and an overflowing
         // number is clamped by strtol to a value outside the range.
         if (value.empty() || *end != '\0' || v < 0 || v > 255) {
            return Fail("system", key, "expected a number from 0 to 255", error);
         }
         system->majorVersion = static_cast<int>(v);
      } else if (key == "default-langid") {
         if (!ParseHexId(value, &system->defaultLangId)) {
            return Fail("system", key, "expected a hex language id such as 0x0407", error);
         }
      } else if (key == "ui-langid") {
         // Parsed into a local first, because the target is optional: "absent" empties it, which
         // is different from an id of 0.
         win::LANGID id = 0;
         if (value == "absent") {
            system->uiLangId.reset();
         } else if (ParseHexId(value, &id)) {
            system->uiLangId = id;
         } else {
            return Fail("system", key, "expected a hex language id or 'absent'", error);
         }
      } else if (key == "wow64") {
         bool known = false;
         for (const Wow64Name &name : kWow64Names) {
            if (value == name.name) {
               system->wow64 = name.value;
               known = true;
            }
         }
         if (!known) {
            return Fail("system", key, "expected no, yes, fails or absent", error);
         }
      } else if (key == "kernel32") {
         if (value != "found" && value != "missing") {
            return Fail("system", key, "expected found or missing", error);
         }
         system->kernel32Found = value == "found";
      } else if (key == "scmanager") {
         if (value != "allowed" && value != "denied") {
            return Fail("system", key, "expected allowed or denied", error);
         }
         system->scManagerAccess = value == "allowed";
      } else {
         // The remaining keys are all folders. The key selects which member to fill, and a null
         // pointer marks a key that no branch knows.
         std::string *directory = key == "system-directory"        ? &system->systemDirectory
                                  : key == "windows-directory"     ? &system->windowsDirectory
                                  : key == "application-directory" ? &system->applicationDirectory
                                  : key == "current-directory"     ? &system->currentDirectory
                                                                   : nullptr;
         if (directory == nullptr) {
            return Fail("system", key, "unknown key", error);
         }
         if (value.empty()) {
            return Fail("system", key, "expected a folder", error);
         }
         *directory = NormalizePath(Utf8ToAnsi(value), std::string());
      }
      return true;
   }

   // Splits the value at semicolons and keeps the targets in the order written: "a; b" gives the
   // two targets a and b, stripped of blanks.
   bool DeviceKey(const std::string &key, const std::string &value, IniPart *out,
                  std::string *error) {
      Device device;
      device.name = Utf8ToAnsi(key);
      size_t start = 0;
      // With <= the loop also visits the empty piece after a final semicolon. For "a;" of size 2
      // the second round starts at 2, finds an empty target and fails; an empty value fails in the
      // first round.
      while (start <= value.size()) {
         size_t end = value.find(';', start);
         if (end == std::string::npos) {
            end = value.size();
         }
         std::string target = Strip(value.substr(start, end - start));
         if (target.empty()) {
            return Fail("devices", key, "empty target", error);
         }
         device.targets.push_back(Utf8ToAnsi(target));
         start = end + 1;
      }
      // The folded name is the map key, so a later device whose name differs only in case replaces
      // the earlier one, while device.name keeps the spelling for writing back.
      out->devices[FoldAnsi(device.name)] = device;
      return true;
   }

   bool ServiceKey(const std::string &key, const std::string &value, IniPart *out,
                   std::string *error) {
      std::optional<win::DWORD> state = ServiceStateByName(value);
      if (state) {
         Service service;
         service.name = Utf8ToAnsi(key);
         service.state = *state;
         out->services[FoldAnsi(service.name)] = service;
         return true;
      }
      return Fail("services", key,
                  "expected stopped, start-pending, stop-pending, running, continue-pending, "
                  "pause-pending or paused",
                  error);
   }

   GKeyFile *file_;
   const IniLines &lines_;
   std::string fileName_;
};

bool IsHex(char c) {
   return g_ascii_isxdigit(c) != 0;
}

}  // namespace

// Checks in stages: encoding, line structure, GLib's own parsing, then the meaning of keys and
// values. *out is reset to defaults first, so settings the file leaves out do not carry over from
// an earlier read.
bool ParseIni(const std::string &bytes, const std::string &fileName, IniPart *out,
              std::string *error) {
   *out = IniPart();
   const char *bad = nullptr;
   // With an explicit length this also refuses zero bytes, which matters because GLib hands keys
   // and values on as C strings. bad points at the first offending byte, and the newlines before
   // it give the line.
   if (!g_utf8_validate(bytes.data(), bytes.size(), &bad)) {
      int line = 1;
      for (const char *p = bytes.data(); p < bad; p++) {
         line += *p == '\n' ? 1 : 0;
      }
      *error = fileName + ":" + std::to_string(line) + ": not UTF-8";
      return false;
   }
   IniLines lines;
   if (!lines.Scan(bytes, fileName, error)) {
      return false;
   }
   GKeyFile *file = g_key_file_new();
   GError *gerror = nullptr;
   bool ok = g_key_file_load_from_data(file, bytes.data(), bytes.size(), G_KEY_FILE_NONE, &gerror);
   if (!ok) {
      *error = fileName + ":1: " + (gerror != nullptr ? gerror->message : "cannot be read");
      g_clear_error(&gerror);
   } else {
      ok = IniReader(file, lines, fileName).Read(out, error);
   }
   g_key_file_free(file);
   return ok;
}

// Builds the text from an empty key file, so comments and layout of a file edited by hand do not
// survive a rewrite. Values are set raw, matching the raw read in ForKeys, so backslashes are not
// doubled.
std::string WriteIni(const IniPart &ini) {
   GKeyFile *file = g_key_file_new();
   const System &system = ini.system;
   auto set = [file](const char *group, const std::string &key, const std::string &value) {
      g_key_file_set_value(file, group, key.c_str(), value.c_str());
   };
   set("system", "major-version", std::to_string(system.majorVersion));
   set("system", "default-langid", HexId(system.defaultLangId));
   set("system", "ui-langid", system.uiLangId ? HexId(*system.uiLangId) : "absent");
   for (const Wow64Name &name : kWow64Names) {
      if (name.value == system.wow64) {
         set("system", "wow64", name.name);
      }
   }
   set("system", "kernel32", system.kernel32Found ? "found" : "missing");
   set("system", "scmanager", system.scManagerAccess ? "allowed" : "denied");
   set("system", "system-directory", AnsiToUtf8(system.systemDirectory));
   set("system", "windows-directory", AnsiToUtf8(system.windowsDirectory));
   set("system", "application-directory", AnsiToUtf8(system.applicationDirectory));
   set("system", "current-directory", AnsiToUtf8(system.currentDirectory));
   for (const auto &entry : ini.devices) {
      std::string targets;
      // Joined with the semicolon that DeviceKey splits at, so a target that itself contained one
      // would come back as two.
      for (const std::string &target : entry.second.targets) {
         targets += (targets.empty() ? "" : ";") + AnsiToUtf8(target);
      }
      set("devices", AnsiToUtf8(entry.second.name), targets);
   }
   // Each state must be from 1 to 7: ServiceStateName returns null for others, and no string can
   // be made from that.
   for (const auto &entry : ini.services) {
      set("services", AnsiToUtf8(entry.second.name), ServiceStateName(entry.second.state));
   }
   for (const auto &entry : ini.programs) {
      set("programs", AnsiToUtf8(entry.second), "present");
   }
   gsize length = 0;
   gchar *data = g_key_file_to_data(file, &length, nullptr);
   std::string text(data, length);
   g_free(data);
   g_key_file_free(file);
   return text;
}

// Accepts a name only if it can stand as a key and be read back unchanged. An equals sign would
// end the key early, a line break would split it, a leading # would make it a comment, and outer
// blanks would be stripped.
bool IniKeyAllowed(const std::string &ansi) {
   return !ansi.empty() && ansi.find_first_of("=[]\r\n") == std::string::npos && ansi[0] != '#' &&
          !g_ascii_isspace(ansi.front()) && !g_ascii_isspace(ansi.back());
}

// Makes a command line fit on one line of printable ASCII. A backslash is escaped only when an x
// follows, since only then could DecodeLogLine mistake it for an escape: C:\app stays as it is,
// while C:\x1 becomes C:\x5cx1.
std::string EncodeLogLine(const std::string &commandLine) {
   std::string out;
   for (size_t i = 0; i < commandLine.size(); i++) {
      // Unsigned, so that a byte from 0x80 up compares as a large value and prints as two hex
      // digits instead of a sign-extended number.
      unsigned char c = commandLine[i];
      bool escape = c < 0x20 || c >= 0x7F ||
                    (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == 'x');
      if (escape) {
         char buffer[8];
         snprintf(buffer, sizeof buffer, "\\x%02x", c);
         out += buffer;
      } else {
         out += static_cast<char>(c);
      }
   }
   return out;
}

// Undoes EncodeLogLine. A backslash without an x and two hex digits after it is copied as it
// stands, so an incomplete escape at the end of a line is kept as text.
std::string DecodeLogLine(const std::string &line) {
   std::string out;
   for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' && IsHex(line[i + 2]) &&
          IsHex(line[i + 3])) {
         out += static_cast<char>(g_ascii_xdigit_value(line[i + 2]) * 16 +
                                  g_ascii_xdigit_value(line[i + 3]));
         // Skips three of the escape's four characters; the loop's own increment skips the fourth.
         i += 3;
      } else {
         out += line[i];
      }
   }
   return out;
}

// A final newline adds no empty entry, a last line without one still counts, and a blank line in
// between gives an empty command line.
std::vector<std::string> ParseLog(const std::string &bytes) {
   std::vector<std::string> lines;
   size_t start = 0;
   while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) {
         end = bytes.size();
      }
      std::string line = bytes.substr(start, end - start);
      // Done before decoding, so that just a raw line ending is dropped. A carriage return that
      // belongs to the command line stands in the log as \x0d and is kept.
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      lines.push_back(DecodeLogLine(line));
      start = end + 1;
   }
   return lines;
}

/* --- The folder ----------------------------------------------------------------- */

namespace {

std::string Describe(const std::string &path, int error) {
   return path + ": " + g_strerror(error);
}

// Device and inode reveal a file replaced by rename; size and times reveal one rewritten in place.
// The change time helps when a program has set the modification time back.
bool SameFile(const struct stat &a, const struct stat &b) {
   return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
          a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
          a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The lock has a file of its own because Save replaces the data files by rename, and a lock on a
// replaced file would no longer meet processes that open the new one.
int OpenLockFile(const std::string &dir) {
   return open((dir + "/machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

// Ends with both descriptors open or neither. The folder's descriptor is kept so that Save can
// fsync the folder after a rename.
bool Folder::Open(const std::string &dir, std::string *error) {
   Close();
   if (dir.empty()) {
      *error = "no folder named";
      return false;
   }
   if (g_mkdir_with_parents(dir.c_str(), 0777) != 0) {
      *error = Describe(dir, errno);
      return false;
   }
   dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd_ < 0) {
      *error = Describe(dir, errno);
      return false;
   }
   lockFd_ = OpenLockFile(dir);
   if (lockFd_ < 0) {
      *error = Describe(dir + "/machine.lock", errno);
      close(dirFd_);
      dirFd_ = -1;
      return false;
   }
   ownerPid_ = getpid();
   dir_ = dir;
   return true;
}

// May be called when nothing is open, as Open does first. Descriptors kept in a PartFile are not
// closed here; Forget does that.
void Folder::Close() {
   if (lockFd_ >= 0) {
      close(lockFd_);
   }
   if (dirFd_ >= 0) {
      close(dirFd_);
   }
   lockFd_ = -1;
   dirFd_ = -1;
   dir_.clear();
}

bool Folder::Lock(std::string *error) {
   if (!IsOpen()) {
      *error = "the machine's folder could not be opened";
      return false;
   }
   if (ownerPid_ != getpid()) {
      /* A forked child: a lock shared with the parent would exclude nothing. */
      close(lockFd_);
      // flock belongs to the open file description, which fork shares. Opening the file again
      // gives the child a description of its own, so that parent and child exclude each other.
      lockFd_ = OpenLockFile(dir_);
      ownerPid_ = getpid();
   }
   int rc;
   do {
      // Blocks until other holders release the lock and starts again when a signal interrupts the
      // wait. A failed reopen counts as a failure to lock.
      rc = lockFd_ < 0 ? -1 : flock(lockFd_, LOCK_EX);
   } while (rc != 0 && errno == EINTR);
   if (rc != 0) {
      *error = Describe(dir_ + "/machine.lock", errno);
      return false;
   }
   return true;
}

void Folder::Unlock() {
   flock(lockFd_, LOCK_UN);
}

std::string Folder::Path(const PartFile &part) const {
   return dir_ + "/" + part.name;
}

// Returns false on an error. On true, *changed tells whether *bytes was filled; if not, *bytes is
// left alone and the caller's earlier parse still holds. The lock is not taken here, so callers
// that need it must call Lock first.
bool Folder::Refresh(PartFile *part, bool *changed, std::string *bytes, std::string *error) {
   std::string path = Path(*part);
   struct stat now;
   *changed = false;
   if (stat(path.c_str(), &now) != 0) {
      if (errno != ENOENT) {
         *error = Describe(path, errno);
         return false;
      }
      // A missing file counts as a change once, with empty content; after that it is known to be
      // missing and is no news.
      if (part->known && !part->present) {
         return true;
      }
      // Forget must come first, since it clears known. Known without present is the state that
      // records a missing file.
      Forget(part);
      part->known = true;
      *changed = true;
      bytes->clear();
      return true;
   }
   if (part->known && part->present && SameFile(now, part->st)) {
      return true;
   }
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   struct stat st;
   // Taken from the descriptor and before reading, so st describes the file actually read, even if
   // the path was replaced since the stat above. A write during the reading changes the times, and
   // the next Refresh reads again.
   if (fd < 0 || fstat(fd, &st) != 0) {
      *error = Describe(path, errno);
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   std::string content;
   char buffer[65536];
   off_t offset = 0;
   for (;;) {
      ssize_t n = pread(fd, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         *error = Describe(path, errno);
         close(fd);
         return false;
      }
      if (n == 0) {
         break;
      }
      content.append(buffer, n);
      offset += n;
   }
   // The descriptor passes to the part here and stays open, so it is not closed on this path.
   Hold(part, fd, st);
   *changed = true;
   *bytes = std::move(content);
   return true;
}

// Until the rename succeeds the old file and the part's record are untouched. The temporary name
// is fixed for each part, so two processes saving at once would write into the same file; the
// caller must hold the lock.
bool Folder::Save(PartFile *part, const std::string &bytes, std::string *error) {
   std::string path = Path(*part);
   // In the same folder as the target, because rename replaces a file atomically only within one
   // file system.
   std::string temporary = dir_ + "/." + part->name + ".tmp";
   // O_TRUNC discards what a process killed during an earlier save may have left behind.
   int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
   if (fd < 0) {
      *error = Describe(temporary, errno);
      return false;
   }
   size_t done = 0;
   // write may take fewer bytes than asked, so the loop continues from done: after 4096 of 10000
   // bytes it asks for the remaining 5904.
   while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         break;
      }
      done += n;
   }
   struct stat st;
   // The order matters: the data must be on disk before the name points to it, or a crash could
   // leave the new name on an incomplete file. The chain stops at the first failure, so a short
   // write is never renamed into place.
   bool ok = done == bytes.size() && fsync(fd) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
   if (!ok) {
      *error = Describe(path, errno);
      close(fd);
      unlink(temporary.c_str());
      return false;
   }
   // The folder's fsync makes the rename itself durable. fstat comes after the rename because
   // renaming can alter the change time, and st has to match what the next Refresh sees.
   if (fsync(dirFd_) != 0 || fstat(fd, &st) != 0) {
      *error = Describe(dir_, errno);
      close(fd);
      // The new file is already in place, but its record cannot be relied on. Forgetting it makes
      // the next Refresh read the file again.
      Forget(part);
      return false;
   }
   // Records the file just written as the known one, so the next Refresh does not take this
   // process's own save for a change.
   Hold(part, fd, st);
   return true;
}

// Takes ownership of fd. While it stays open the file's inode number cannot be reused, so a
// replacement file cannot pass for this one in SameFile.
void Folder::Hold(PartFile *part, int fd, const struct stat &st) {
   Forget(part);
   part->fd = fd;
   part->st = st;
   part->known = true;
   part->present = true;
}

// Closes the held descriptor and returns the part to unknown, which forces the next Refresh to
// report a change. The bad mark and its message go too, since they belong to the content being
// dropped.
void Folder::Forget(PartFile *part) {
   if (part->fd >= 0) {
      close(part->fd);
   }
   part->fd = -1;
   part->known = false;
   part->present = false;
   part->bad = false;
   part->badError.clear();
}

}  // namespace detail

namespace {

/* Indexed by state - 1: SERVICE_STOPPED (1) to SERVICE_PAUSED (7). */
const char *const kStateNames[] = {"stopped",          "start-pending", "stop-pending", "running",
                                   "continue-pending", "pause-pending", "paused"};

}  // namespace

// Returns null for 0 and for anything above 7, so callers must check the result or know the range.
const char *ServiceStateName(win::DWORD state) {
   return state >= 1 && state <= G_N_ELEMENTS(kStateNames) ? kStateNames[state - 1] : nullptr;
}

// The inverse of ServiceStateName, matching case exactly: "running" is found at index 3 and gives
// state 4.
std::optional<win::DWORD> ServiceStateByName(const std::string &name) {
   for (win::DWORD i = 0; i < G_N_ELEMENTS(kStateNames); i++) {
      if (name == kStateNames[i]) {
         return i + 1;
      }
   }
   return std::nullopt;
}

}  // namespace winsim

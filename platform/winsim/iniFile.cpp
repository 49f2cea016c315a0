/*
 * iniFile.cpp --
 *
 *    machine.ini, a GLib key file: read into the machine's [system],
 *    devices, services and programs, each error named by its line; and
 *    written back by changing only the lines of what changed.
 */

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

struct Wow64Name {
   System::Wow64 value;
   const char *name;
};

const Wow64Name kWow64Names[] = {{System::Wow64::No, "no"},
                                 {System::Wow64::Yes, "yes"},
                                 {System::Wow64::Fails, "fails"},
                                 {System::Wow64::Absent, "absent"}};

/* Text of the file or of a value, looked at in place. */
using View = std::string_view;

View Strip(View s) {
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

/* Whether text is ASCII without NUL: the same bytes in UTF-8 and in every ANSI code page. */
bool IsAscii(const std::string &text) {
   for (unsigned char c : text) {
      if (c == 0 || c >= 0x80) {
         return false;
      }
   }
   return true;
}

/*
 * Whether the ANSI code page now in force converts every ASCII character
 * to itself both ways and folds it as ASCII upper case, as the conversions
 * answer it (each character on its own: no ASCII byte leads a two-byte
 * character): found once for each code page.
 */
bool AsciiIsItself() {
   struct Known {
      win::UINT codePage;
      bool itself;
   };
   thread_local Known known[16];
   thread_local size_t count = 0;
   win::UINT codePage = AnsiCodePage();
   for (size_t i = 0; i < count; i++) {
      if (known[i].codePage == codePage) {
         return known[i].itself;
      }
   }
   bool itself = true;
   for (int c = 1; c < 0x80 && itself; c++) {
      std::string one(1, static_cast<char>(c));
      itself = Utf8ToAnsi(one) == one && AnsiToUtf8(one) == one &&
               FoldAnsi(one) == std::string(1, g_ascii_toupper(static_cast<char>(c)));
   }
   if (count < G_N_ELEMENTS(known)) {
      known[count++] = Known{codePage, itself};
   }
   return itself;
}

/* The conversions of the machine, ASCII text taken as it stands where the code page keeps it. */
std::string AnsiText(const std::string &utf8) {
   return IsAscii(utf8) && AsciiIsItself() ? utf8 : Utf8ToAnsi(utf8);
}

std::string Utf8Text(const std::string &ansi) {
   return IsAscii(ansi) && AsciiIsItself() ? ansi : AnsiToUtf8(ansi);
}

std::string FoldedText(const std::string &ansi) {
   if (!IsAscii(ansi) || !AsciiIsItself()) {
      return FoldAnsi(ansi);
   }
   std::string folded = ansi;
   for (char &c : folded) {
      c = g_ascii_toupper(c);
   }
   return folded;
}

bool ParseHexId(const std::string &text, win::LANGID *id) {
   View digits = text;
   if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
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

bool ParseCodePage(const std::string &text, win::UINT *codePage) {
   char *end = nullptr;
   unsigned long v = strtoul(text.c_str(), &end, 10);
   if (text.empty() || !g_ascii_isdigit(text[0]) || *end != '\0' || !KnownCodePage(v)) {
      return false;
   }
   *codePage = static_cast<win::UINT>(v);
   return true;
}

std::string HexId(win::LANGID id) {
   char buffer[8];
   snprintf(buffer, sizeof buffer, "0x%04x", id);
   return buffer;
}

/*
 * The lines of a key file as GLib reads them: checked once, and looked
 * through again only for the line a message names.
 */
class IniLines {
 public:
   explicit IniLines(View text) : text_(text) {}

   bool Scan(const std::string &fileName, std::string *error) const {
      bool inGroup = false;
      const char *what = nullptr;
      int at = 0;
      ForLines([&](int number, View line) {
         if (line.empty() || line[0] == '#') {
            return true;
         }
         if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3) {
               what = "expected [group]";
            }
            inGroup = true;
         } else {
            size_t equals = line.find('=');
            if (equals == View::npos || Strip(line.substr(0, equals)).empty()) {
               what = "expected key=value";
            } else if (!inGroup) {
               what = "key before any [group]";
            }
         }
         at = number;
         return what == nullptr;
      });
      if (what != nullptr) {
         *error = fileName + ":" + std::to_string(at) + ": " + what;
         return false;
      }
      return true;
   }

   /* The line of the group's first header (1 when there is none); the text passed Scan. */
   int Group(View group) const {
      int found = 1;
      ForLines([&](int number, View line) {
         if (IsHeader(line) && Name(line) == group) {
            found = number;
            return false;
         }
         return true;
      });
      return found;
   }

   /* The line of the key's last value in the group (else the group's line). */
   int Key(View group, View key) const {
      int found = 0;
      View current;
      ForLines([&](int number, View line) {
         if (IsHeader(line)) {
            current = Name(line);
         } else if (!line.empty() && line[0] != '#') {
            size_t equals = line.find('=');
            if (equals != View::npos && current == group && Strip(line.substr(0, equals)) == key) {
               found = number;
            }
         }
         return true;
      });
      return found != 0 ? found : Group(group);
   }

 private:
   static bool IsHeader(View line) {
      return line.size() >= 3 && line[0] == '[' && line.back() == ']';
   }
   static View Name(View header) {
      return header.substr(1, header.size() - 2);
   }

   /* fn(number, line stripped) for each line from the first, until fn answers false. */
   template <typename Fn>
   void ForLines(Fn fn) const {
      int number = 0;
      size_t start = 0;
      while (start < text_.size()) {
         size_t end = text_.find('\n', start);
         if (end == View::npos) {
            end = text_.size();
         }
         View line = Strip(text_.substr(start, end - start));
         start = end + 1;
         number++;
         if (!fn(number, line)) {
            return;
         }
      }
   }

   View text_;
};

/*
 * What a key file holds as GLib reads it: its groups in the order they
 * first come (a group given twice is one), the keys of each in order (a key
 * given twice is listed twice) and each key's value as GLib answers it (the
 * last one given, raw: from the first character after "=" and the blanks
 * after it to the end of the line). Views of the text, or of texts the
 * file keeps.
 */
class KeyFile {
 public:
   struct Pair {
      View key;
      View value;
   };
   struct Group {
      View name;
      std::vector<Pair> pairs;
   };

   /*
    * Reads lines of the plainest kind as GLib would: comments, blank
    * lines, a group name in brackets (blanks and tabs after it) of no
    * brackets or control characters, and key=value with a key of no
    * brackets that is not "Encoding" (which GLib checks), after a group.
    * False, with nothing read, for a text with any other line, which GLib
    * reads (Load).
    */
   bool ReadPlain(View text) {
      groups_.clear();
      Group *current = nullptr;
      /* For each group, a bit for each kind of key (by length and ends) met: a key given twice
       * meets its bit set, and the group's values are then looked through (LastValues). */
      uint64_t kinds[kMostPlainGroups] = {};
      bool twice[kMostPlainGroups] = {};
      size_t start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         bool newline = end != View::npos;
         if (!newline) {
            end = text.size();
         }
         View line = text.substr(start, end - start);
         start = end + 1;
         if (newline && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
         }
         size_t lead = 0;
         while (lead < line.size() && g_ascii_isspace(line[lead])) {
            lead++;
         }
         line.remove_prefix(lead);
         if (line.empty() || line[0] == '#') {
            continue;
         }
         if (line[0] == '[') {
            current = PlainGroup(line);
            if (current == nullptr) {
               groups_.clear();
               return false;
            }
            continue;
         }
         size_t equals = line.find('=');
         size_t keyEnd = equals;
         while (keyEnd != View::npos && keyEnd > 0 && g_ascii_isspace(line[keyEnd - 1])) {
            keyEnd--;
         }
         if (current == nullptr || equals == View::npos || keyEnd == 0 ||
             memchr(line.data(), '[', keyEnd) != nullptr ||
             memchr(line.data(), ']', keyEnd) != nullptr || line.substr(0, keyEnd) == "Encoding") {
            groups_.clear();
            return false;
         }
         size_t value = equals + 1;
         while (value < line.size() && g_ascii_isspace(line[value])) {
            value++;
         }
         current->pairs.push_back(Pair{line.substr(0, keyEnd), line.substr(value)});
         size_t g = static_cast<size_t>(current - groups_.data());
         uint64_t kind = uint64_t{1} << ((keyEnd * 7 + static_cast<unsigned char>(line[0]) +
                                          3 * static_cast<unsigned char>(line[keyEnd - 1])) %
                                         64);
         twice[g] = twice[g] || (kinds[g] & kind) != 0;
         kinds[g] |= kind;
      }
      for (size_t g = 0; g < groups_.size(); g++) {
         if (twice[g]) {
            LastValues(&groups_[g]);
         }
      }
      return true;
   }

   /* Reads the text with GLib: false with GLib's message when it refuses it. */
   bool Load(View text, std::string *message) {
      groups_.clear();
      GKeyFile *file = g_key_file_new();
      GError *gerror = nullptr;
      bool ok = g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &gerror);
      if (!ok) {
         *message = gerror != nullptr ? gerror->message : "cannot be read";
         g_clear_error(&gerror);
         g_key_file_free(file);
         return false;
      }
      gsize count = 0;
      gchar **groups = g_key_file_get_groups(file, &count);
      for (gsize i = 0; i < count; i++) {
         groups_.push_back(Group{Keep(groups[i]), {}});
         gsize keyCount = 0;
         gchar **keys = g_key_file_get_keys(file, groups[i], &keyCount, nullptr);
         for (gsize k = 0; keys != nullptr && k < keyCount; k++) {
            gchar *value = g_key_file_get_value(file, groups[i], keys[k], nullptr);
            groups_.back().pairs.push_back(
                Pair{Keep(keys[k]), Keep(value != nullptr ? value : "")});
            g_free(value);
         }
         g_strfreev(keys);
      }
      g_strfreev(groups);
      g_key_file_free(file);
      return true;
   }

   const std::vector<Group> &Groups() const {
      return groups_;
   }

   /* The key's value in the group, or null. */
   const View *Value(View group, View key) const {
      for (const Group &g : groups_) {
         if (g.name == group) {
            for (size_t i = g.pairs.size(); i-- > 0;) {
               if (g.pairs[i].key == key) {
                  return &g.pairs[i].value;
               }
            }
         }
      }
      return nullptr;
   }

 private:
   /* The group a plain header line names (made when new), or null for any other header. */
   Group *PlainGroup(View line) {
      size_t close = line.find(']');
      if (close == View::npos || close == 1 || groups_.size() >= kMostPlainGroups) {
         return nullptr;
      }
      for (size_t i = close + 1; i < line.size(); i++) {
         if (line[i] != ' ' && line[i] != '\t') {
            return nullptr;
         }
      }
      View name = line.substr(1, close - 1);
      for (char c : name) {
         if (c == '[' || g_ascii_iscntrl(c)) {
            return nullptr;
         }
      }
      for (Group &group : groups_) {
         if (group.name == name) {
            return &group;
         }
      }
      groups_.push_back(Group{name, {}});
      return &groups_.back();
   }

   /* Gives every key given twice in the group the value given last, as GLib answers it. */
   static void LastValues(Group *group) {
      std::vector<Pair> &pairs = group->pairs;
      if (pairs.size() < 2) {
         return;
      }
      if (pairs.size() <= kFewPairs) {
         for (size_t i = 0; i + 1 < pairs.size(); i++) {
            for (size_t j = pairs.size() - 1; j > i; j--) {
               if (pairs[j].key.size() == pairs[i].key.size() && pairs[j].key == pairs[i].key) {
                  pairs[i].value = pairs[j].value;
                  break;
               }
            }
         }
         return;
      }
      std::vector<uint32_t> order(pairs.size());
      for (size_t i = 0; i < order.size(); i++) {
         order[i] = static_cast<uint32_t>(i);
      }
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
         int c = pairs[a].key.compare(pairs[b].key);
         return c != 0 ? c < 0 : a < b;
      });
      for (size_t i = 0; i < order.size();) {
         size_t run = i + 1;
         while (run < order.size() && pairs[order[run]].key == pairs[order[i]].key) {
            run++;
         }
         for (size_t j = i; j + 1 < run; j++) {
            pairs[order[j]].value = pairs[order[run - 1]].value;
         }
         i = run;
      }
   }

   View Keep(const char *text) {
      kept_.emplace_back(text);
      return kept_.back();
   }

   /* So many keys of a group are looked through two by two; more are sorted. */
   static constexpr size_t kFewPairs = 16;
   /* More groups than machine.ini knows of are read by GLib (and refused by the reader). */
   static constexpr size_t kMostPlainGroups = 8;

   std::vector<Group> groups_;
   std::deque<std::string> kept_;
};

class IniReader {
 public:
   IniReader(const KeyFile &file, const IniLines &lines, const std::string &fileName)
       : file_(file), lines_(lines), fileName_(fileName) {}

   bool Read(MachineIni *out, std::string *error) {
      /* The names of the file are ANSI in the code page it names. */
      win::UINT codePage = kDefaultCodePage;
      const View *named = file_.Value("system", "ansi-code-page");
      if (named != nullptr) {
         ParseCodePage(std::string(Strip(*named)), &codePage);
      }
      CodePageScope scope(codePage);
      bool ok = true;
      for (size_t i = 0; ok && i < file_.Groups().size(); i++) {
         const KeyFile::Group &keys = file_.Groups()[i];
         std::string group(keys.name);
         if (group == "system") {
            ok = ForKeys(keys, [&](const std::string &key, const std::string &value) {
               return SystemKey(key, value, &out->system, error);
            });
         } else if (group == "devices") {
            ok = ForKeys(keys, [&](const std::string &key, const std::string &value) {
               return DeviceKey(key, value, out, error);
            });
         } else if (group == "services") {
            ok = ForKeys(keys, [&](const std::string &key, const std::string &value) {
               return ServiceKey(key, value, out, error);
            });
         } else if (group == "programs") {
            ok = ForKeys(keys, [&](const std::string &key, const std::string &value) {
               if (value != "present") {
                  return Fail(group, key, "expected 'present'", error);
               }
               std::string path = NormalizePath(AnsiText(key), std::string());
               out->programs[FoldedText(path)] = path;
               return true;
            });
         } else {
            *error = fileName_ + ":" + std::to_string(lines_.Group(group)) + ": unknown group [" +
                     group + "]";
            ok = false;
         }
      }
      return ok;
   }

 private:
   template <typename Fn>
   bool ForKeys(const KeyFile::Group &group, Fn fn) {
      bool ok = true;
      for (size_t i = 0; ok && i < group.pairs.size(); i++) {
         /* The value raw: backslashes in paths stay as they are. */
         const KeyFile::Pair &pair = group.pairs[i];
         ok = fn(std::string(pair.key), std::string(Strip(pair.value)));
      }
      return ok;
   }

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
         if (value.empty() || *end != '\0' || v < 0 || v > 255) {
            return Fail("system", key, "expected a number from 0 to 255", error);
         }
         system->majorVersion = static_cast<int>(v);
      } else if (key == "default-langid") {
         if (!ParseHexId(value, &system->defaultLangId)) {
            return Fail("system", key, "expected a hex language id such as 0x0407", error);
         }
      } else if (key == "ui-langid") {
         win::LANGID id = 0;
         if (value == "absent") {
            system->uiLangId.reset();
         } else if (ParseHexId(value, &id)) {
            system->uiLangId = id;
         } else {
            return Fail("system", key, "expected a hex language id or 'absent'", error);
         }
      } else if (key == "ansi-code-page") {
         /* Read before every other key (see Read); checked here. */
         if (!ParseCodePage(value, &system->ansiCodePage)) {
            return Fail("system", key,
                        "unknown code page '" + value + "' (known: " + KnownCodePages() + ")",
                        error);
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
      } else if (key == "service-start-ms") {
         char *end = nullptr;
         long long v = strtoll(value.c_str(), &end, 10);
         if (value.empty() || *end != '\0' || v < 0 || v > kMostServiceStartMs) {
            return Fail("system", key,
                        "expected milliseconds from 0 to " + std::to_string(kMostServiceStartMs),
                        error);
         }
         system->serviceStartMs = static_cast<uint32_t>(v);
      } else if (key == "scmanager") {
         if (value != "allowed" && value != "denied") {
            return Fail("system", key, "expected allowed or denied", error);
         }
         system->scManagerAccess = value == "allowed";
      } else {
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
         *directory = NormalizePath(AnsiText(value), std::string());
      }
      return true;
   }

   bool DeviceKey(const std::string &key, const std::string &value, MachineIni *out,
                  std::string *error) {
      Device device;
      device.name = AnsiText(key);
      size_t start = 0;
      while (start <= value.size()) {
         size_t end = value.find(';', start);
         if (end == std::string::npos) {
            end = value.size();
         }
         View target = Strip(View(value).substr(start, end - start));
         if (target.empty()) {
            return Fail("devices", key, "empty target", error);
         }
         device.targets.push_back(AnsiText(std::string(target)));
         start = end + 1;
      }
      std::string fold = FoldedText(device.name);
      out->devices[fold] = std::move(device);
      return true;
   }

   /* STATE, then ";running-at=MS" (start-pending only), then ";disabled". */
   bool ServiceKey(const std::string &key, const std::string &value, MachineIni *out,
                   std::string *error) {
      std::string rest = value;
      Service service;
      const std::string kDisabled = ";disabled";
      service.disabled =
          rest.size() > kDisabled.size() &&
          rest.compare(rest.size() - kDisabled.size(), kDisabled.size(), kDisabled) == 0;
      if (service.disabled) {
         rest.resize(rest.size() - kDisabled.size());
      }
      const std::string kRunningAt = ";running-at=";
      size_t at = rest.find(kRunningAt);
      if (at != std::string::npos) {
         std::string ms = rest.substr(at + kRunningAt.size());
         char *end = nullptr;
         long long v = strtoll(ms.c_str(), &end, 10);
         if (ms.empty() || *end != '\0' || v < 0 || rest.compare(0, at, "start-pending") != 0) {
            return Fail("services", key,
                        "expected running-at=MILLISECONDS after start-pending alone", error);
         }
         service.runningAt = v;
         rest.resize(at);
      }
      std::optional<win::DWORD> state = StateOfName(rest);
      if (state) {
         service.name = AnsiText(key);
         service.state = *state;
         std::string fold = FoldedText(service.name);
         out->services[fold] = std::move(service);
         return true;
      }
      return Fail("services", key,
                  "expected stopped, start-pending, stop-pending, running, continue-pending, "
                  "pause-pending or paused, and ;disabled after it for a disabled service",
                  error);
   }

   const KeyFile &file_;
   const IniLines &lines_;
   std::string fileName_;
};

}  // namespace

namespace {

/* A UTF-8 byte-order mark, allowed at the start of machine.ini and kept there by a save. */
const char kUtf8Bom[] = "\xEF\xBB\xBF";

bool HasBom(const std::string &text) {
   return text.compare(0, 3, kUtf8Bom) == 0;
}

/* What an empty machine.ini holds: an ini is emptied by assigning it, which keeps its buffers. */
const MachineIni &EmptyIni() {
   static const MachineIni empty;
   return empty;
}

}  // namespace

namespace {

/* Reads the text; *plain: it was read without GLib (KeyFile::ReadPlain). */
bool ParseIniText(const std::string &text, const std::string &fileName, MachineIni *out,
                  std::string *error, bool *plain) {
   *out = EmptyIni();
   *plain = false;
   size_t bom = HasBom(text) ? 3 : 0;
   View bytes(text.data() + bom, text.size() - bom);
   const char *bad = nullptr;
   if (!g_utf8_validate(bytes.data(), bytes.size(), &bad)) {
      int line = 1;
      for (const char *p = bytes.data(); p < bad; p++) {
         line += *p == '\n' ? 1 : 0;
      }
      *error = fileName + ":" + std::to_string(line) + ": not UTF-8";
      return false;
   }
   IniLines lines(bytes);
   if (!lines.Scan(fileName, error)) {
      return false;
   }
   /* The plainest files without GLib, which reads them alike; every other one with it. */
   KeyFile file;
   std::string message;
   *plain = file.ReadPlain(bytes);
   bool ok = *plain || file.Load(bytes, &message);
   if (!ok) {
      *error = fileName + ":1: " + message;
   } else {
      ok = IniReader(file, lines, fileName).Read(out, error);
   }
   if (ok) {
      out->text = text;
   }
   return ok;
}

}  // namespace

namespace {

/*
 * The last text parsed, with what came of it: a save parses the text it
 * edits, mostly the one just read or written. Forgotten by emptying it in
 * place, so that its buffers serve the next text.
 */
struct Parsed {
   bool known = false;
   std::string text;
   std::string fileName;
   win::UINT codePage = 0;
   bool ok = false;
   bool plain = false; /* read without GLib: its key lines are those IniEditor finds */
   MachineIni ini;
   std::string error;
};
thread_local Parsed last;

/* The text parsed, by the cache when it is the last one. */
const Parsed &Parse(const std::string &text, const std::string &fileName) {
   if (!last.known || last.codePage != AnsiCodePage() || last.text != text ||
       last.fileName != fileName) {
      last.known = false;
      last.error.clear();
      last.ok = ParseIniText(text, fileName, &last.ini, &last.error, &last.plain);
      last.text = text;
      last.fileName = fileName;
      last.codePage = AnsiCodePage();
      last.known = true;
   }
   return last;
}

}  // namespace

void ClearIni(MachineIni *ini) {
   *ini = EmptyIni();
}

void ForgetParsedIni() {
   if (!last.known) {
      return;
   }
   last.known = false;
   last.text.clear();
   last.ini = EmptyIni();
   last.error.clear();
}

bool ParseIni(const std::string &text, const std::string &fileName, MachineIni *out,
              std::string *error) {
   const Parsed &parsed = Parse(text, fileName);
   if (!parsed.ok) {
      *error = parsed.error;
      return false;
   }
   *out = parsed.ini;
   return true;
}

namespace {

/*
 * machine.ini as its lines, changed one key at a time: every other line
 * (comments, blank lines, other keys) keeps its bytes and its place. The
 * lines are views of the text edited, which outlives the editor, or of the
 * editor's own texts for the lines it writes.
 */
class IniEditor {
 public:
   explicit IniEditor(View text) : finalNewline_(text.empty() || text.back() == '\n') {
      size_t count = 1;
      for (const char *p = text.data(), *end = p + text.size();
           p != end && (p = static_cast<const char *>(memchr(p, '\n', end - p))) != nullptr; p++) {
         count++;
      }
      lines_.reserve(count);
      View group;
      size_t start = 0;
      while (start < text.size()) {
         size_t end = text.find('\n', start);
         if (end == View::npos) {
            end = text.size();
         }
         Line line{text.substr(start, end - start), Line::kOther, {}, {}};
         start = end + 1;
         View stripped = Strip(line.text);
         if (!stripped.empty() && stripped[0] == '[' && stripped.back() == ']') {
            group = stripped.substr(1, stripped.size() - 2);
            line.kind = Line::kGroup;
            line.group = group;
         } else if (!stripped.empty() && stripped[0] != '#' && !group.empty() &&
                    stripped.find('=') != View::npos) {
            line.kind = Line::kKey;
            line.group = group;
            line.key = Strip(stripped.substr(0, stripped.find('=')));
         }
         lines_.push_back(line);
      }
   }

   /* The keys of group as written, in order. */
   std::vector<View> Keys(View group) const {
      std::vector<View> keys;
      for (const Line &line : lines_) {
         if (line.kind == Line::kKey && line.group == group) {
            keys.push_back(line.key);
         }
      }
      return keys;
   }

   /* Replaces the key's line, or adds it after the last key of its group (the group at the end
    * when there is none). */
   void Set(const char *group, View key, const std::string &value) {
      const size_t none = lines_.size() + 1;
      size_t after = none;
      for (size_t i = lines_.size(); i-- > 0;) {
         const Line &line = lines_[i];
         if (line.kind == Line::kKey && line.group == group && line.key == key) {
            bool cr = !line.text.empty() && line.text.back() == '\r';
            lines_[i].text = Own(std::string(key) + "=" + value + (cr ? "\r" : ""));
            return;
         }
         if (after == none && line.group == group && line.kind != Line::kOther) {
            after = i + 1;
         }
      }
      View owned = Own(std::string(key) + "=" + value);
      Line added{owned, Line::kKey, group, owned.substr(0, key.size())};
      if (after != none) {
         finalNewline_ = finalNewline_ || after == lines_.size();
         lines_.insert(lines_.begin() + after, added);
         return;
      }
      if (!lines_.empty() && !Strip(lines_.back().text).empty()) {
         lines_.push_back(Line{View(), Line::kOther, {}, {}});
      }
      lines_.push_back(Line{Own("[" + std::string(group) + "]"), Line::kGroup, group, {}});
      lines_.push_back(added);
      finalNewline_ = true;
   }

   void Remove(View group, View key) {
      for (size_t i = lines_.size(); i-- > 0;) {
         if (lines_[i].kind == Line::kKey && lines_[i].group == group && lines_[i].key == key) {
            lines_.erase(lines_.begin() + i);
         }
      }
   }

   std::string Text(const char *prefix) const {
      size_t size = strlen(prefix) + lines_.size();
      for (const Line &line : lines_) {
         size += line.text.size();
      }
      std::string text;
      text.reserve(size);
      text += prefix;
      for (size_t i = 0; i < lines_.size(); i++) {
         text += lines_[i].text;
         if (i + 1 < lines_.size() || finalNewline_) {
            text += '\n';
         }
      }
      return text;
   }

 private:
   struct Line {
      View text; /* without its '\n' */
      enum Kind { kOther, kGroup, kKey } kind;
      View group; /* of a group line or key */
      View key;
   };
   /* Keeps a text written, where a view of it stays valid. */
   View Own(std::string text) {
      owned_.push_back(std::move(text));
      return owned_.back();
   }
   std::vector<Line> lines_;
   std::deque<std::string> owned_;
   bool finalNewline_;
};

/* The keys of [system], in the order of a new file. */
enum SystemKey {
   kMajorVersion,
   kDefaultLangId,
   kUiLangId,
   kAnsiCodePage,
   kServiceStartMs,
   kWow64,
   kKernel32,
   kScManager,
   kSystemDirectory,
   kWindowsDirectory,
   kApplicationDirectory,
   kCurrentDirectory,
   kSystemKeyCount
};

const char *const kSystemKeyNames[kSystemKeyCount] = {"major-version",
                                                      "default-langid",
                                                      "ui-langid",
                                                      "ansi-code-page",
                                                      "service-start-ms",
                                                      "wow64",
                                                      "kernel32",
                                                      "scmanager",
                                                      "system-directory",
                                                      "windows-directory",
                                                      "application-directory",
                                                      "current-directory"};

/* Whether [system] is written with the key: the code page and the start time only when they
 * are not the defaults, so that a new machine's file stays as it was. */
bool HasSystemKey(const System &system, SystemKey key) {
   switch (key) {
      case kAnsiCodePage:
         return system.ansiCodePage != kDefaultCodePage;
      case kServiceStartMs:
         return system.serviceStartMs != 0;
      case kWow64:
         for (const Wow64Name &name : kWow64Names) {
            if (name.value == system.wow64) {
               return true;
            }
         }
         return false;
      default:
         return true;
   }
}

/* The key's value as written (HasSystemKey). */
std::string SystemValue(const System &system, SystemKey key) {
   switch (key) {
      case kMajorVersion:
         return std::to_string(system.majorVersion);
      case kDefaultLangId:
         return HexId(system.defaultLangId);
      case kUiLangId:
         return system.uiLangId ? HexId(*system.uiLangId) : "absent";
      case kAnsiCodePage:
         return std::to_string(system.ansiCodePage);
      case kServiceStartMs:
         return std::to_string(system.serviceStartMs);
      case kWow64:
         for (const Wow64Name &name : kWow64Names) {
            if (name.value == system.wow64) {
               return name.name;
            }
         }
         return std::string();
      case kKernel32:
         return system.kernel32Found ? "found" : "missing";
      case kScManager:
         return system.scManagerAccess ? "allowed" : "denied";
      case kSystemDirectory:
         return Utf8Text(system.systemDirectory);
      case kWindowsDirectory:
         return Utf8Text(system.windowsDirectory);
      case kApplicationDirectory:
         return Utf8Text(system.applicationDirectory);
      case kCurrentDirectory:
         return Utf8Text(system.currentDirectory);
      default:
         return std::string();
   }
}

/* Whether the setting behind the key is the same in both: then so are their values. */
bool SameSetting(const System &a, const System &b, SystemKey key) {
   switch (key) {
      case kMajorVersion:
         return a.majorVersion == b.majorVersion;
      case kDefaultLangId:
         return a.defaultLangId == b.defaultLangId;
      case kUiLangId:
         return a.uiLangId == b.uiLangId;
      case kAnsiCodePage:
         return a.ansiCodePage == b.ansiCodePage;
      case kServiceStartMs:
         return a.serviceStartMs == b.serviceStartMs;
      case kWow64:
         return a.wow64 == b.wow64;
      case kKernel32:
         return a.kernel32Found == b.kernel32Found;
      case kScManager:
         return a.scManagerAccess == b.scManagerAccess;
      case kSystemDirectory:
         return a.systemDirectory == b.systemDirectory;
      case kWindowsDirectory:
         return a.windowsDirectory == b.windowsDirectory;
      case kApplicationDirectory:
         return a.applicationDirectory == b.applicationDirectory;
      case kCurrentDirectory:
         return a.currentDirectory == b.currentDirectory;
      default:
         return false;
   }
}

std::string TargetsText(const Device &device) {
   std::string targets;
   for (const std::string &target : device.targets) {
      targets += (targets.empty() ? "" : ";") + Utf8Text(target);
   }
   return targets;
}

/*
 * Brings one group of named entries (devices, services, programs) up to
 * date: a key whose entry is gone is removed, one whose value changed is
 * set in place, a new entry added at the end. keyOf answers the fold of a
 * key as written; valueOf the value an entry is written with; same whether
 * two entries are alike, so that they are written alike (and their values
 * need not be made).
 */
template <typename Map, typename KeyOf, typename NameOf, typename ValueOf, typename Same>
void EditGroup(IniEditor *file, const char *group, const Map &now, const Map &before, KeyOf keyOf,
               NameOf nameOf, ValueOf valueOf, Same same) {
   using Entry = const typename Map::value_type *;
   std::vector<Entry> written;
   for (View key : file->Keys(group)) {
      std::string fold = keyOf(std::string(key));
      auto it = now.find(fold);
      if (it == now.end()) {
         file->Remove(group, key);
         continue;
      }
      written.push_back(&*it);
      auto old = before.find(fold);
      if (old == before.end() ||
          (!same(old->second, it->second) && valueOf(old->second) != valueOf(it->second))) {
         file->Set(group, key, valueOf(it->second));
      }
   }
   std::sort(written.begin(), written.end(), std::less<Entry>());
   for (const auto &entry : now) {
      if (!std::binary_search(written.begin(), written.end(), &entry, std::less<Entry>())) {
         file->Set(group, nameOf(entry.second), valueOf(entry.second));
      }
   }
}

/* Whether two machine.ini hold the same settings and entries. */
bool SameIni(const MachineIni &a, const MachineIni &b) {
   for (int k = 0; k < kSystemKeyCount; k++) {
      if (!SameSetting(a.system, b.system, static_cast<SystemKey>(k))) {
         return false;
      }
   }
   auto sameDevice = [](const std::pair<const std::string, Device> &x,
                        const std::pair<const std::string, Device> &y) {
      return x.first == y.first && x.second.name == y.second.name &&
             x.second.targets == y.second.targets;
   };
   auto sameService = [](const std::pair<const std::string, Service> &x,
                         const std::pair<const std::string, Service> &y) {
      return x.first == y.first && x.second.name == y.second.name &&
             x.second.state == y.second.state && x.second.runningAt == y.second.runningAt &&
             x.second.disabled == y.second.disabled;
   };
   return a.devices.size() == b.devices.size() && a.services.size() == b.services.size() &&
          a.programs == b.programs &&
          std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), sameDevice) &&
          std::equal(a.services.begin(), a.services.end(), b.services.begin(), sameService);
}

}  // namespace

std::string WriteIni(const MachineIni &ini) {
   const MachineIni *before = &EmptyIni();
   bool edit = false;
   if (!ini.text.empty()) {
      const Parsed &parsed = Parse(ini.text, "machine.ini");
      edit = parsed.ok;
      before = edit ? &parsed.ini : before;
      /* Nothing changed: every line would keep its bytes. (A key GLib alone reads, and drops,
       * would be removed: such a file is edited.) */
      if (edit && parsed.plain && SameIni(ini, *before)) {
         return ini.text;
      }
   }
   bool bom = edit && HasBom(ini.text);
   IniEditor file(edit ? View(ini.text).substr(bom ? 3 : 0) : View());

   CodePageScope scope(ini.system.ansiCodePage);
   /* Every key set first, in order, then those no longer written removed. */
   bool gone[kSystemKeyCount] = {};
   for (int k = 0; k < kSystemKeyCount; k++) {
      SystemKey key = static_cast<SystemKey>(k);
      bool was = edit && HasSystemKey(before->system, key);
      if (!HasSystemKey(ini.system, key)) {
         gone[k] = was;
         continue;
      }
      if (was && SameSetting(before->system, ini.system, key)) {
         continue;
      }
      std::string value = SystemValue(ini.system, key);
      if (!was || value != SystemValue(before->system, key)) {
         file.Set("system", kSystemKeyNames[k], value);
      }
   }
   for (int k = 0; k < kSystemKeyCount; k++) {
      if (gone[k]) {
         file.Remove("system", kSystemKeyNames[k]);
      }
   }
   auto byName = [](const std::string &key) { return FoldedText(AnsiText(key)); };
   EditGroup(
       &file, "devices", ini.devices, before->devices, byName,
       [](const Device &device) { return Utf8Text(device.name); }, TargetsText,
       [](const Device &a, const Device &b) { return a.targets == b.targets; });
   EditGroup(
       &file, "services", ini.services, before->services, byName,
       [](const Service &service) { return Utf8Text(service.name); },
       [](const Service &service) {
          return std::string(StateName(service.state)) +
                 (service.runningAt ? ";running-at=" + std::to_string(*service.runningAt) : "") +
                 (service.disabled ? ";disabled" : "");
       },
       [](const Service &a, const Service &b) {
          return a.state == b.state && a.runningAt == b.runningAt && a.disabled == b.disabled;
       });
   EditGroup(
       &file, "programs", ini.programs, before->programs,
       [](const std::string &key) {
          return FoldedText(NormalizePath(AnsiText(key), std::string()));
       },
       [](const std::string &path) { return Utf8Text(path); },
       [](const std::string &) { return std::string("present"); },
       [](const std::string &, const std::string &) { return true; });
   return file.Text(bom ? kUtf8Bom : "");
}

bool IniKeyAllowed(const std::string &ansi) {
   return !ansi.empty() && ansi.find_first_of("=[]\r\n") == std::string::npos && ansi[0] != '#' &&
          !g_ascii_isspace(ansi.front()) && !g_ascii_isspace(ansi.back());
}

namespace {

/* Indexed by state - 1: SERVICE_STOPPED (1) to SERVICE_PAUSED (7). */
const char *const kStateNames[] = {"stopped",          "start-pending", "stop-pending", "running",
                                   "continue-pending", "pause-pending", "paused"};

}  // namespace

win::DWORD StateNow(const Service &service) {
   bool started = service.state == win::SERVICE_START_PENDING && service.runningAt &&
                  g_get_real_time() / 1000 >= *service.runningAt;
   return started ? win::SERVICE_RUNNING : service.state;
}

void StartByNet(const System &system, Service *service) {
   if (system.serviceStartMs == 0) {
      service->state = win::SERVICE_RUNNING;
      service->runningAt.reset();
   } else {
      service->state = win::SERVICE_START_PENDING;
      service->runningAt = g_get_real_time() / 1000 + system.serviceStartMs;
   }
}

const char *StateName(win::DWORD state) {
   return state >= 1 && state <= G_N_ELEMENTS(kStateNames) ? kStateNames[state - 1] : nullptr;
}

std::optional<win::DWORD> StateOfName(const std::string &name) {
   for (win::DWORD i = 0; i < G_N_ELEMENTS(kStateNames); i++) {
      if (name == kStateNames[i]) {
         return i + 1;
      }
   }
   return std::nullopt;
}

}  // namespace detail
}  // namespace winsim

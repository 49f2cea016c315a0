/*
 * regFile.cpp --
 *
 *    HKEY_LOCAL_MACHINE in the .reg format of regedit ("Windows Registry
 *    Editor Version 5.00"): read from UTF-16LE (as regedit writes it),
 *    UTF-8 or Windows-1252; written as ASCII (names beyond it in UTF-8) in
 *    a fixed order, so that the same registry always gives the same text
 *    and `reg import` takes it.
 *
 *    A name holds any UTF-16 units, an unpaired surrogate too (Windows
 *    keeps one as it is). UTF-16LE text holds it as it stands; in UTF-8 it
 *    is the three bytes UTF-8 gives its code (ED A0 80 for U+D800), read
 *    back as that one unit. A pair is always its character's four bytes:
 *    a file spelling one as two surrogates' three bytes, like any other
 *    that is not UTF-8, is read as Windows-1252.
 */

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
const char kRoot[] = "HKEY_LOCAL_MACHINE";

/* A key's path as its line names it: the names below the root, each a part of the text. */
struct KeyLine {
   std::string text;
   std::vector<std::string_view> parts; /* in text, which therefore never moves */

   KeyLine() = default;
   KeyLine(const KeyLine &) = delete;
   KeyLine &operator=(const KeyLine &) = delete;
   KeyPath Path() const {
      return KeyPath(parts.begin(), parts.end());
   }
};

/* One change that a .reg file asks for, in the file's order. */
struct RegChange {
   enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
   std::shared_ptr<const KeyLine> path; /* shared by a key's line and its values */
   std::string name;
   Value value;
};

bool IsBlank(char c) {
   return c == ' ' || c == '\t';
}

size_t SkipBlanks(const std::string &s, size_t pos) {
   while (pos < s.size() && IsBlank(s[pos])) {
      pos++;
   }
   return pos;
}

/* Whether nothing but blanks or a comment stands from pos on. */
bool RestIsEmpty(const std::string &s, size_t pos) {
   pos = SkipBlanks(s, pos);
   return pos == s.size() || s[pos] == ';';
}

int HexDigit(char c) {
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

bool StartsWithNoCase(const std::string &s, size_t pos, const char *prefix) {
   size_t n = strlen(prefix);
   return s.size() - pos >= n && g_ascii_strncasecmp(s.c_str() + pos, prefix, n) == 0;
}

/* The .reg bytes as UTF-8 text. */
bool DecodeText(const std::string &bytes, const std::string &fileName, std::string *text,
                std::string *error) {
   bool utf16 = false;
   size_t start = 0;
   if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
       static_cast<uint8_t>(bytes[1]) == 0xFE) {
      utf16 = true;
      start = 2;
   } else if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
              static_cast<uint8_t>(bytes[1]) == 0xFF) {
      *error = fileName + ":1: UTF-16 big-endian is not a .reg encoding";
      return false;
   } else if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
      utf16 = true; /* UTF-16LE that lost its BOM */
   }
   if (utf16) {
      size_t count = (bytes.size() - start) / 2;
      std::vector<uint16_t> units(count);
      for (size_t i = 0; i < count; i++) {
         units[i] = static_cast<uint8_t>(bytes[start + 2 * i]) |
                    (static_cast<uint8_t>(bytes[start + 2 * i + 1]) << 8);
      }
      if ((bytes.size() - start) % 2 != 0) {
         int line = 1;
         for (size_t i = 0; i < count; i++) {
            line += units[i] == '\n' ? 1 : 0;
         }
         *error = fileName + ":" + std::to_string(line) + ": not valid UTF-16LE";
         return false;
      }
      *text = Utf16ToUtf8(units.data(), units.size());
      return true;
   }
   if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      start = 3;
   }
   std::string rest = bytes.substr(start);
   if (IsHeldUtf8(rest)) {
      *text = rest;
   } else {
      /* An ANSI file, as Notepad saves it: Windows-1252, whatever the machine's code page. */
      CodePageScope scope(kDefaultCodePage);
      *text = AnsiToUtf8(rest);
   }
   return true;
}

class RegParser {
 public:
   RegParser(const std::string &text, const std::string &fileName) : fileName_(fileName) {
      size_t start = 0;
      while (start <= text.size()) {
         size_t end = text.find('\n', start);
         if (end == std::string::npos) {
            end = text.size();
         }
         std::string line = text.substr(start, end - start);
         if (!line.empty() && line.back() == '\r') {
            line.pop_back();
         }
         lines_.push_back(std::move(line));
         start = end + 1;
      }
   }

   bool Parse(std::vector<RegChange> *changes, std::string *error) {
      bool header = false;
      bool sawKey = false;
      bool inKey = false; /* values belong to a key (not after a deletion) */
      std::shared_ptr<const KeyLine> current;
      for (line_ = 0; line_ < lines_.size(); line_++) {
         const std::string &raw = lines_[line_];
         size_t pos = SkipBlanks(raw, 0);
         if (pos == raw.size() || raw[pos] == ';') {
            continue;
         }
         std::string line = raw.substr(pos);
         while (!line.empty() && IsBlank(line.back())) {
            line.pop_back();
         }
         /* Windows' names are C strings, and regedit writes no NUL as text. */
         if (line.find('\0') != std::string::npos) {
            return Fail("a NUL character", error);
         }
         if (!header) {
            if (line != kHeader) {
               return Fail(std::string("expected \"") + kHeader + "\"", error);
            }
            header = true;
            continue;
         }
         if (line[0] == '[') {
            bool remove = false;
            auto path = std::make_shared<KeyLine>();
            if (!ParseSection(line, path.get(), &remove, error)) {
               return false;
            }
            current = std::move(path);
            changes->push_back(
                RegChange{remove ? RegChange::kDeleteKey : RegChange::kCreateKey, current, {}, {}});
            inKey = !remove;
            sawKey = true;
         } else if (line[0] == '"' || line[0] == '@') {
            RegChange change;
            if (!ParseValue(line, &change, error)) {
               return false;
            }
            if (inKey) {
               change.path = current;
               changes->push_back(std::move(change));
            } else if (!sawKey) {
               return Fail("value before any key", error);
            }
         } else {
            return Fail("expected a [key] or a value", error);
         }
      }
      if (!header) {
         line_ = 0;
         return Fail(std::string("expected \"") + kHeader + "\"", error);
      }
      return true;
   }

 private:
   bool Fail(const std::string &what, std::string *error) {
      *error = fileName_ + ":" + std::to_string(line_ + 1) + ": " + what;
      return false;
   }

   bool ParseSection(const std::string &line, KeyLine *path, bool *remove, std::string *error) {
      size_t close = line.rfind(']');
      if (close == std::string::npos) {
         return Fail("key without its closing ']'", error);
      }
      if (!RestIsEmpty(line, close + 1)) {
         return Fail("text after the key's ']'", error);
      }
      *remove = close > 1 && line[1] == '-';
      std::string &name = path->text;
      name.assign(line, *remove ? 2 : 1, close - (*remove ? 2 : 1));
      std::string_view all(name);
      size_t end = all.find('\\');
      std::string first(all.substr(0, end));
      if (Fold(first) != kRoot && Fold(first) != "HKLM") {
         return Fail("only " + std::string(kRoot) + " is held, not '" + first + "'", error);
      }
      size_t count = 0;
      for (size_t at = end; at != std::string_view::npos; at = all.find('\\', at + 1)) {
         count++;
      }
      path->parts.reserve(count);
      while (end != std::string_view::npos) {
         size_t start = end + 1;
         end = all.find('\\', start);
         path->parts.push_back(
             all.substr(start, end == std::string_view::npos ? end : end - start));
      }
      if (path->parts.size() > kMaxKeyDepth) {
         return Fail("key deeper than " + std::to_string(kMaxKeyDepth) + " levels", error);
      }
      for (std::string_view part : path->parts) {
         if (part.empty()) {
            return Fail("empty key name in '" + name + "'", error);
         }
      }
      return true;
   }

   /* A quoted text from s[*pos] == '"', with the escapes regedit writes. */
   bool ParseQuoted(const std::string &s, size_t *pos, std::string *out, std::string *error) {
      out->clear();
      for (size_t i = *pos + 1; i < s.size(); i++) {
         char c = s[i];
         if (c == '"') {
            *pos = i + 1;
            return true;
         }
         if (c == '\\') {
            char next = i + 1 < s.size() ? s[i + 1] : '\0';
            switch (next) {
               case '\\':
               case '"':
                  *out += next;
                  break;
               case 'n':
                  *out += '\n';
                  break;
               case 'r':
                  *out += '\r';
                  break;
               case '0':
                  *out += '\0';
                  break;
               default:
                  return Fail(std::string("unknown escape '\\") + next + "'", error);
            }
            i++;
            continue;
         }
         *out += c;
      }
      return Fail("text without its closing '\"'", error);
   }

   bool ParseValue(const std::string &line, RegChange *change, std::string *error) {
      size_t pos = 1; /* after '@' */
      change->name.clear();
      if (line[0] == '"') {
         pos = 0;
         if (!ParseQuoted(line, &pos, &change->name, error)) {
            return false;
         }
         if (change->name.find('\0') != std::string::npos) {
            return Fail("a value name holding a NUL", error);
         }
      }
      pos = SkipBlanks(line, pos);
      if (pos >= line.size() || line[pos] != '=') {
         return Fail("expected '=' after the value's name", error);
      }
      pos = SkipBlanks(line, pos + 1);
      change->kind = RegChange::kSetValue;
      Value &value = change->value;
      if (pos < line.size() && line[pos] == '"') {
         std::string text;
         if (!ParseQuoted(line, &pos, &text, error)) {
            return false;
         }
         if (!RestIsEmpty(line, pos)) {
            return Fail("text after the value", error);
         }
         value.type = win::REG_SZ;
         if (!Utf8ToUtf16(text, &value.data)) {
            return Fail("text that is not UTF-8", error);
         }
         value.data.push_back(0);
         value.data.push_back(0);
         return true;
      }
      if (pos < line.size() && line[pos] == '-') {
         if (!RestIsEmpty(line, pos + 1)) {
            return Fail("text after '-'", error);
         }
         change->kind = RegChange::kDeleteValue;
         return true;
      }
      if (StartsWithNoCase(line, pos, "dword:")) {
         pos += 6;
         uint32_t v = 0;
         size_t digits = 0;
         while (pos < line.size() && HexDigit(line[pos]) >= 0) {
            v = (v << 4) | HexDigit(line[pos]);
            pos++;
            digits++;
         }
         if (digits == 0 || digits > 8 || !RestIsEmpty(line, pos)) {
            return Fail("dword: wants one to eight hex digits", error);
         }
         value.type = win::REG_DWORD;
         value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
         return true;
      }
      if (StartsWithNoCase(line, pos, "hex")) {
         pos += 3;
         value.type = win::REG_BINARY;
         if (pos < line.size() && line[pos] == '(') {
            size_t close = line.find(')', pos);
            uint32_t type = 0;
            size_t digits = close == std::string::npos ? 0 : close - pos - 1;
            for (size_t i = pos + 1; i < close && close != std::string::npos; i++) {
               int d = HexDigit(line[i]);
               if (d < 0) {
                  digits = 0;
                  break;
               }
               type = (type << 4) | d;
            }
            if (digits == 0 || digits > 8) {
               return Fail("hex(N): wants N in one to eight hex digits", error);
            }
            value.type = type;
            pos = close + 1;
         }
         if (pos >= line.size() || line[pos] != ':') {
            return Fail("expected ':' after hex", error);
         }
         return ParseHexBytes(line.substr(pos + 1), &value.data, error);
      }
      return Fail("unknown kind of value data", error);
   }

   /* Comma-separated bytes; a '\' at the end of a line continues on the next. */
   bool ParseHexBytes(std::string rest, std::vector<uint8_t> *data, std::string *error) {
      size_t pos = 0;
      bool wantByte = false; /* after a comma */
      for (;;) {
         pos = SkipBlanks(rest, pos);
         if (pos < rest.size() && rest[pos] == '\\') {
            if (!RestIsEmpty(rest, pos + 1)) {
               return Fail("text after the continuing '\\'", error);
            }
            size_t from = line_;
            do {
               if (line_ + 1 >= lines_.size()) {
                  line_ = from;
                  return Fail("the value continues past the end of the file", error);
               }
               rest = lines_[++line_];
               pos = SkipBlanks(rest, 0);
            } while (pos == rest.size() || rest[pos] == ';');
            continue;
         }
         if (pos == rest.size() || rest[pos] == ';') {
            return true; /* a comma at the very end is let pass, as regedit does */
         }
         int high = HexDigit(rest[pos]);
         if (high < 0) {
            return Fail(wantByte ? "expected a hex byte after ','" : "expected a hex byte", error);
         }
         int v = high;
         pos++;
         if (pos < rest.size() && HexDigit(rest[pos]) >= 0) {
            v = (v << 4) | HexDigit(rest[pos]);
            pos++;
         }
         if (pos < rest.size() && HexDigit(rest[pos]) >= 0) {
            return Fail("hex byte of more than two digits", error);
         }
         data->push_back(static_cast<uint8_t>(v));
         pos = SkipBlanks(rest, pos);
         if (pos < rest.size() && rest[pos] == ',') {
            pos++;
            wantByte = true;
            continue;
         }
         if (pos < rest.size() && rest[pos] != '\\' && rest[pos] != ';') {
            return Fail("expected ',' between hex bytes", error);
         }
         wantByte = false;
      }
   }

   std::string fileName_;
   std::vector<std::string> lines_;
   size_t line_ = 0;
};

/*
 * Makes the changes. A file names a key's whole path on each line, mostly
 * below the one before it: the keys of the last path are kept, and a path
 * sharing its first names goes on from there, until a key is deleted.
 */
void Apply(const std::vector<RegChange> &changes, RegKey *root) {
   const KeyLine *last = nullptr;
   std::vector<RegKey *> lastKeys; /* lastKeys[i]: the key of last->parts[i] */
   auto create = [&](const KeyLine &line) {
      const std::vector<std::string_view> &path = line.parts;
      size_t same = 0;
      if (last != nullptr &&
          (&line == last ||
           (line.text.size() > last->text.size() && line.text[last->text.size()] == '\\' &&
            line.text.compare(0, last->text.size(), last->text) == 0))) {
         same = last->parts.size(); /* the same path, or one below it */
      }
      while (last != nullptr && same < path.size() && same < last->parts.size() &&
             path[same] == last->parts[same]) {
         same++;
      }
      lastKeys.resize(same);
      RegKey *key = same == 0 ? root : lastKeys.back();
      bool created = false;
      for (size_t i = same; i < path.size(); i++) {
         key = SubKey(key, std::string(path[i]), &created);
         lastKeys.push_back(key);
      }
      last = &line;
      return key;
   };
   for (const RegChange &change : changes) {
      switch (change.kind) {
         case RegChange::kCreateKey:
            create(*change.path);
            break;
         case RegChange::kDeleteKey:
            DeleteKeyPath(root, change.path->Path());
            last = nullptr;
            break;
         case RegChange::kSetValue: {
            RegKey *key = create(*change.path);
            NamedValue &slot = key->values[Fold(change.name)];
            if (slot.name.empty()) {
               slot.name = change.name;
            }
            slot.value = change.value;
            break;
         }
         case RegChange::kDeleteValue: {
            RegKey *key = FindKey(root, change.path->Path());
            if (key != nullptr) {
               key->values.erase(Fold(change.name));
            }
            break;
         }
      }
   }
}

/* --- Writing ----------------------------------------------------------------- */

/* A name or text in quotes; line breaks (possible in value names) as the escapes read back. */
std::string Quoted(const std::string &text) {
   std::string out = "\"";
   for (char c : text) {
      if (c == '\n') {
         out += "\\n";
      } else if (c == '\r') {
         out += "\\r";
      } else {
         if (c == '\\' || c == '"') {
            out += '\\';
         }
         out += c;
      }
   }
   return out + "\"";
}

/* A REG_SZ that "..." gives back byte for byte: printable ASCII and one final NUL. */
bool IsPlainText(const Value &value) {
   const std::vector<uint8_t> &d = value.data;
   if (value.type != win::REG_SZ || d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 2] != 0 ||
       d[d.size() - 1] != 0) {
      return false;
   }
   for (size_t i = 0; i + 2 < d.size(); i += 2) {
      if (d[i + 1] != 0 || d[i] < 0x20 || d[i] > 0x7E) {
         return false;
      }
   }
   return true;
}

void WriteValue(const NamedValue &named, std::string *out) {
   std::string line = named.name.empty() ? "@=" : Quoted(named.name) + "=";
   const Value &value = named.value;
   char buffer[32];
   if (IsPlainText(value)) {
      *out += line + Quoted(Utf16ToAnsi(value.data).substr(0, value.data.size() / 2 - 1)) + "\n";
      return;
   }
   if (value.type == win::REG_DWORD && value.data.size() == 4) {
      uint32_t v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                   (static_cast<uint32_t>(value.data[3]) << 24);
      snprintf(buffer, sizeof buffer, "dword:%08x", v);
      *out += line + buffer + "\n";
      return;
   }
   if (value.type == win::REG_BINARY) {
      line += "hex:";
   } else {
      snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
      line += buffer;
   }
   /* regedit's layout: lines of at most 80 characters, continued with "\", indented by 2. */
   const std::vector<uint8_t> &d = value.data;
   for (size_t i = 0; i < d.size(); i++) {
      snprintf(buffer, sizeof buffer, i + 1 < d.size() ? "%02x," : "%02x", d[i]);
      if (i > 0 && line.size() + strlen(buffer) + 1 > 80) {
         *out += line + "\\\n";
         line = "  ";
      }
      line += buffer;
   }
   *out += line + "\n";
}

/* Each key under its full path, parents first, children in order: depth first, without recursion.
 */
void WriteKeys(const RegKey &root, std::string *out) {
   struct Level {
      const RegKey *key;
      std::map<std::string, std::unique_ptr<RegKey>>::const_iterator next;
      size_t pathLength; /* of the key's path in path */
   };
   std::string path = kRoot;
   std::vector<Level> stack = {{&root, root.subkeys.begin(), path.size()}};
   while (!stack.empty()) {
      Level &top = stack.back();
      if (top.next == top.key->subkeys.end()) {
         stack.pop_back();
         continue;
      }
      const RegKey &key = *top.next->second;
      ++top.next;
      path.resize(top.pathLength);
      path += '\\';
      path += key.name;
      *out += '[';
      *out += path;
      *out += "]\n";
      for (const auto &entry : key.values) {
         WriteValue(entry.second, out);
      }
      *out += "\n";
      stack.push_back({&key, key.subkeys.begin(), path.size()});
   }
}

}  // namespace

bool ImportRegText(const std::string &bytes, const std::string &fileName, RegKey *root,
                   std::string *error) {
   std::string text;
   if (!DecodeText(bytes, fileName, &text, error)) {
      return false;
   }
   std::vector<RegChange> changes;
   RegParser parser(text, fileName);
   if (!parser.Parse(&changes, error)) {
      return false;
   }
   Apply(changes, root);
   return true;
}

std::string ExportRegText(const RegKey &root) {
   std::string out = std::string(kHeader) + "\n\n";
   if (!root.values.empty()) {
      out += std::string("[") + kRoot + "]\n";
      for (const auto &entry : root.values) {
         WriteValue(entry.second, &out);
      }
      out += "\n";
   }
   WriteKeys(root, &out);
   return out;
}

}  // namespace detail
}  // namespace winsim

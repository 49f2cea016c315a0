/*
 * checkReport.cpp --
 *
 *    The check's report as text and as JSON. Its texts are UTF-16, as the
 *    registry holds them; the log's ANSI lines are read in the machine's
 *    ANSI code page. The text form is UTF-8 for a person to read: each
 *    character as itself, but a control character (C1 too) as \xNN and a UTF-16 unit
 *    that is half of no pair as \uXXXX (a backslash before 'x', 'u' or
 *    either of those as \x5c), so that each line of the report is one line
 *    and every unit can be told; JSON escapes as JSON does, every character
 *    beyond ASCII as \uXXXX, so that it is ASCII and valid UTF-8 whatever
 *    the texts hold.
 */

#include "checkReport.h"

#include <stdint.h>
#include <stdio.h>

namespace {

using overlay::Wide;

/* VALUE in lower-case hexadecimal, at least DIGITS digits. */
std::string Hex(unsigned value, int digits) {
   std::string out;
   do {
      out.insert(out.begin(), "0123456789abcdef"[value & 0xF]);
      value >>= 4;
   } while (value != 0 || static_cast<int>(out.size()) < digits);
   return out;
}

bool IsHigh(char16_t c) {
   return c >= 0xD800 && c <= 0xDBFF;
}

bool IsLow(char16_t c) {
   return c >= 0xDC00 && c <= 0xDFFF;
}

/* The units the character at text[i] takes: 2 for a surrogate pair, else 1. */
size_t UnitsAt(const Wide &text, size_t i) {
   return IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1]) ? 2 : 1;
}

/*
 * Whether the character at text[i] is shown as an escape: a control
 * character (C0, DEL or C1, which a terminal could act on), or half of no
 * pair.
 */
bool ShownEscaped(const Wide &text, size_t i) {
   char16_t c = text[i];
   return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
          ((IsHigh(c) || IsLow(c)) && UnitsAt(text, i) == 1);
}

void AppendUtf8(std::string *out, uint32_t c) {
   if (c < 0x80) {
      *out += static_cast<char>(c);
   } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | c >> 6);
      *out += static_cast<char>(0x80 | (c & 0x3F));
   } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | c >> 12);
      *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
   } else {
      *out += static_cast<char>(0xF0 | c >> 18);
      *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
   }
}

/* One line of UTF-8 for a person. */
std::string Printable(const Wide &text) {
   std::string out;
   for (size_t i = 0; i < text.size(); i += UnitsAt(text, i)) {
      char16_t c = text[i];
      /* A backslash that could be read as the start of an escape is one itself. */
      bool escapedBackslash =
          c == u'\\' && i + 1 < text.size() &&
          (text[i + 1] == u'x' || text[i + 1] == u'u' || ShownEscaped(text, i + 1));
      if (IsHigh(c) || IsLow(c)) {
         if (UnitsAt(text, i) == 2) {
            AppendUtf8(&out, 0x10000 + ((c - 0xD800u) << 10) + (text[i + 1] - 0xDC00u));
         } else {
            out += "\\u" + Hex(c, 4);
         }
      } else if (ShownEscaped(text, i) || escapedBackslash) {
         out += "\\x" + Hex(c, 2);
      } else {
         AppendUtf8(&out, c);
      }
   }
   return out;
}

std::string Printable(const std::string &ansi) {
   return Printable(overlay::WideOfAnsi(ansi));
}

std::string JsonString(const Wide &text) {
   std::string out = "\"";
   for (char16_t c : text) {
      switch (c) {
         case u'"':
            out += "\\\"";
            break;
         case u'\\':
            out += "\\\\";
            break;
         case u'\n':
            out += "\\n";
            break;
         case u'\r':
            out += "\\r";
            break;
         case u'\t':
            out += "\\t";
            break;
         default:
            if (c < 0x20 || c >= 0x7F) {
               out += "\\u" + Hex(c, 4);
            } else {
               out += static_cast<char>(c);
            }
      }
   }
   return out + "\"";
}

std::string JsonString(const std::string &ansi) {
   return JsonString(overlay::WideOfAnsi(ansi));
}

template <typename Text>
std::string JsonOptional(const std::optional<Text> &text) {
   return text ? JsonString(*text) : "null";
}

bool IsString(unsigned type) {
   return type == 1 || type == 2 || type == 7; /* REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ */
}

Wide AsciiWide(const std::string &ascii) {
   return Wide(ascii.begin(), ascii.end());
}

std::string ProcessText(const overlay::Process &process) {
   std::string text = "command line: " + Printable(process.commandLine);
   if (process.application) {
      text = "application: " + Printable(*process.application) + ", " + text;
   }
   return text;
}

}  // namespace

const char *VerdictName(Verdict verdict) {
   switch (verdict) {
      case Verdict::Configure:
         return "would configure";
      case Verdict::RunCreateNow:
         return "would run the create command now";
      case Verdict::WaitService:
         return "would wait for the service";
      case Verdict::Declined:
         return "declined";
      case Verdict::Failed:
         return "failed";
   }
   return "?";
}

std::string TypeName(unsigned type) {
   static const char *const names[] = {"REG_NONE",   "REG_SZ",      "REG_EXPAND_SZ",
                                       "REG_BINARY", "REG_DWORD",   "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",   "REG_MULTI_SZ"};
   if (type < sizeof names / sizeof names[0]) {
      return names[type];
   }
   return type == 11 ? "REG_QWORD" : "type " + std::to_string(type);
}

Wide ValueText(const overlay::Value &value) {
   const std::string &data = value.data;
   if (IsString(value.type)) {
      Wide units;
      for (size_t i = 0; i + 1 < data.size(); i += 2) {
         units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                               static_cast<unsigned char>(data[i + 1]) << 8));
      }
      if (!units.empty() && units.back() == 0) {
         units.pop_back();
      }
      return units;
   }
   if (value.type == 4 && data.size() == 4) {
      unsigned number = 0;
      for (int i = 3; i >= 0; i--) {
         number = number << 8 | static_cast<unsigned char>(data[i]);
      }
      return AsciiWide("dword:" + Hex(number, 8));
   }
   std::string text = "hex:";
   for (size_t i = 0; i < data.size(); i++) {
      text += (i > 0 ? "," : "") + Hex(static_cast<unsigned char>(data[i]), 2);
   }
   return AsciiWide(text);
}

std::string TextReport(const std::string &version, const std::vector<ContainerReport> &reports) {
   std::string out = "scribant-check " + version + "\n";
   for (const ContainerReport &r : reports) {
      out += "\n" + r.container + ": " + VerdictName(r.verdict);
      if (r.reason) {
         out += " (" + Printable(*r.reason) + ")";
      }
      out += "\n  log:\n";
      for (const std::string &line : r.log) {
         out += "    " + Printable(line) + "\n";
      }
      out += "  registry:" + std::string(r.plan.registry.empty() ? " no change\n" : "\n");
      for (const overlay::RegistryChange &change : r.plan.registry) {
         out += "    " + Printable(change.key) + " \"" + Printable(change.name) + "\" " +
                TypeName(change.after.type) + "\n";
         out +=
             "      before: " + (change.before ? Printable(ValueText(*change.before)) : "(none)") +
             "\n";
         out += "      after:  " + Printable(ValueText(change.after)) + "\n";
      }
      out += "  processes:" + std::string(r.plan.processes.empty() ? " none\n" : "\n");
      for (const overlay::Process &process : r.plan.processes) {
         out += "    " + ProcessText(process) + "\n";
      }
      out += "  service to start:";
      for (const std::string &service : r.plan.services) {
         out += " " + Printable(service);
      }
      out += r.plan.services.empty() ? " none\n" : "\n";
      if (r.plan.netStartMet) {
         out += "  net start meets: " + Printable(*r.plan.netStartMet) + "\n";
      }
      for (const std::string &why : r.plan.refused) {
         out += "  refused: " + Printable(why) + "\n";
      }
   }
   return out;
}

std::string JsonReport(const std::string &version, const std::vector<ContainerReport> &reports) {
   std::string out = "{\"version\": " + JsonString(version) + ", \"containers\": [";
   for (size_t i = 0; i < reports.size(); i++) {
      const ContainerReport &r = reports[i];
      out += i > 0 ? ", " : "";
      out += "{\"container\": " + JsonString(r.container) + ", \"log\": [";
      for (size_t j = 0; j < r.log.size(); j++) {
         out += (j > 0 ? ", " : "") + JsonString(r.log[j]);
      }
      out += "], \"registry\": [";
      for (size_t j = 0; j < r.plan.registry.size(); j++) {
         const overlay::RegistryChange &change = r.plan.registry[j];
         std::optional<Wide> before;
         if (change.before) {
            before = ValueText(*change.before);
         }
         out += (j > 0 ? ", " : "") + std::string("{\"key\": ") + JsonString(change.key) +
                ", \"name\": " + JsonString(change.name) +
                ", \"type\": " + JsonString(TypeName(change.after.type)) +
                ", \"before\": " + JsonOptional(before) +
                ", \"after\": " + JsonString(ValueText(change.after)) + "}";
      }
      out += "], \"processes\": [";
      for (size_t j = 0; j < r.plan.processes.size(); j++) {
         const overlay::Process &process = r.plan.processes[j];
         out += (j > 0 ? ", " : "") + std::string("{\"application\": ") +
                JsonOptional(process.application) +
                ", \"commandLine\": " + JsonString(process.commandLine) + "}";
      }
      out += "], \"services\": [";
      for (size_t j = 0; j < r.plan.services.size(); j++) {
         out += (j > 0 ? ", " : "") + JsonString(r.plan.services[j]);
      }
      out += "], \"refused\": [";
      for (size_t j = 0; j < r.plan.refused.size(); j++) {
         out += (j > 0 ? ", " : "") + JsonString(r.plan.refused[j]);
      }
      out += "], \"netStart\": " + JsonOptional(r.plan.netStartMet);
      out += ", \"verdict\": " + JsonString(VerdictName(r.verdict)) +
             ", \"reason\": " + JsonOptional(r.reason) + "}";
   }
   return out + "]}\n";
}

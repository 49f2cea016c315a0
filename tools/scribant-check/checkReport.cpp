/*
 * checkReport.cpp --
 *
 *    The check's report as text and as JSON. Its texts are UTF-16, as the
 *    registry holds them; the log's ANSI lines are read in the machine's
 *    ANSI code page. The text form shows a control character as \xNN and
 *    any character beyond ASCII as \uXXXX (a backslash before 'x', 'u' or
 *    either of those as \x5c), so that each line of the report is one line
 *    of plain ASCII;
 *    JSON escapes as JSON does, every character beyond ASCII as \uXXXX.
 */

#include "checkReport.h"

#include <stdio.h>

namespace {

using overlay::Wide;

std::string Hex(unsigned value, int digits) {
   char buffer[16];
   snprintf(buffer, sizeof buffer, "%0*x", digits, value);
   return buffer;
}

/* One line of ASCII for a person. */
std::string Printable(const Wide &text) {
   std::string out;
   for (size_t i = 0; i < text.size(); i++) {
      char16_t c = text[i];
      /* A backslash that could be read as the start of an escape is one itself. */
      char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
      bool escapedBackslash = c == u'\\' && i + 1 < text.size() &&
                              (next == u'x' || next == u'u' || next < 0x20 || next >= 0x7F);
      if (c >= 0x80) {
         out += "\\u" + Hex(c, 4);
      } else if (c < 0x20 || c == 0x7F || escapedBackslash) {
         out += "\\x" + Hex(c, 2);
      } else {
         out += static_cast<char>(c);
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

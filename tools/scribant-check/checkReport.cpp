/*
 * checkReport.cpp --
 *
 *    The check's report as text and as JSON. Texts of the machine are ANSI
 *    bytes: the text form shows a byte below 0x20, 0x7F and up (and a
 *    backslash before 'x') as \xNN, so that a line of the report is one
 *    line; JSON escapes as JSON does and gives a byte from 0x80 up as the
 *    character of the same number (\u0080 to \u00ff).
 */

#include "checkReport.h"

#include <stdio.h>

namespace {

std::string Hex2(unsigned char c) {
   char buffer[8];
   snprintf(buffer, sizeof buffer, "%02x", c);
   return buffer;
}

/* One line of text for a person. */
std::string Printable(const std::string &text) {
   std::string out;
   for (size_t i = 0; i < text.size(); i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      bool escape =
          c < 0x20 || c >= 0x7F || (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x');
      out += escape ? "\\x" + Hex2(c) : std::string(1, static_cast<char>(c));
   }
   return out;
}

std::string JsonString(const std::string &text) {
   std::string out = "\"";
   for (char ch : text) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
         case '"':
            out += "\\\"";
            break;
         case '\\':
            out += "\\\\";
            break;
         case '\n':
            out += "\\n";
            break;
         case '\r':
            out += "\\r";
            break;
         case '\t':
            out += "\\t";
            break;
         default:
            if (c < 0x20 || c >= 0x7F) {
               out += "\\u00" + Hex2(c);
            } else {
               out += ch;
            }
      }
   }
   return out + "\"";
}

std::string JsonOptional(const std::optional<std::string> &text) {
   return text ? JsonString(*text) : "null";
}

bool IsString(unsigned type) {
   return type == 1 || type == 2 || type == 7; /* REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ */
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

std::string ValueText(const overlay::Value &value) {
   if (IsString(value.type)) {
      const std::string &data = value.data;
      return !data.empty() && data.back() == '\0' ? data.substr(0, data.size() - 1) : data;
   }
   if (value.type == 4 && value.data.size() == 4) {
      unsigned number = 0;
      for (int i = 3; i >= 0; i--) {
         number = number << 8 | static_cast<unsigned char>(value.data[i]);
      }
      char buffer[20];
      snprintf(buffer, sizeof buffer, "dword:%08x", number);
      return buffer;
   }
   std::string text = "hex:";
   for (size_t i = 0; i < value.data.size(); i++) {
      text += (i > 0 ? "," : "") + Hex2(static_cast<unsigned char>(value.data[i]));
   }
   return text;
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
         std::optional<std::string> before;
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
      out += "], \"verdict\": " + JsonString(VerdictName(r.verdict)) +
             ", \"reason\": " + JsonOptional(r.reason) + "}";
   }
   return out + "]}\n";
}

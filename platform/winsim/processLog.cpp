/*
 * processLog.cpp --
 *
 *    processes.log: one command line a line, each byte that could break
 *    the line (or is not ASCII) written as \xNN, so that every byte comes
 *    back.
 */

#include <glib.h>

#include <cstdio>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

bool IsHex(char c) {
   return g_ascii_isxdigit(c) != 0;
}

}  // namespace

std::string EncodeLogLine(const std::string &commandLine) {
   std::string out;
   for (size_t i = 0; i < commandLine.size(); i++) {
      // Unsigned, so that byte 0xE9 prints as e9; a negative char would widen to ffffffe9.
      unsigned char c = commandLine[i];
      // A backslash is escaped only before an 'x', where decoding could take it for an escape:
      // \x41 in a command line is written \x5cx41 and comes back as \x41.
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

std::string DecodeLogLine(const std::string &line) {
   std::string out;
   for (size_t i = 0; i < line.size(); i++) {
      // An incomplete or non-hex escape is kept as it stands.
      if (line[i] == '\\' && i + 3 < line.size() && line[i + 1] == 'x' && IsHex(line[i + 2]) &&
          IsHex(line[i + 3])) {
         out += static_cast<char>(g_ascii_xdigit_value(line[i + 2]) * 16 +
                                  g_ascii_xdigit_value(line[i + 3]));
         // The loop's own step passes the fourth character, so a decoded backslash never starts
         // another escape.
         i += 3;
      } else {
         out += line[i];
      }
   }
   return out;
}

std::vector<std::string> ParseLog(const std::string &bytes) {
   std::vector<std::string> lines;
   size_t start = 0;
   // A final newline adds no empty entry, but an empty line between others does.
   while (start < bytes.size()) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) {
         end = bytes.size();
      }
      std::string line = bytes.substr(start, end - start);
      // EncodeLogLine writes a command line's own CR as \x0d, so a raw one here belongs to the
      // line ending.
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      // Decoded only after the split, since \x0a becomes a newline.
      lines.push_back(DecodeLogLine(line));
      start = end + 1;
   }
   return lines;
}

std::string WriteLog(const std::vector<std::string> &commandLines) {
   std::string text;
   for (const std::string &line : commandLines) {
      text += EncodeLogLine(line) + "\n";
   }
   return text;
}

}  // namespace detail
}  // namespace winsim

/*
 * netStart.h --
 *
 *    How a command line reads as net reads it, for the simulated machine
 *    (which runs what "net start NAME" does) and the check's overlay
 *    (which plans it) alike: its words, and the service a "net start NAME"
 *    names. Whether the program is the system folder's net.exe is the
 *    caller's to tell, by its own names of paths.
 */

#ifndef WIN_NETSTART_H
#define WIN_NETSTART_H

#include <optional>
#include <vector>

namespace win {

/* The words of a command line, quotes taken away (Text: std::string or std::u16string). */
template <typename Text>
std::vector<Text> CommandWords(const Text &commandLine) {
   std::vector<Text> words;
   Text word;
   bool quoted = false;
   bool inWord = false;
   for (auto c : commandLine) {
      if (c == '"') {
         quoted = !quoted;
         inWord = true;
      } else if ((c == ' ' || c == '\t') && !quoted) {
         if (inWord) {
            words.push_back(word);
         }
         word.clear();
         inWord = false;
      } else {
         word += c;
         inWord = true;
      }
   }
   if (inWord) {
      words.push_back(word);
   }
   return words;
}

/* The service NAME of net's arguments "net start NAME" (start in any case), or none. */
template <typename Text>
std::optional<Text> NetStartService(const Text &commandLine) {
   std::vector<Text> words = CommandWords(commandLine);
   if (words.size() != 3 || words[1].size() != 5) {
      return std::nullopt;
   }
   const char start[] = "START";
   for (size_t i = 0; i < 5; i++) {
      auto c = words[1][i];
      if ((c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) != start[i]) {
         return std::nullopt;
      }
   }
   return words[2];
}

}  // namespace win

#endif /* WIN_NETSTART_H */

/*
 * winsimctl.cpp --
 *
 *    Reads and changes a simulated machine folder from the shell, under the
 *    folder's lock like every container run against it:
 *
 *       winsimctl DIR export                  the registry, as .reg text
 *       winsimctl DIR values                  one line a value: KEY\NAME = DATA
 *       winsimctl DIR service NAME [STATE]    a service's state, or sets it
 *       winsimctl DIR processes               the processes started, in order
 *
 *    Exit status 0, 1 when the folder cannot be read, 2 for a bad command.
 */

#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "winsim/winsim.h"

namespace {

int Usage() {
   fprintf(stderr,
           "usage: winsimctl DIR export | values | processes | service NAME [STATE]\n"
           "       STATE: stopped, start-pending, stop-pending, running, continue-pending,\n"
           "              pause-pending, paused\n");
   return 2;
}

/* The exported .reg text as one line a value, each under its key's path. */
void PrintValues(const std::string &reg) {
   std::istringstream in(reg);
   std::string line, key, pending;
   while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      if (!line.empty() && line.back() == '\\' && line[0] != '[') {
         /* A hex value continued on the next line. */
         line.pop_back();
         pending += line;
         continue;
      }
      line = pending + line;
      pending.clear();
      size_t start = line.find_first_not_of(" ");
      if (start == std::string::npos) {
         continue;
      }
      line = line.substr(start);
      if (line[0] == '[') {
         key = line.substr(1, line.size() - 2);
      } else if (line[0] == '"' || line[0] == '@') {
         printf("%s\\%s\n", key.c_str(), line.c_str());
      }
   }
}

}  // namespace

int main(int argc, char **argv) {
   if (argc < 3) {
      return Usage();
   }
   std::string error;
   if (!winsim::UseFolder(argv[1], &error)) {
      fprintf(stderr, "winsimctl: %s\n", error.c_str());
      return 1;
   }
   const char *command = argv[2];
   if (strcmp(command, "export") == 0 && argc == 3) {
      fputs(winsim::ExportReg().c_str(), stdout);
   } else if (strcmp(command, "values") == 0 && argc == 3) {
      PrintValues(winsim::ExportReg());
   } else if (strcmp(command, "processes") == 0 && argc == 3) {
      for (const std::string &process : winsim::Processes()) {
         printf("%s\n", process.c_str());
      }
   } else if (strcmp(command, "service") == 0 && argc == 4) {
      std::optional<win::DWORD> state = winsim::ServiceState(argv[3]);
      const char *name = state ? winsim::ServiceStateName(*state) : "absent";
      printf("%s\n", name != nullptr ? name : "unknown");
   } else if (strcmp(command, "service") == 0 && argc == 5) {
      std::optional<win::DWORD> state = winsim::ServiceStateByName(argv[4]);
      if (!state) {
         return Usage();
      }
      winsim::SetService(argv[3], *state);
   } else {
      return Usage();
   }
   return 0;
}

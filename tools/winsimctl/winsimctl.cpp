/*
 * winsimctl.cpp --
 *
 *    Reads and changes a simulated machine folder from the shell, under the
 *    folder's lock like every container run against it:
 *
 *       winsimctl DIR create                  makes DIR a new, empty machine
 *       winsimctl DIR export                  the registry, as .reg text
 *       winsimctl DIR values                  one line a value: KEY\NAME = DATA
 *       winsimctl DIR service NAME [STATE]    a service's state, or sets it
 *       winsimctl DIR processes               the processes started, in order, one
 *                                             line each as processes.log writes it
 *                                             (control characters and bytes from
 *                                             0x7F up as \xNN)
 *
 *    Every refusal is one line on standard error, "winsimctl: why", and a
 *    status that is not 0: 1 when the folder cannot be read, or the change
 *    is refused or cannot be saved; 2 for a bad command or state.
 */

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>

#include "winsim/winsim.h"

namespace {

const char kUsage[] =
    "usage: winsimctl DIR create | export | values | processes | service NAME [STATE]";

int Refuse(int status, const std::string &why) {
   fprintf(stderr, "winsimctl: %s\n", why.c_str());
   return status;
}

int Usage() {
   return Refuse(2, kUsage);
}

/* The states a service can be set to, as machine.ini names them. */
std::string StateNames() {
   std::string names;
   for (win::DWORD state = win::SERVICE_STOPPED; winsim::ServiceStateName(state) != nullptr;
        state++) {
      names += (names.empty() ? "" : ", ") + std::string(winsim::ServiceStateName(state));
   }
   return names;
}

/* What went wrong with the folder in the last operation, when something did. */
bool FolderFailed(int *status) {
   std::string error = winsim::FolderError();
   if (error.empty()) {
      return false;
   }
   *status = Refuse(1, error);
   return true;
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
   const char *command = argv[2];
   std::string error;
   if (strcmp(command, "create") == 0) {
      if (argc != 3) {
         return Usage();
      }
      return winsim::CreateFolder(argv[1], &error) ? 0 : Refuse(1, error);
   }
   bool known = (argc == 3 && (strcmp(command, "export") == 0 || strcmp(command, "values") == 0 ||
                               strcmp(command, "processes") == 0)) ||
                (strcmp(command, "service") == 0 && (argc == 4 || argc == 5));
   if (!known) {
      return Usage();
   }
   std::optional<win::DWORD> wanted;
   if (argc == 5) {
      wanted = winsim::ServiceStateByName(argv[4]);
      if (!wanted) {
         return Refuse(2, std::string("no service state '") + argv[4] + "': " + StateNames());
      }
   }
   if (!winsim::UseFolder(argv[1], &error)) {
      /* One line: the first file that cannot be read. */
      return Refuse(1, error.substr(0, error.find('\n')));
   }
   int status = 0;
   if (strcmp(command, "export") == 0) {
      std::string text = winsim::ExportReg();
      if (FolderFailed(&status)) {
         return status;
      }
      fputs(text.c_str(), stdout);
   } else if (strcmp(command, "values") == 0) {
      std::string text = winsim::ExportReg();
      if (FolderFailed(&status)) {
         return status;
      }
      PrintValues(text);
   } else if (strcmp(command, "processes") == 0) {
      std::vector<std::string> processes = winsim::Processes();
      if (FolderFailed(&status)) {
         return status;
      }
      /* One line each, escaped as the log writes it: a line feed or an escape sequence in a
       * command neither starts another process's line nor reaches the terminal. */
      for (const std::string &process : processes) {
         printf("%s\n", winsim::ProcessLogLine(process).c_str());
      }
   } else if (argc == 4) {
      std::optional<win::DWORD> state = winsim::ServiceState(argv[3]);
      if (FolderFailed(&status)) {
         return status;
      }
      const char *name = state ? winsim::ServiceStateName(*state) : "absent";
      printf("%s\n", name != nullptr ? name : "unknown");
   } else if (!winsim::SetService(argv[3], *wanted, &error)) {
      return Refuse(1, error);
   }
   if (fflush(stdout) != 0 || ferror(stdout)) {
      return Refuse(1, std::string("standard output: ") + strerror(errno));
   }
   return 0;
}

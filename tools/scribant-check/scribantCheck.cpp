/*
 * scribantCheck.cpp --
 *
 *    scribant-check: what the Scribant plug-in would do on this machine now,
 *    changing nothing. It runs the plug-in's own entry point for each
 *    container, as the host does, and for a registered plug-in the
 *    "orv_shutdown" handler, on the overlay of the Windows calls
 *    (overlay.h): the machine is read, and what the plug-in would write or
 *    start is recorded instead. The containers run one after the other in
 *    one overlay, each as a freshly loaded module, so that "gxusr" sees what
 *    "gxsvc" would have written and the service it would have started.
 *
 *    The poll timer is not run: a road that attaches it to its loop's
 *    context "would wait for the service" and poll every 5 seconds, for
 *    ever where the service is not installed or cannot be seen.
 *
 *    Exit statuses: 0 when every container checked would do its work, 1
 *    when one would decline, fail or wait for ever, 2 for bad input or a
 *    machine folder changed while it was read.
 */

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>

#include "checkPlatform.h"
#include "win/machine.h"
#include "checkReport.h"
#include "checkRoads.h"
#include "commandline/utf8Arguments.h"
#include "orvokit/orvokitHost.h"
#include "overlay.h"
#include "scribant.h"
#include "scribantPlugin.h"

namespace {

constexpr int kExitDeclined = 1;
constexpr int kExitBadInput = 2;

const char kUsage[] =
    "usage: scribant-check [--backend VALUE | --vm-config FILE] [--container gxsvc|gxusr]\n"
    "                      [--machine DIR] [--json] [--help]\n";

const char kHelp[] =
    "\n"
    "Shows what the Scribant plug-in would do on this machine now, without\n"
    "changing it: the plug-in's own roads run with every registry write, service\n"
    "start and process kept aside, and the report lists for each container the\n"
    "plug-in's log, the registry values it would change, the processes it would\n"
    "start, the service it would start, and a verdict.\n"
    "\n"
    "  --backend VALUE     the VM's vprint.scribantBackend, e.g. serial1\n"
    "  --vm-config FILE    or the VM's configuration, lines key = \"value\"\n"
    "                      (neither: no backend configured)\n"
    "  --container NAME    gxsvc or gxusr (default: gxsvc, then gxusr)\n"
    "  --machine DIR       the simulated Windows machine's folder (not on Windows)\n"
    "  --json              one JSON object instead of the text\n"
    "\n"
    "Verdicts: would configure (gxsvc), would run the create command now,\n"
    "would wait for the service (gxusr), declined, failed.\n"
    "Exit status: 0 when every container would do its work, 1 when one would\n"
    "decline, fail or wait for ever, 2 for bad input or a machine folder\n"
    "changed while it was read.\n";

struct Options {
   const char *backend = nullptr;
   const char *vmConfig = nullptr;
   const char *container = nullptr;
   const char *machine = nullptr;
   bool json = false;
   bool help = false;
};

/* "--name VALUE" or "--name=VALUE" for the options that take one. */
bool ParseArguments(int argc, char **argv, Options *options, std::string *error) {
   struct Valued {
      const char *name;
      const char **slot;
   } valued[] = {{"--backend", &options->backend},
                 {"--vm-config", &options->vmConfig},
                 {"--container", &options->container},
                 {"--machine", &options->machine}};
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
         options->help = true;
         return true;
      }
      if (arg == "--json") {
         options->json = true;
         continue;
      }
      std::string name = arg.substr(0, arg.find('='));
      Valued *option = nullptr;
      for (Valued &v : valued) {
         option = name == v.name ? &v : option;
      }
      if (option == nullptr) {
         *error =
             arg[0] == '-' ? "unknown option '" + arg + "'" : "unexpected argument '" + arg + "'";
         return false;
      }
      const char *value = nullptr;
      if (name.size() < arg.size()) {
         value = argv[i] + name.size() + 1;
      } else if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
         value = argv[++i];
      }
      if (value == nullptr || value[0] == '\0') {
         *error = "option '" + name + "' needs a value";
         return false;
      }
      if (*option->slot != nullptr) {
         *error = "option '" + name + "' given twice";
         return false;
      }
      *option->slot = value;
   }
   if (options->backend != nullptr && options->vmConfig != nullptr) {
      *error = "--backend and --vm-config exclude each other";
      return false;
   }
   if (options->container != nullptr && strcmp(options->container, SCRIBANT_SVC_CONTAINER) != 0 &&
       strcmp(options->container, SCRIBANT_USER_CONTAINER) != 0) {
      *error = std::string("unknown container '") + options->container + "': gxsvc or gxusr";
      return false;
   }
   if (options->machine != nullptr && !win::MachineByFolder()) {
      *error = win::kNoMachineFolder;
      return false;
   }
   return true;
}

/*
 * Looks at the simulated machine in folder dir, which must exist, read
 * only: nothing in it is created or changed, not even its lock file, so
 * that a folder the user may read but not write can be checked. False
 * with a one-line reason.
 */
bool UseMachine(const char *dir, std::string *error) {
   /* The simulated machine would make a missing folder: a mistyped name must not become one. */
   if (!g_file_test(dir, G_FILE_TEST_IS_DIR)) {
      *error = std::string("machine folder '") + dir + "' does not exist";
      return false;
   }
   std::string problem;
   if (!win::UseMachineFolder(dir, &problem, true)) {
      *error =
          std::string("machine folder '") + dir + "': " + problem.substr(0, problem.find('\n'));
      return false;
   }
   return true;
}

/* A line of the check's own on the standard error. */
void Complain(const char *problem, const char *after = "") {
   fputs("scribant-check: ", stderr);
   fputs(problem, stderr);
   fputs(after, stderr);
   fputs("\n", stderr);
}

/* The arguments are UTF-8 on every platform (see utf8Arguments.h). */
int CheckMain(int argc, char **argv) {
   Options options;
   std::string error;
   if (!ParseArguments(argc, argv, &options, &error)) {
      Complain(error.c_str(), " (see --help)");
      return kExitBadInput;
   }
   if (options.help) {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return 0;
   }
   if (options.vmConfig != nullptr) {
      char problem[512];
      if (!Orvokit_LoadVmConfig(options.vmConfig, problem, sizeof problem)) {
         Complain(problem);
         return kExitBadInput;
      }
   } else if (options.backend != nullptr) {
      Orvokit_SetVmConfig(SCRIBANT_BACKEND_KEY, options.backend);
   }
   bool machineOk =
       options.machine != nullptr ? UseMachine(options.machine, &error) : !win::MachineByFolder();
   if (options.machine == nullptr && !machineOk) {
      error = "missing --machine DIR: the simulated machine is a folder";
   }
   if (!machineOk) {
      Complain(error.c_str());
      return kExitBadInput;
   }
   /* The plug-in's logic calls the overlay from here on; the overlay calls the machine. */
   win::current = overlay::Over(win::current);

   std::vector<const char *> containers = {SCRIBANT_SVC_CONTAINER, SCRIBANT_USER_CONTAINER};
   if (options.container != nullptr) {
      containers = {options.container};
   }
   std::vector<ContainerReport> reports;
   bool allOk = true;
   for (const char *container : containers) {
      reports.push_back(CheckContainer(container));
      allOk = allOk && reports.back().ok;
   }
   /* Read without the lock where the folder has none: a change made meanwhile spoils the plan. */
   std::string changed = win::MachineChangedWhileRead();
   if (!changed.empty()) {
      Complain(changed.c_str(), "; check again");
      return kExitBadInput;
   }
   std::string text =
       options.json ? JsonReport(SCRIBANT_VERSION, reports) : TextReport(SCRIBANT_VERSION, reports);
   if (!CheckWriteOutput(text)) {
      Complain("the report could not be written");
      return kExitBadInput;
   }
   return allOk ? 0 : kExitDeclined;
}

}  // namespace

UTF8_MAIN(CheckMain)

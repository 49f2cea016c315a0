/*
 * gxhost.cpp --
 *
 *    A stand-in for one container of the guest-agent host: it loads plug-in
 *    modules, calls each one's OrvoOnLoad once, runs the container's GLib
 *    main loop until it is asked to stop (a signal, the console, or
 *    --run-for), emits "orv_shutdown" to every handler the plug-ins
 *    registered, goes on dispatching the container's context for a short
 *    while (kShutdownGraceMs), unloads the modules and exits 0.
 *
 *    The container's main loop runs on a GMainContext of its own, never on
 *    GLib's default one: a plug-in must attach its sources to
 *    g_main_loop_get_context(ctx->mainLoop), and one attached elsewhere is
 *    never dispatched. A plug-in must remove its sources at "orv_shutdown":
 *    a timer or idle callback still attached after the grace period is
 *    reported ("container NAME: a source is still attached after
 *    orv_shutdown", also on standard error) and the exit status is 4.
 *
 *    The host's own log records, module "gxhost", written to text logs only
 *    (a raw log holds the plug-ins' messages alone):
 *       "loaded plug-in PATH: registered as 'NAME'"
 *       "loaded plug-in PATH: declined"
 *       "container NAME: stopping (REASON)"   REASON: SIGINT, SIGTERM, Ctrl-C,
 *                                             Ctrl-Break, console close, run-for
 *       "container NAME: emitting orv_shutdown"
 *       "container NAME: a source is still attached after orv_shutdown"
 *       "container NAME: stopped"
 *
 *    For benchmarks, GXHOST_ENTRY_TIMES=FILE appends one line per plug-in to
 *    FILE, "PATH<TAB>NANOSECONDS\n": the steady-clock time of its OrvoOnLoad
 *    call alone. It goes to that file only, never to the log.
 *
 *    Exit statuses: 0 after a shutdown; 1 when a plug-in cannot be loaded or
 *    lacks OrvoOnLoad; 2 for bad input (command line, the same module named
 *    twice, configuration file, machine folder, log file), found before any
 *    plug-in is loaded; 3 after a shutdown when the log file could not be
 *    written (said at the first failure, on standard error) or closed; 4
 *    after a shutdown when a plug-in left a source attached to the
 *    container's context.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <chrono>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>
#include <gmodule.h>

#include "commandline/utf8Arguments.h"
#include "gxhostPlatform.h"
#include "logText.h"
#include "orvokit/orvokitHost.h"
#include "win/machine.h"

namespace {

constexpr int kExitLoadFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitLogFailed = 3;
constexpr int kExitSourceLeft = 4;
const char kHostModule[] = "gxhost";
/*
 * After orv_shutdown the container's context is still dispatched this long,
 * as a real host's goes on running: what a plug-in left armed then runs
 * after its shutdown, where a test sees it.
 */
constexpr guint kShutdownGraceMs = 100;
/* --run-for is armed with g_timeout_add, which counts milliseconds in a guint. */
constexpr double kMaxRunForSeconds = 4294967.0;

const char kUsage[] =
    "usage: gxhost --container NAME --plugin PATH [--plugin PATH ...]\n"
    "              [--vm-config FILE] [--in-vm | --not-in-vm]\n"
    "              [--log FILE] [--log-format text|raw]\n"
    "              [--run-for SECONDS] [--machine DIR]\n";

const char kHelp[] =
    "\n"
    "Runs one container of the guest-agent host: loads each plug-in, calls its\n"
    "OrvoOnLoad once, runs the main loop until SIGINT/SIGTERM (Windows: Ctrl-C,\n"
    "Ctrl-Break, console close) or until --run-for elapses, then emits\n"
    "\"orv_shutdown\" to every registered handler (source NULL) and exits 0.\n"
    "\n"
    "  --container NAME    container name, e.g. gxsvc or gxusr\n"
    "  --plugin PATH       plug-in module to load (repeatable, loaded in order)\n"
    "  --vm-config FILE    virtual machine configuration, lines key = \"value\"\n"
    "  --in-vm, --not-in-vm  force inVirtualMachine (default: CPUID hypervisor bit)\n"
    "  --log FILE          append log records to FILE (default: standard error)\n"
    "  --log-format F      text (default): \"<UTC time> <container> <module>: <message>\";\n"
    "                      raw: each plug-in message exactly as formatted; the host's\n"
    "                      own records appear in text logs only\n"
    "  --run-for SECONDS   stop after SECONDS (fractions allowed)\n"
    "  --machine DIR       simulated Windows machine folder, which must exist\n"
    "                      (winsimctl DIR create makes one; not on Windows)\n"
    "\n"
    "Exit status: 0 after shutdown, 1 when a plug-in cannot be loaded or has no\n"
    "OrvoOnLoad, 2 for bad input (arguments, one module named twice, configuration,\n"
    "machine, log file), 3 when the log file could not be written or closed, 4 when\n"
    "a plug-in left a source attached to the container's main context after\n"
    "orv_shutdown.\n";

struct Options {
   const char *container = nullptr;
   std::vector<const char *> plugins;
   const char *vmConfig = nullptr;
   int forceInVm = -1; /* -1: detect */
   const char *logPath = nullptr;
   OrvokitLogFormat logFormat = ORVOKIT_LOG_TEXT;
   bool runForGiven = false;
   guint runForMs = 0;
   const char *machine = nullptr;
   bool help = false;
};

struct Plugin {
   const char *path;
   GModule *module;
   OrvoOnLoadFunc entry;
   PluginRegistration *registration;
};

HostAppContext context;
std::vector<Plugin> plugins;
bool stopping = false;
const char *logPath = nullptr;
int logError = 0; /* the errno of the log file's first failure */

/* --- Command line -------------------------------------------------------- */

bool ParseSeconds(const char *text, guint *ms) {
   char *end = nullptr;
   errno = 0;
   double seconds = g_ascii_strtod(text, &end);
   if (end == text || *end != '\0' || errno != 0 || !(seconds >= 0.0) ||
       seconds > kMaxRunForSeconds) {
      return false;
   }
   *ms = static_cast<guint>(seconds * 1000.0 + 0.5);
   return true;
}

/* One option and its value: "--name VALUE" or "--name=VALUE". */
bool TakeValue(int argc, char **argv, int *i, const char *name, const char **value,
               std::string *error) {
   const char *arg = argv[*i];
   *value = nullptr;
   size_t nameLength = strlen(name);
   if (arg[nameLength] == '=') {
      *value = arg + nameLength + 1;
   } else if (*i + 1 < argc && strncmp(argv[*i + 1], "--", 2) != 0) {
      *value = argv[++*i];
   }
   if (*value == nullptr || (*value)[0] == '\0') {
      *error = std::string("option '") + name + "' needs a value";
      return false;
   }
   return true;
}

bool OptionIs(const char *arg, const char *name) {
   size_t length = strlen(name);
   return strncmp(arg, name, length) == 0 && (arg[length] == '\0' || arg[length] == '=');
}

bool SetOnce(const char **slot, const char *value, const char *name, std::string *error) {
   if (*slot != nullptr) {
      *error = std::string("option '") + name + "' given twice";
      return false;
   }
   *slot = value;
   return true;
}

bool ParseArguments(int argc, char **argv, Options *options, std::string *error) {
   const char *logFormat = nullptr;
   const char *runFor = nullptr;
   bool inVm = false;
   bool notInVm = false;
   for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      const char *value = nullptr;
      bool ok = true;
      if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
         options->help = true;
         return true;
      } else if (strcmp(arg, "--in-vm") == 0) {
         inVm = true;
      } else if (strcmp(arg, "--not-in-vm") == 0) {
         notInVm = true;
      } else if (OptionIs(arg, "--plugin")) {
         ok = TakeValue(argc, argv, &i, "--plugin", &value, error);
         if (ok) {
            options->plugins.push_back(value);
         }
      } else {
         static const char *const kSingle[] = {"--container",  "--vm-config", "--log",
                                               "--log-format", "--run-for",   "--machine"};
         const char **slots[] = {
             &options->container, &options->vmConfig, &options->logPath, &logFormat, &runFor,
             &options->machine};
         size_t k = 0;
         while (k < G_N_ELEMENTS(kSingle) && !OptionIs(arg, kSingle[k])) {
            k++;
         }
         if (k == G_N_ELEMENTS(kSingle)) {
            *error = strncmp(arg, "-", 1) == 0 ? std::string("unknown option '") + arg + "'"
                                               : std::string("unexpected argument '") + arg + "'";
            return false;
         }
         ok = TakeValue(argc, argv, &i, kSingle[k], &value, error) &&
              SetOnce(slots[k], value, kSingle[k], error);
      }
      if (!ok) {
         return false;
      }
   }

   if (options->container == nullptr || options->container[0] == '\0') {
      *error = "missing --container NAME";
      return false;
   }
   if (options->plugins.empty()) {
      *error = "missing --plugin PATH";
      return false;
   }
   if (inVm && notInVm) {
      *error = "--in-vm and --not-in-vm exclude each other";
      return false;
   }
   if (inVm || notInVm) {
      options->forceInVm = inVm ? 1 : 0;
   }
   if (logFormat != nullptr) {
      if (strcmp(logFormat, "text") == 0) {
         options->logFormat = ORVOKIT_LOG_TEXT;
      } else if (strcmp(logFormat, "raw") == 0) {
         options->logFormat = ORVOKIT_LOG_RAW;
      } else {
         *error = std::string("bad --log-format '") + logFormat + "': text or raw";
         return false;
      }
   }
   if (runFor != nullptr) {
      if (!ParseSeconds(runFor, &options->runForMs)) {
         *error = std::string("bad --run-for '") + runFor + "': seconds from 0 to 4294967";
         return false;
      }
      options->runForGiven = true;
   }
   if (options->machine != nullptr && !win::MachineByFolder()) {
      *error = win::kNoMachineFolder;
      return false;
   }
   return true;
}

/*
 * The same module named twice would be loaded once and its OrvoOnLoad
 * called twice in one container: refused. Paths are compared as files
 * (device and file number), so that another spelling or a link is caught;
 * a path that names no file is left to the load to report.
 */
bool PluginsDistinct(const std::vector<const char *> &paths, std::string *error) {
   std::vector<std::pair<std::string, const char *>> seen;
   for (const char *path : paths) {
      std::string identity;
      if (!GxFileIdentity(path, &identity)) {
         continue;
      }
      for (const auto &earlier : seen) {
         if (earlier.first == identity) {
            *error = std::string("--plugin '") + path + "' names the same module as '" +
                     earlier.second + "'";
            return false;
         }
      }
      seen.emplace_back(identity, path);
   }
   return true;
}

/* The log file's first failure: said at once, the exit status set at the end. */
void OnLogError(int error) {
   if (logError == 0) {
      logError = error;
      fprintf(stderr, "gxhost: cannot write log file '%s': %s\n", logPath, strerror(error));
   }
}

/* --- Running the container ----------------------------------------------- */

/* CPUID leaf 1, ECX bit 31: a hypervisor is present. */
bool DetectVirtualMachine(void) {
#if defined(__x86_64__) || defined(__i386__)
   unsigned eax, ebx, ecx, edx;
   if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
   }
   return (ecx >> 31) & 1u;
#else
   return false;
#endif
}

void RequestStop(const char *reason) {
   if (stopping) {
      return;
   }
   stopping = true;
   Orvokit_HostLog(kHostModule, "container %s: stopping (%s)\n", context.name, reason);
   g_main_loop_quit(context.mainLoop);
}

gboolean OnRunForElapsed(gpointer) {
   RequestStop("run-for");
   return G_SOURCE_REMOVE;
}

gboolean OnGraceElapsed(gpointer over) {
   *static_cast<bool *>(over) = true;
   return G_SOURCE_REMOVE;
}

/* Dispatches the container's context for kShutdownGraceMs. */
void DispatchGracePeriod(GMainContext *mainContext) {
   bool over = false;
   GSource *grace = g_timeout_source_new(kShutdownGraceMs);
   g_source_set_callback(grace, OnGraceElapsed, &over, nullptr);
   g_source_attach(grace, mainContext);
   while (!over) {
      g_main_context_iteration(mainContext, TRUE);
   }
   g_source_destroy(grace);
   g_source_unref(grace);
}

/*
 * Whether a source other than the context's own wake-up is still attached
 * and armed: a timer answers a timeout, an idle callback a timeout of 0,
 * a watch a descriptor to poll. Asked once the host's own sources are gone.
 */
bool SourceStillAttached(GMainContext *mainContext) {
   if (!g_main_context_acquire(mainContext)) {
      return false;
   }
   gint priority = 0;
   g_main_context_prepare(mainContext, &priority);
   gint timeout = -1;
   GPollFD fds[16];
   gint polled = g_main_context_query(mainContext, G_MAXINT, &timeout, fds, G_N_ELEMENTS(fds));
   g_main_context_release(mainContext);
   return timeout >= 0 || polled > 1;
}

/* Opens every module and finds its entry point; no plug-in code runs yet. */
bool OpenPlugins(const std::vector<const char *> &paths) {
   for (const char *path : paths) {
      GModule *module = g_module_open(path, G_MODULE_BIND_LOCAL);
      if (module == nullptr) {
         fprintf(stderr, "gxhost: cannot load plug-in '%s': %s\n", path, g_module_error());
         return false;
      }
      gpointer symbol = nullptr;
      if (!g_module_symbol(module, ORVOKIT_ENTRY_POINT, &symbol) || symbol == nullptr) {
         fprintf(stderr, "gxhost: plug-in '%s' has no %s\n", path, ORVOKIT_ENTRY_POINT);
         return false;
      }
      plugins.push_back({path, module, reinterpret_cast<OrvoOnLoadFunc>(symbol), nullptr});
   }
   return true;
}

/* Appends one entry point's time to the file that GXHOST_ENTRY_TIMES names. */
void RecordEntryTime(const char *timesPath, const char *pluginPath, long long nanoseconds) {
   FILE *file = g_fopen(timesPath, "ab");
   if (file == nullptr) {
      fprintf(stderr, "gxhost: cannot open '%s': %s\n", timesPath, strerror(errno));
      return;
   }
   fprintf(file, "%s\t%lld\n", pluginPath, nanoseconds);
   fclose(file);
}

void CallEntryPoints(void) {
   const char *timesPath = g_getenv("GXHOST_ENTRY_TIMES");
   for (Plugin &plugin : plugins) {
      auto start = std::chrono::steady_clock::now();
      plugin.registration = plugin.entry(&context);
      auto end = std::chrono::steady_clock::now();
      if (timesPath != nullptr && timesPath[0] != '\0') {
         RecordEntryTime(
             timesPath, plugin.path,
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
      }
      if (plugin.registration != nullptr) {
         const char *name = plugin.registration->name;
         Orvokit_HostLog(kHostModule, "loaded plug-in %s: registered as '%s'\n", plugin.path,
                         name != nullptr ? name : "");
      } else {
         Orvokit_HostLog(kHostModule, "loaded plug-in %s: declined\n", plugin.path);
      }
   }
}

/*
 * Calls every handler of signame in every registration, in load order. The
 * host has no source object for its own signals: source is NULL.
 */
void EmitSignal(const char *signame) {
   for (Plugin &plugin : plugins) {
      Orvokit_EmitSignal(plugin.registration, signame, &context);
   }
}

/* The registration arrays belong to the host once returned. */
void ReleaseRegistrations(void) {
   for (Plugin &plugin : plugins) {
      Orvokit_ReleaseRegistration(plugin.registration);
   }
}

/* Unloads the modules, last loaded first, as a host does once a container ends. */
void UnloadPlugins(void) {
   for (auto plugin = plugins.rbegin(); plugin != plugins.rend(); ++plugin) {
      if (!g_module_close(plugin->module)) {
         fprintf(stderr, "gxhost: cannot unload plug-in '%s': %s\n", plugin->path,
                 g_module_error());
      }
   }
   plugins.clear();
}

/* The arguments are UTF-8 on every platform (see utf8Arguments.h). */
int GxhostMain(int argc, char **argv) {
   Options options;
   std::string error;
   if (!ParseArguments(argc, argv, &options, &error)) {
      fprintf(stderr, "gxhost: %s\n%s", error.c_str(), kUsage);
      return kExitBadInput;
   }
   if (options.help) {
      printf("%s%s", kUsage, kHelp);
      return 0;
   }
   if (!PluginsDistinct(options.plugins, &error)) {
      fprintf(stderr, "gxhost: %s\n", error.c_str());
      return kExitBadInput;
   }

   if (options.vmConfig != nullptr) {
      char problem[512];
      if (!Orvokit_LoadVmConfig(options.vmConfig, problem, sizeof problem)) {
         fprintf(stderr, "gxhost: %s\n", problem);
         return kExitBadInput;
      }
   }
   if (options.machine != nullptr && !GxUseMachine(options.machine, &error)) {
      fprintf(stderr, "gxhost: %s\n", error.c_str());
      return kExitBadInput;
   }
   FILE *log = stderr;
   if (options.logPath != nullptr) {
      /* Binary: a raw log holds the messages' bytes, with no CR added on Windows. */
      log = g_fopen(options.logPath, "ab");
      if (log == nullptr) {
         fprintf(stderr, "gxhost: cannot open log file '%s': %s\n", options.logPath,
                 strerror(errno));
         return kExitBadInput;
      }
   }
   Orvokit_SetContainerName(options.container);
   logPath = options.logPath;
   if (log != stderr) {
      Orvokit_SetLogErrorHandler(OnLogError);
   }
   Orvokit_SetLogFile(log, options.logFormat);
   /* The plug-ins write in the machine's ANSI code page; a text log is UTF-8. */
   Orvokit_SetLogTextConverter(GxAnsiToUtf8);

   if (!OpenPlugins(options.plugins)) {
      return kExitLoadFailed;
   }

   context.name = options.container;
   context.inVirtualMachine =
       options.forceInVm >= 0 ? options.forceInVm : (DetectVirtualMachine() ? 1 : 0);
   GMainContext *mainContext = g_main_context_new();
   context.mainLoop = g_main_loop_new(mainContext, FALSE);
   GxInstallStopHandlers(mainContext, RequestStop);
   GSource *runFor = nullptr;
   if (options.runForGiven) {
      runFor = g_timeout_source_new(options.runForMs);
      g_source_set_callback(runFor, OnRunForElapsed, nullptr, nullptr);
      g_source_attach(runFor, mainContext);
   }

   CallEntryPoints();
   g_main_loop_run(context.mainLoop);

   Orvokit_HostLog(kHostModule, "container %s: emitting %s\n", context.name, ORVOKIT_SIG_SHUTDOWN);
   EmitSignal(ORVOKIT_SIG_SHUTDOWN);
   DispatchGracePeriod(mainContext);
   if (runFor != nullptr) {
      g_source_destroy(runFor);
      g_source_unref(runFor);
   }
   GxRemoveStopHandlers();
   bool sourceLeft = SourceStillAttached(mainContext);
   if (sourceLeft) {
      Orvokit_HostLog(kHostModule, "container %s: a source is still attached after %s\n",
                      context.name, ORVOKIT_SIG_SHUTDOWN);
      fprintf(stderr, "gxhost: container %s: a plug-in left a source attached after %s\n",
              context.name, ORVOKIT_SIG_SHUTDOWN);
   }
   Orvokit_HostLog(kHostModule, "container %s: stopped\n", context.name);
   GxShutdownDone();

   ReleaseRegistrations();
   /* The context goes first, with what is left on it, while the modules' code is still there. */
   g_main_loop_unref(context.mainLoop);
   g_main_context_unref(mainContext);
   UnloadPlugins();
   Orvokit_SetLogFile(nullptr, ORVOKIT_LOG_TEXT);
   Orvokit_SetLogErrorHandler(nullptr);
   Orvokit_SetLogTextConverter(nullptr);
   if (log != stderr && fclose(log) != 0) {
      OnLogError(errno);
   }
   if (logError != 0) {
      return kExitLogFailed;
   }
   return sourceLeft ? kExitSourceLeft : 0;
}

}  // namespace

UTF8_MAIN(GxhostMain)

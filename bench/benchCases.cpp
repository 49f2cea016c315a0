/*
 * benchCases.cpp --
 *
 *    The machine of every case is the default guest of examples/: its
 *    registry as registry.reg holds it, serial0 and serial1 as COM1 and COM2,
 *    a German user interface (set here, so that the language is looked up
 *    and mapped; the example's own is English), net.exe and the autoconnect
 *    helper present, and "vprint.scribantBackend" = "serial1". Each case
 *    checks once that the call does the whole of its work on that machine,
 *    so that no early decline is measured.
 */

#include "benchCases.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvokit/orvokitHost.h"
#include "scribant.h"
#include "scribantPlugin.h"
#include "winsim/winsim.h"

namespace bench {

namespace {

const char kNet[] = "C:\\Windows\\system32\\net.exe";
const char kConnector[] = "C:\\Program Files\\Scribant\\SBAutoConnect.exe";
const char kCreateCommand[] =
    "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /connect COM1 /session";
const char kCreateValue[] = "ListenToWTSCreatCmd";

std::string registryText;
GMainContext *mainContext = nullptr;
GMainLoop *mainLoop = nullptr;
HostAppContext svcContext;
HostAppContext usrContext;
/* The bytes of configure-port's command line, its NUL included. */
size_t commandLength = SCRIBANT_COMMAND_SIZE - 1;
/* The result of the last measured call, looked at after it. */
PluginRegistration *lastRegistration = nullptr;
gboolean lastTick = FALSE;
bool lastConfigured = false;

void NoLog(const char *, const char *, void *) {}

bool Fail(const char *caseName, const char *what) {
   fprintf(stderr, "bench: %s: %s\n", caseName, what);
   return false;
}

/* The default guest, fresh, and the module as just loaded. */
void FreshMachine(win::DWORD serviceState) {
   SBResetModuleState();
   winsim::UseMemory();
   std::string error;
   winsim::ImportReg(registryText, &error);
   winsim::System system = winsim::GetSystem();
   system.defaultLangId = 0x0407;
   system.uiLangId = 0x0407;
   winsim::SetSystem(system);
   winsim::SetDevice("COM1", {"\\Device\\Serial0"});
   winsim::SetDevice("COM2", {"\\Device\\Serial1"});
   winsim::SetService(SCRIBANT_SERVICE_NAME, serviceState);
   winsim::AddProgram(kNet);
   winsim::AddProgram("C:\\Windows\\system32\\cmd.exe");
   winsim::AddProgram(kConnector);
}

/* What the host does with a registration it is handed: its arrays are the host's to free. */
void ReleaseRegistration() {
   Orvokit_ReleaseRegistration(&scribantRegistration);
}

std::string AnsiValue(const char *path, const char *name) {
   std::optional<winsim::Value> value = winsim::GetValue(path, name);
   return value ? winsim::AnsiOf(*value) : std::string("(absent)");
}

/* --- Configuring road: OrvoOnLoad in "gxsvc" ------------------------------ */

void BeforeConfiguringRoad() {
   FreshMachine(win::SERVICE_STOPPED);
}

void RunConfiguringRoad() {
   lastRegistration = OrvoOnLoad(&svcContext);
}

bool SetUpConfiguringRoad() {
   BeforeConfiguringRoad();
   RunConfiguringRoad();
   bool ok = lastRegistration == &scribantRegistration &&
             winsim::Processes() == std::vector<std::string>{"net start SBAutoConnSvc"} &&
             AnsiValue(SCRIBANT_PORT_KEY, "Host") == std::string("COM2", 5) &&
             AnsiValue(SCRIBANT_LANG_KEY, "Lang") == std::string("DEU", 4);
   ReleaseRegistration();
   return ok || Fail("configuring-road", "the road did not run to its end");
}

/* --- Session road: OrvoOnLoad in "gxusr", the service running ------------- */

void BeforeSessionRoad() {
   FreshMachine(win::SERVICE_RUNNING);
}

void RunSessionRoad() {
   lastRegistration = OrvoOnLoad(&usrContext);
}

bool SetUpSessionRoad() {
   BeforeSessionRoad();
   RunSessionRoad();
   bool ok = lastRegistration == &scribantRegistration && pollTimer == nullptr &&
             winsim::Processes() == std::vector<std::string>{kCreateCommand};
   ReleaseRegistration();
   return ok || Fail("session-road", "the create command did not run at load");
}

/* --- One poll tick, the service stopped ---------------------------------- */

bool SetUpTick() {
   FreshMachine(win::SERVICE_STOPPED);
   if (SBSessionConnect(&usrContext) || pollTimer == nullptr) {
      return Fail("tick", "no poll timer armed");
   }
   lastTick = SBConnectTimerFired(&usrContext);
   return (lastTick == TRUE && pollTimer != nullptr && winsim::Processes().empty()) ||
          Fail("tick", "the tick did not keep polling");
}

void RunTick() {
   lastTick = SBConnectTimerFired(&usrContext);
}

void TearDownTick() {
   SBResetModuleState();
}

/* --- SBConfigurePort on a command line of 1023 bytes (or commandLength) ---- */

/* commandLength - 1 characters and the NUL; the COM digit last, so that the whole text is searched.
 */
std::string LongCommand(char digit) {
   const size_t characters = commandLength - 1;
   std::string text = "\"C:\\Program Files\\Scribant\\SBAutoConnect.exe\" /session";
   const std::string tail = std::string(" COM") + digit;
   while (text.size() + tail.size() < characters) {
      text += " /option";
   }
   text.resize(characters - tail.size(), 'x');
   return text + tail;
}

bool SetUpConfigurePort() {
   FreshMachine(win::SERVICE_STOPPED);
   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, kCreateValue, winsim::StringValue(LongCommand('1')));
   if (winsim::GetValue(SCRIBANT_AUTOCONN_KEY, kCreateValue)->data.size() != 2 * commandLength) {
      return Fail("configure-port", "the command line is not of the length asked for");
   }
   RegistryRedirectFlag(); /* as on the road: determined by the language step before */
   lastConfigured = SBConfigurePort(2);
   return (lastConfigured && AnsiValue(SCRIBANT_AUTOCONN_KEY, kCreateValue) ==
                                 LongCommand('2') + std::string(1, '\0')) ||
          Fail("configure-port", "the command line was not patched");
}

void RunConfigurePort() {
   lastConfigured = SBConfigurePort(2);
}

void NoTearDown() {
   SBResetModuleState();
}

}  // namespace

const Case kCases[] = {
    {"configuring-road", "OrvoOnLoad in gxsvc: backend, COM port, Lang, Host, command, net start",
     SetUpConfiguringRoad, BeforeConfiguringRoad, RunConfiguringRoad, ReleaseRegistration,
     NoTearDown},
    {"session-road", "OrvoOnLoad in gxusr, service running: backend, ListenToWTS, create command",
     SetUpSessionRoad, BeforeSessionRoad, RunSessionRoad, ReleaseRegistration, NoTearDown},
    {"tick", "SBConnectTimerFired, service stopped: one service query", SetUpTick, nullptr, RunTick,
     nullptr, TearDownTick},
    {"configure-port", "SBConfigurePort(2), command line of 1023 bytes, COM digit last",
     SetUpConfigurePort, nullptr, RunConfigurePort, nullptr, NoTearDown},
};
const size_t kCaseCount = sizeof kCases / sizeof kCases[0];

const Case *FindCase(const char *name) {
   for (const Case &c : kCases) {
      if (strcmp(c.name, name) == 0) {
         return &c;
      }
   }
   return nullptr;
}

void LogTo(FILE *file) {
   if (file != nullptr) {
      Orvokit_SetContainerName(SCRIBANT_SVC_CONTAINER);
      Orvokit_SetLogFile(file, ORVOKIT_LOG_TEXT);
   } else {
      Orvokit_SetLogSink(NoLog, nullptr);
   }
}

bool SetCommandLength(size_t bytes) {
   if (bytes < 10 || bytes > SCRIBANT_COMMAND_SIZE - 1) {
      return false;
   }
   commandLength = bytes;
   return true;
}

bool Init(const char *registryPath) {
   std::ifstream file(registryPath, std::ios::binary);
   if (!file) {
      fprintf(stderr, "bench: cannot read %s\n", registryPath);
      return false;
   }
   std::ostringstream text;
   text << file.rdbuf();
   registryText = text.str();
   std::string error;
   winsim::UseMemory();
   if (!winsim::ImportReg(registryText, &error)) {
      fprintf(stderr, "bench: %s: %s\n", registryPath, error.c_str());
      return false;
   }

   Orvokit_SetLogSink(NoLog, nullptr);
   Orvokit_SetVmConfig(SCRIBANT_BACKEND_KEY, "serial1");
   mainContext = g_main_context_new();
   mainLoop = g_main_loop_new(mainContext, FALSE);
   svcContext = {SCRIBANT_SVC_CONTAINER, 1, mainLoop};
   usrContext = {SCRIBANT_USER_CONTAINER, 1, mainLoop};
   return true;
}

}  // namespace bench

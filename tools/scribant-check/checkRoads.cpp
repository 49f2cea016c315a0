/*
 * checkRoads.cpp --
 *
 *    One container's roads on the overlay, and the verdict on them.
 */

#include "checkRoads.h"

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "orvokit/orvokitHost.h"
#include "overlay.h"
#include "scribant.h"
#include "scribantPlugin.h"

namespace {

/* The plug-in's messages, as the host's library hands them over. */
void CaptureMessage(const char *module, const char *message, void *data) {
   (void)module;
   std::string &line = static_cast<std::vector<std::string> *>(data)->emplace_back(message);
   if (!line.empty() && line.back() == '\n') {
      line.pop_back();
   }
}

/*
 * Whether the road left a source on its loop's context that calls back
 * with the container's context: the poll timer it arms when it waits.
 */
bool WaitsOn(GMainContext *context, HostAppContext *ctx) {
   return g_main_context_find_source_by_user_data(context, ctx) != nullptr;
}

}  // namespace

ContainerReport CheckContainer(const char *name, GMainContext *given) {
   ContainerReport report;
   report.container = name;
   overlay::BeginPlan();
   Orvokit_SetLogSink(CaptureMessage, &report.log);
   /* Each container is a process of its own, which begins with no error: none left from before. */
   win::SetLastError(0);

   /* A context for the container alone, as the host gives each: what the road attaches is seen. */
   GMainContext *context = given != nullptr ? g_main_context_ref(given) : g_main_context_new();
   GMainLoop *loop = g_main_loop_new(context, FALSE);
   HostAppContext ctx = {name, 1, loop};
   PluginRegistration *registration = OrvoOnLoad(&ctx);
   bool waiting = WaitsOn(context, &ctx);
   size_t loadLines = report.log.size();
   /* What the session road started at once, before its shutdown: the plan so far, when needed. */
   bool startsNow =
       registration != nullptr && strcmp(name, SCRIBANT_SVC_CONTAINER) != 0 && !waiting;
   size_t loadProcesses = startsNow ? overlay::CurrentPlan().processes.size() : 0;
   if (registration != nullptr) {
      Orvokit_EmitSignal(registration, ORVOKIT_SIG_SHUTDOWN, &ctx);
   }
   /* The arrays are the host's once wrapped, also when the entry point then declines. */
   Orvokit_ReleaseRegistration(&scribantRegistration);
   SBResetModuleState();
   g_main_loop_unref(loop);
   g_main_context_unref(context);
   Orvokit_SetLogSink(nullptr, nullptr);
   report.plan = overlay::CurrentPlan();

   std::optional<std::string> lastLoadLine;
   if (loadLines > 0) {
      lastLoadLine = report.log[loadLines - 1];
   }
   if (registration == nullptr) {
      report.verdict = Verdict::Declined;
      report.reason = lastLoadLine;
   } else if (strcmp(name, SCRIBANT_SVC_CONTAINER) == 0) {
      /* Configured: the service started, or running already; else what net start meets. */
      report.ok = !report.plan.services.empty() ||
                  (!report.plan.processes.empty() && !report.plan.netStartMet);
      report.verdict = report.ok ? Verdict::Configure : Verdict::Failed;
      report.reason = report.ok                 ? std::nullopt
                      : report.plan.netStartMet ? report.plan.netStartMet
                                                : lastLoadLine;
   } else if (waiting) {
      /*
       * The service as each tick would find it: one that is not installed,
       * or that cannot be seen, is waited for for ever.
       */
      overlay::ServiceOutlook outlook = overlay::LookAtService(SCRIBANT_SERVICE_NAME);
      report.verdict = Verdict::WaitService;
      report.ok = outlook.why.empty();
      report.reason =
          report.ok ? std::nullopt : std::optional<std::string>("for ever: " + outlook.why);
   } else {
      report.ok = loadProcesses > 0;
      report.verdict = report.ok ? Verdict::RunCreateNow : Verdict::Failed;
      report.reason = report.ok ? std::nullopt : lastLoadLine;
   }
   return report;
}

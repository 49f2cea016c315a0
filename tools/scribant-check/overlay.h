/*
 * overlay.h --
 *
 *    The check's layer over a machine's Windows calls (see win/winapi.h):
 *    scribant-check makes it the current table, so that the plug-in's logic
 *    calls it. Every read goes to the machine below; every write stays in
 *    the overlay, and later reads see it: keys created, values set,
 *    processes created and the services that "net start" would start.
 *    Nothing on the machine changes.
 *
 *    A started service: when the overlay creates "NET START NAME" with the
 *    system folder's net.exe and the machine's service NAME is stopped, the
 *    service answers SERVICE_RUNNING from then on, as it would once net
 *    start has come back. A service in any other state, or not installed,
 *    answers as the machine does, and the plan tells what net start met.
 *
 *    A write the machine would refuse to keep (on the simulated machine, a
 *    part file that cannot be saved) fails as the machine's call would,
 *    and the plan lists it.
 *
 *    What the overlay recorded since BeginPlan() is the plan of one road.
 */

#ifndef SCRIBANT_CHECK_OVERLAY_H
#define SCRIBANT_CHECK_OVERLAY_H

#include <optional>
#include <string>
#include <vector>

#include "win/winapi.h"

namespace overlay {

/* Text as the registry and the wide calls hold it: UTF-16 code units. */
using Wide = std::u16string;

/* A registry value as the registry stores it: its type and bytes, strings in UTF-16LE. */
struct Value {
   win::DWORD type = win::REG_NONE;
   std::string data;
};

/* One value whose content the road would change. */
struct RegistryChange {
   std::string key;             /* "HKEY_LOCAL_MACHINE\\" and the path as the road named it */
   Wide name;                   /* the value's name */
   std::optional<Value> before; /* the value before the road, absent when there was none */
   Value after;                 /* the value the road would leave */
   win::REGSAM view = 0;        /* the road's view bits (KEY_WOW64_*) on the key */
};

/* One process the road would create. */
struct Process {
   std::optional<Wide> application;
   Wide commandLine;
};

struct Plan {
   std::vector<RegistryChange> registry; /* in the order first written */
   std::vector<Process> processes;       /* in the order created */
   std::vector<std::string> services;    /* started with net start, in order */
   /* The writes the machine would refuse, each with why (the call then failed as it would). */
   std::vector<std::string> refused;
   /* What the road's "net start NAME" would meet that keeps it from starting the service. */
   std::optional<std::string> netStartMet;
};

/*
 * A service as the machine below and the overlay's started services show
 * it: its state, or why it will not run (not installed, disabled and not
 * running) or cannot be seen (the manager or the service refused, the
 * query failed), with the error. A start type that cannot be read is taken
 * as not disabled.
 */
struct ServiceOutlook {
   bool installed = true;
   bool disabled = false; /* its start type: net start refuses it */
   win::DWORD state = 0;
   win::DWORD error = 0;
   std::string why; /* empty when state is known */
};

ServiceOutlook LookAtService(const std::string &name);

/* A service state as machine.ini names it ("stopped", "start-pending", ...). */
std::string StateText(win::DWORD state);

/* The overlay's calls over a copy of machine's: reads go there. */
const win::Calls &Over(const win::Calls &machine);

/* ANSI text (the log's) in UTF-16, and back, as the machine's ANSI code page converts it. */
Wide WideOfAnsi(const std::string &ansi);
std::string AnsiOfWide(const Wide &wide);

/* Starts a new plan; what the overlay holds stays and later reads still see it. */
void BeginPlan();

/* What the road did since BeginPlan(): values whose content it changed, processes, services. */
Plan CurrentPlan();

/* Forgets everything the overlay holds, as if nothing had been written yet (tests). */
void Reset();

/* Handles of the overlay that the road left open (keys, service handles, processes). */
size_t OpenHandles();

}  // namespace overlay

#endif /* SCRIBANT_CHECK_OVERLAY_H */

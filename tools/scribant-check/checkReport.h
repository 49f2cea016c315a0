/*
 * checkReport.h --
 *
 *    What scribant-check found for each container, and its two forms: a
 *    text for a person and one JSON object for programs. Both hold the same
 *    items in the same order.
 */

#ifndef SCRIBANT_CHECK_CHECKREPORT_H
#define SCRIBANT_CHECK_CHECKREPORT_H

#include <optional>
#include <string>
#include <vector>

#include "overlay.h"

/* What the plug-in would do in a container, as the report names it. */
enum class Verdict {
   Configure,    /* "would configure" */
   RunCreateNow, /* "would run the create command now" */
   WaitService,  /* "would wait for the service" (and poll every 5 seconds) */
   Declined,     /* "declined" */
   Failed,       /* "failed": registered, but its command could not be started */
};

struct ContainerReport {
   std::string container;
   std::vector<std::string>
       log; /* the plug-in's messages (ANSI), each without its final line end */
   overlay::Plan plan;
   Verdict verdict = Verdict::Declined;
   /* The log line that tells why it declined, failed, or cannot see the service it waits for. */
   std::optional<std::string> reason;
   /* Whether the container would do its work; false sets the exit status 1. */
   bool ok = false;
};

const char *VerdictName(Verdict verdict);

/* The text of a value as the report shows it: strings without their final NUL, DWORDs as dword:. */
overlay::Wide ValueText(const overlay::Value &value);

/* REG_SZ, REG_DWORD, ...; "type N" for an unnamed one. */
std::string TypeName(unsigned type);

std::string TextReport(const std::string &version, const std::vector<ContainerReport> &reports);
std::string JsonReport(const std::string &version, const std::vector<ContainerReport> &reports);

#endif /* SCRIBANT_CHECK_CHECKREPORT_H */

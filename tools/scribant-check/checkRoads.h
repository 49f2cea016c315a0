/*
 * checkRoads.h --
 *
 *    The check's planning, without its command line: one container's roads
 *    run on the overlay (overlay.h) and judged. scribant-check calls it for
 *    each container; so may a program that compares the plan with a run.
 */

#ifndef SCRIBANT_CHECK_CHECKROADS_H
#define SCRIBANT_CHECK_CHECKROADS_H

#include <glib.h>

#include "checkReport.h"

/*
 * Runs the entry point of container name ("gxsvc", "gxusr") as the host
 * does, on a context of its own, and for a registered plug-in its
 * "orv_shutdown" handler, as a freshly loaded module: the overlay must be
 * the current table (overlay::Over), and what it holds from an earlier
 * container stays. The poll timer is not run. The report's plan is what the
 * overlay recorded for this container. The context is context when given,
 * which must have nothing attached (a caller checking many containers
 * keeps one), else a new one.
 */
ContainerReport CheckContainer(const char *name, GMainContext *context = nullptr);

#endif /* SCRIBANT_CHECK_CHECKROADS_H */

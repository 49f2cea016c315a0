/*
 * demoCaller.cpp --
 *
 *    A module that logs through the host library, so that the tests can see
 *    which module name its records carry.
 */

#include "orvokit/orvokit.h"

namespace {

/* Work after each call keeps it from becoming a tail call from the test's code. */
int calls = 0;

}  // namespace

extern "C" ORVOKIT_PLUGIN_EXPORT int DemoDebug(const char *text) {
   Debug("%s", text);
   return ++calls;
}

extern "C" ORVOKIT_PLUGIN_EXPORT int DemoPanic(const char *text) {
   calls++;
   Panic("%s", text);
}

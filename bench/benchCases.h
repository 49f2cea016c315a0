/*
 * benchCases.h --
 *
 *    The measured operations of the plug-in on the simulated memory machine,
 *    shared by the Google Benchmark program and the callgrind driver: the
 *    configuring road, the session road, one poll tick and the port
 *    configuration on a long command line. Each case has a preparation that
 *    runs before every measured call and a clean-up after it, both outside
 *    what is measured.
 */

#ifndef SCRIBANT_BENCH_BENCHCASES_H
#define SCRIBANT_BENCH_BENCHCASES_H

#include <stdio.h>

#include <cstddef>

namespace bench {

struct Case {
   const char *name;
   const char *what;
   /* Once before the first call; false when the machine is not as the case needs it. */
   bool (*setUp)();
   /* Before every measured call (a fresh machine and module); may be null. */
   void (*before)();
   /* The measured call. */
   void (*run)();
   /* After every measured call (the host's share: freeing the registration); may be null. */
   void (*after)();
   /* Once after the last call. */
   void (*tearDown)();
};

/* Sends every log record to a sink that does nothing, and loads the guest's registry text. */
bool Init(const char *registryPath);

/*
 * Sends the log records to file as the host's text log does (a timestamp,
 * the container and the module, written and flushed record by record), or,
 * with a null file, to the sink that does nothing again.
 */
void LogTo(FILE *file);

/* The size of the command line of configure-port, with its NUL: 10 to 1023 (the default). */
bool SetCommandLength(size_t bytes);

extern const Case kCases[];
extern const size_t kCaseCount;

/* The case of that name, or null. */
const Case *FindCase(const char *name);

}  // namespace bench

#endif /* SCRIBANT_BENCH_BENCHCASES_H */

/*
 * faults.h --
 *
 *    A layer over any machine's Windows calls (see win/winapi.h) that
 *    counts them, keeps what each names, accounts for the handles they
 *    answer and makes chosen calls fail: below the plug-in's logic and above
 *    the simulated machine or the real calls alike, so that the same faults
 *    are injected on both. For the tests (library winapi_faults).
 *
 *    A faulted call does not reach the machine: a registry call answers the
 *    error; a call answering a handle, BOOL, count or value answers its
 *    failure value (null, 0) and GetLastError() the error until the next
 *    call that goes down. RegOpenKeyExA and RegCreateKeyExA set their
 *    result to null first.
 */

#ifndef WIN_FAULTS_H
#define WIN_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "win/winapi.h"

namespace faults {

/* The operations, as win/winapi.h lists them: the win:: calls, then those found with
 * GetProcAddress. */
enum class Op {
#define FAULTS_OP(result, name, parameters, arguments) name,
   WIN_CALLS(FAULTS_OP) WIN_FOUND_CALLS(FAULTS_OP)
#undef FAULTS_OP
       Count_
};

const char *OpName(Op op);

/*
 * Puts the layer over the current table, once: from then on the win::
 * calls go through it. Every function below puts it there first.
 */
void Install();

/* Forgets the counts, the calls kept, the faults armed and the handles open. */
void Reset();

/* Calls of op since Reset() or ResetCounts(). */
uint64_t CallCount(Op op);
/* Forgets the counts and the calls kept. */
void ResetCounts();

/*
 * The target a call names: registry opens the key's path below
 * HKEY_LOCAL_MACHINE as the call names it (the key it starts from, then
 * the sub key: "SOFTWARE\\Scribant"); value calls the value's name (wide
 * ones in UTF-8, an unpaired surrogate as its code's three bytes); closing calls the handle as
 * OpenHandles() names it; OpenServiceA and QueryServiceStatus the service's name; CreateProcessA
 * its command line (or the application when there is none), CreateProcessW
 * the same in UTF-8; QueryDosDeviceA the device; GetModuleHandleA the
 * module's name; GetProcAddress the procedure's name ("#N" for an
 * ordinal); the others "".
 */
struct Call {
   Op op;
   std::string target;
};

/* The first kCallsKept calls since Reset() or ResetCounts(), in order. */
constexpr size_t kCallsKept = 4096;
std::vector<Call> Calls();

/*
 * The nth call of op from now on (1 = the next) fails with error. Several
 * faults may be armed at once.
 */
void FailCall(Op op, uint64_t nth, win::LONG error);
/*
 * The nth call of op on target from now on (1 = the next one naming it)
 * fails with error: a fault named by what the call is about rather than by
 * where it falls among the caller's calls.
 */
void FailCallOn(Op op, const std::string &target, uint64_t nth, win::LONG error);
void ClearFaults();

/*
 * Handles answered through the layer and not closed through it, in the
 * order opened: "key HKLM\\PATH" (the path as the opening call named it),
 * "scmanager", "service NAME", "process PROGRAM" and "thread PROGRAM" (the
 * application, or else the command line's first word, quotes taken away).
 */
std::vector<std::string> OpenHandles();

}  // namespace faults

#endif /* WIN_FAULTS_H */

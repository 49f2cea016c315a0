/*
 * noEntry.cpp --
 *
 *    A module that loads but exports no OrvoOnLoad.
 */

#if defined(_WIN32)
#define NO_ENTRY_EXPORT __declspec(dllexport)
#else
#define NO_ENTRY_EXPORT __attribute__((visibility("default")))
#endif

extern "C" NO_ENTRY_EXPORT int OrvoOnUnload(void) {
   return 0;
}

/*
 * upcasedump.c --
 *
 *    Prints every UTF-16 code unit that Windows' case folding of names
 *    (RtlUpcaseUnicodeChar, as the registry and the service manager
 *    compare) changes, and what it becomes: "LLLL UUUU" in hex, a line
 *    each. Run under Wine by generate.py.
 */

#include <windows.h>
#include <stdio.h>
typedef WCHAR (WINAPI *Up)(WCHAR);
int main(void) {
   Up up = (Up)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlUpcaseUnicodeChar");
   if (!up) return 1;
   for (unsigned c = 0; c < 0x10000; c++) {
      WCHAR u = up((WCHAR)c);
      if (u != c) printf("%04x %04x\n", c, u);
   }
   return 0;
}

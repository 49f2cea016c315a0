/*
 * cpdump.c --
 *
 *    Prints what Windows' conversions answer for one code page, for
 *    scripts/codepages/generate.py: its CPINFO, every single byte and every
 *    lead byte with each trail byte through MultiByteToWideChar, and every
 *    UTF-16 code unit through WideCharToMultiByte (flags 0, as the ANSI
 *    calls convert). Run under Wine: cpdump.exe CODEPAGE > FILE.
 *
 *    Lines:
 *      info MAXCHARSIZE DEFAULT0 DEFAULT1 LEAD0 LEAD1 ... (hex bytes)
 *      mb HEXBYTES UNIT UNIT ...   (the units written; "-" when it failed)
 *      wc UNIT HEXBYTES USED       (the bytes written, USED the default flag)
 */

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void Multi(UINT cp, const unsigned char *bytes, int count) {
   WCHAR out[8];
   int n = MultiByteToWideChar(cp, 0, (const char *)bytes, count, out, 8);
   printf("mb ");
   for (int i = 0; i < count; i++) {
      printf("%02x", bytes[i]);
   }
   if (n <= 0) {
      printf(" -");
   }
   for (int i = 0; i < n; i++) {
      printf(" %04x", out[i]);
   }
   printf("\n");
}

int main(int argc, char **argv) {
   if (argc != 2) {
      fprintf(stderr, "usage: cpdump CODEPAGE\n");
      return 2;
   }
   UINT cp = (UINT)atoi(argv[1]);
   CPINFO info;
   if (!GetCPInfo(cp, &info)) {
      fprintf(stderr, "GetCPInfo(%u) failed: %lu\n", cp, GetLastError());
      return 1;
   }
   printf("info %u %02x %02x", info.MaxCharSize, info.DefaultChar[0], info.DefaultChar[1]);
   for (int i = 0; i < MAX_LEADBYTES; i++) {
      printf(" %02x", info.LeadByte[i]);
   }
   printf("\n");
   for (int b = 0; b < 256; b++) {
      unsigned char bytes[2] = {(unsigned char)b, 0};
      Multi(cp, bytes, 1);
      if (IsDBCSLeadByteEx(cp, (BYTE)b)) {
         for (int t = 0; t < 256; t++) {
            bytes[1] = (unsigned char)t;
            Multi(cp, bytes, 2);
         }
      }
   }
   for (unsigned u = 0; u < 0x10000; u++) {
      WCHAR unit = (WCHAR)u;
      char out[8];
      BOOL used = FALSE;
      int n = WideCharToMultiByte(cp, 0, &unit, 1, out, 8, NULL, &used);
      printf("wc %04x ", u);
      if (n <= 0) {
         printf("-");
      }
      for (int i = 0; i < n; i++) {
         printf("%02x", (unsigned char)out[i]);
      }
      printf(" %d\n", used ? 1 : 0);
   }
   return 0;
}

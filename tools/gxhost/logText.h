/*
 * logText.h --
 *
 *    The text log's converter: a plug-in formats its messages in the
 *    machine's ANSI code page, and a text log is UTF-8.
 */

#ifndef GXHOST_LOGTEXT_H
#define GXHOST_LOGTEXT_H

/*
 * The message, in the machine's ANSI code page, as UTF-8 (g_malloc'd);
 * NULL when the Windows operations cannot convert it. For
 * Orvokit_SetLogTextConverter.
 */
char *GxAnsiToUtf8(const char *message);

#endif /* GXHOST_LOGTEXT_H */

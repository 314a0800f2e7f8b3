/* Stands in for netsh.exe in the installer's test (test_installer.sh): adds
 * its command line to the file KVD_NETSH_LOG names, one line a call, and
 * refuses as netsh does for a user without administrator rights (exit code
 * 1), so the test sees what the setup asks and that a refusal ends nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int wmain(void) {
  const wchar_t* log = _wgetenv(L"KVD_NETSH_LOG");
  if (log != NULL) {
    FILE* file = _wfopen(log, L"a");
    if (file != NULL) {
      char line[4096];
      const int n =
          WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, NULL, NULL);
      if (n > 0) fprintf(file, "%s\n", line);
      fclose(file);
    }
  }
  fputs("The requested operation requires elevation (Run as administrator).\n", stdout);
  return 1;
}

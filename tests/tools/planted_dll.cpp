// A library named like nothing the system has, for the test that the agent loads no library
// from the folder it was started in: loading it by its bare name must fail once the search is
// restricted. Loaded by its full path, it loads (the test's control).

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

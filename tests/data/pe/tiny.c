/* Source of tiny.dll, a toolchain-built fixture for the PE image tests. */
typedef unsigned long DWORD;
typedef int BOOL;
__declspec(dllimport) int __cdecl wsprintfA(char*, const char*, ...);

char ImportTable[16] = "import-table";
struct { DWORD version; char* table; } Linkage = {0x1234, ImportTable};

static char text[32];

BOOL __stdcall DllMain(void* module, DWORD reason, void* reserved) {
  (void)module; (void)reserved;
  wsprintfA(text, "%lu", reason);
  return 1;
}

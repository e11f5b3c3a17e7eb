/* Test prefix only, never shipped: Wine 8.0 lacks bcryptprimitives.dll, whose ProcessPrng
 * every Go program since Go 1.24 draws its random numbers from at start. Windows has it
 * since Windows 8; this stands in for it over RtlGenRandom in the Wine prefix of the tests. */
#include <windows.h>
#include <ntsecapi.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!RtlGenRandom(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}

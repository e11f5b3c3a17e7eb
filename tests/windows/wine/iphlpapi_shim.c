/* Test prefix only, never shipped: Wine 8.0's iphlpapi lacks InitializeIpInterfaceEntry and
 * GetIpInterfaceEntry, which the core's interface monitor calls at every start. This DLL
 * takes iphlpapi's place for sing-box.exe alone (a per-program DLL override in the test
 * prefix), answers those two from GetIpInterfaceTable, and forwards every other export to
 * Wine's own iphlpapi, copied into the prefix as wineiphlp.dll. */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <string.h>

typedef DWORD(WINAPI* GetTableFn)(ADDRESS_FAMILY, PMIB_IPINTERFACE_TABLE*);
typedef void(WINAPI* FreeTableFn)(PVOID);

void WINAPI ShimInitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  memset(row, 0, sizeof *row);
}

DWORD WINAPI ShimGetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (row == NULL) return ERROR_INVALID_PARAMETER;
  HMODULE wine = LoadLibraryW(L"wineiphlp.dll");
  if (wine == NULL) return ERROR_NOT_SUPPORTED;
  GetTableFn getTable = (GetTableFn)(void*)GetProcAddress(wine, "GetIpInterfaceTable");
  FreeTableFn freeTable = (FreeTableFn)(void*)GetProcAddress(wine, "FreeMibTable");
  if (getTable == NULL || freeTable == NULL) return ERROR_NOT_SUPPORTED;
  PMIB_IPINTERFACE_TABLE table = NULL;
  DWORD err = getTable(row->Family, &table);
  if (err != NO_ERROR) return err;
  err = ERROR_NOT_FOUND;
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_IPINTERFACE_ROW* r = &table->Table[i];
    int same = row->InterfaceLuid.Value != 0 ? r->InterfaceLuid.Value == row->InterfaceLuid.Value
                                             : r->InterfaceIndex == row->InterfaceIndex;
    if (same && r->Family == row->Family) {
      *row = *r;
      err = NO_ERROR;
      break;
    }
  }
  freeTable(table);
  return err;
}

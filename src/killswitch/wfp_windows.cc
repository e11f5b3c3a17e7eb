// The Windows Blocker: the filter plan installed through the Windows Filtering Platform in a
// non-dynamic session, so the filters outlive the program (not a reboot) until removed.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/windows_text.h"
#include "killswitch/killswitch.h"

namespace zantrivola::killswitch {
namespace {

// The layer and condition keys of fwpmu.h that MinGW-w64's headers lack (values from the
// Windows SDK).
constexpr GUID kLayerConnectV4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kConditionAppId = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionFlags = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionProtocol = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionRemotePort = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

// Our sublayer; every filter of ours hangs under it, so one key tells whether we are armed.
// {6f3c1d2a-8e47-4b59-a1c3-7a76b10c0001}
constexpr GUID kSublayer = {
    0x6f3c1d2a, 0x8e47, 0x4b59, {0xa1, 0xc3, 0x7a, 0x76, 0xb1, 0x0c, 0x00, 0x01}};
// Filter keys are this with the filter's index in the last two bytes, so Disarm finds them
// without enumerating.
constexpr GUID kFilterBase = {
    0x6f3c1d2a, 0x8e47, 0x4b59, {0xa1, 0xc3, 0x7a, 0x76, 0xb2, 0x0c, 0x00, 0x00}};
// Two families of permits for the core, tunnel, loopback, DHCP and 64 panel endpoints, two blocks.
constexpr unsigned kMaxFilters = 2 * (4 + 64) + 2;

// Only the last two bytes vary, so index 137 gives 0x00 and 0x89 there. Every index below
// kMaxFilters fits, and RemoveAll recomputes the same keys to delete them.
GUID FilterKey(unsigned index) {
  GUID key = kFilterBase;
  key.Data4[6] = static_cast<unsigned char>(index >> 8);
  key.Data4[7] = static_cast<unsigned char>(index & 0xff);
  return key;
}

// The raw Windows error code goes into the text as a decimal number.
base::Error WfpError(const std::string& step, DWORD code) {
  return base::Error("wfp " + step + " failed: error " + std::to_string(code));
}

// An open engine handle, closed at the end of its scope.
class Engine {
 public:
  // Must succeed before get() is used. On failure handle_ stays null and the destructor closes
  // nothing.
  base::Status Open() {
    FWPM_SESSION0 session = {};
    // Not FWPM_SESSION_FLAG_DYNAMIC: a dynamic session's filters die with the process.
    session.flags = 0;
    DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle_);
    if (rc != ERROR_SUCCESS) return WfpError("engine open", rc);
    return base::Ok();
  }
  ~Engine() {
    if (handle_ != nullptr) FwpmEngineClose0(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Removes every filter of ours and the sublayer; absent ones are no error.
base::Status RemoveAll(HANDLE engine) {
  // Tries every possible key, not only those of the last arming, because the number of filters
  // installed then is not recorded; missing keys are skipped.
  for (unsigned i = 0; i < kMaxFilters; ++i) {
    const GUID key = FilterKey(i);
    DWORD rc = FwpmFilterDeleteByKey0(engine, &key);
    if (rc != ERROR_SUCCESS && rc != static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) {
      return WfpError("filter delete", rc);
    }
  }
  // The sublayer goes only after the filters that reference it.
  DWORD rc = FwpmSubLayerDeleteByKey0(engine, &kSublayer);
  if (rc != ERROR_SUCCESS && rc != static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)) {
    return WfpError("sublayer delete", rc);
  }
  return base::Ok();
}

// Translates one planned filter into WFP conditions and adds it under the key for `index`. appId,
// luid and address6 live at function scope because the condition values point into them, and those
// pointers must stay valid until FwpmFilterAdd0. kAll adds no condition, so that filter matches
// every connection of its layer.
base::Status AddFilter(HANDLE engine, unsigned index, const WfpFilter& f) {
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  FWP_BYTE_BLOB* appId = nullptr;
  UINT64 luid = 0;
  FWP_BYTE_ARRAY16 address6 = {};
  auto condition = [&](GUID field, FWP_MATCH_TYPE match, FWP_CONDITION_VALUE0 value) {
    FWPM_FILTER_CONDITION0 c = {};
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue = value;
    conditions.push_back(c);
  };
  auto uint8 = [](UINT8 v) {
    FWP_CONDITION_VALUE0 value = {};
    value.type = FWP_UINT8;
    value.uint8 = v;
    return value;
  };
  auto uint16 = [](UINT16 v) {
    FWP_CONDITION_VALUE0 value = {};
    value.type = FWP_UINT16;
    value.uint16 = v;
    return value;
  };
  switch (f.match) {
    case WfpMatch::kAll:
      break;
    case WfpMatch::kApplication: {
      const std::wstring path = base::win::Widen(f.value);
      DWORD rc = FwpmGetAppIdFromFileName0(path.c_str(), &appId);
      if (rc != ERROR_SUCCESS) return WfpError("application id", rc);
      FWP_CONDITION_VALUE0 value = {};
      value.type = FWP_BYTE_BLOB_TYPE;
      value.byteBlob = appId;
      condition(kConditionAppId, FWP_MATCH_EQUAL, value);
      break;
    }
    case WfpMatch::kInterface: {
      NET_LUID netLuid = {};
      const std::wstring alias = base::win::Widen(f.value);
      DWORD rc = ConvertInterfaceAliasToLuid(alias.c_str(), &netLuid);
      // The tunnel may not exist yet when the block is armed before the core starts; the
      // core's own permit covers it until then, so a missing interface permits nothing.
      if (rc != NO_ERROR) return base::Ok();
      // The condition stores a pointer, so the value goes into the function-scope luid rather than
      // the block-local netLuid.
      luid = netLuid.Value;
      FWP_CONDITION_VALUE0 value = {};
      value.type = FWP_UINT64;
      value.uint64 = &luid;
      condition(kConditionLocalInterface, FWP_MATCH_EQUAL, value);
      break;
    }
    case WfpMatch::kLoopback: {
      FWP_CONDITION_VALUE0 value = {};
      value.type = FWP_UINT32;
      value.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
      // FLAGS_ALL_SET matches when every bit of the value is set in the connection's flags; here
      // that is just the loopback bit.
      condition(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, value);
      break;
    }
    case WfpMatch::kDhcp:
      condition(kConditionProtocol, FWP_MATCH_EQUAL, uint8(IPPROTO_UDP));
      condition(kConditionRemotePort, FWP_MATCH_EQUAL, uint16(f.port));
      break;
    case WfpMatch::kRemoteEndpoint: {
      FWP_CONDITION_VALUE0 value = {};
      if (f.layer == WfpLayer::kConnectV4) {
        in_addr a = {};
        if (inet_pton(AF_INET, f.value.c_str(), &a) != 1) return base::Error("bad IPv4 address");
        value.type = FWP_UINT32;
        // WFP takes an IPv4 address as a host-order UINT32, while inet_pton writes network order.
        // IPv6 stays as its 16 network-order bytes.
        value.uint32 = ntohl(a.s_addr);
      } else {
        if (inet_pton(AF_INET6, f.value.c_str(), address6.byteArray16) != 1) {
          return base::Error("bad IPv6 address");
        }
        value.type = FWP_BYTE_ARRAY16_TYPE;
        value.byteArray16 = &address6;
      }
      condition(kConditionRemoteAddress, FWP_MATCH_EQUAL, value);
      condition(kConditionProtocol, FWP_MATCH_EQUAL, uint8(IPPROTO_TCP));
      condition(kConditionRemotePort, FWP_MATCH_EQUAL, uint16(f.port));
      break;
    }
  }
  std::wstring name = base::win::Widen("zantrivola kill switch: " + f.name);
  FWPM_FILTER0 filter = {};
  filter.filterKey = FilterKey(index);
  filter.displayData.name = name.data();
  filter.layerKey = f.layer == WfpLayer::kConnectV4 ? kLayerConnectV4 : kLayerConnectV6;
  filter.subLayerKey = kSublayer;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = f.weight;
  filter.action.type = f.action == WfpAction::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  // The block filter sends a null condition array with a count of zero.
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  DWORD rc = FwpmFilterAdd0(engine, &filter, nullptr, nullptr);
  // The application id is freed whether or not the add succeeded.
  if (appId != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&appId));
  if (rc != ERROR_SUCCESS) return WfpError("filter add", rc);
  return base::Ok();
}

class WfpBlocker : public Blocker {
 public:
  // Replaces any earlier block inside one WFP transaction. install first removes all of ours, then
  // adds the sublayer and the plan; any failure aborts, so the previous filters stay.
  base::Status Arm(const base::Context&, const ArmRequest& request) override {
    Engine engine;
    if (auto st = engine.Open(); !st.ok()) return st;
    // One transaction: the old block goes and the new one comes together, or neither.
    DWORD rc = FwpmTransactionBegin0(engine.get(), 0);
    if (rc != ERROR_SUCCESS) return WfpError("transaction begin", rc);
    base::Status st = install(engine.get(), request);
    if (!st.ok()) {
      FwpmTransactionAbort0(engine.get());
      return st;
    }
    rc = FwpmTransactionCommit0(engine.get());
    // A failed commit is reported as an error, and the engine closes on return.
    if (rc != ERROR_SUCCESS) return WfpError("transaction commit", rc);
    return base::Ok();
  }

  // Runs without a transaction, deleting filters one by one through RemoveAll. Absent filters and
  // an absent sublayer count as success, so disarming twice is not an error.
  base::Status Disarm(const base::Context&) override {
    Engine engine;
    if (auto st = engine.Open(); !st.ok()) return st;
    return RemoveAll(engine.get());
  }

  // Consults only the sublayer: found means armed, a not-found code means not armed, and any other
  // code is an error. The structure WFP returns is freed here.
  base::Result<bool> Armed(const base::Context&) override {
    Engine engine;
    if (auto st = engine.Open(); !st.ok()) return st.error();
    FWPM_SUBLAYER0* found = nullptr;
    DWORD rc = FwpmSubLayerGetByKey0(engine.get(), &kSublayer, &found);
    if (rc == ERROR_SUCCESS) {
      FwpmFreeMemory0(reinterpret_cast<void**>(&found));
      return true;
    }
    if (rc == static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)) return false;
    return WfpError("sublayer lookup", rc);
  }

 private:
  static base::Status install(HANDLE engine, const ArmRequest& request) {
    if (auto st = RemoveAll(engine); !st.ok()) return st;
    std::wstring name = L"zantrivola kill switch";
    FWPM_SUBLAYER0 sublayer = {};
    sublayer.subLayerKey = kSublayer;
    sublayer.displayData.name = name.data();
    // 0xffff is the largest value the sublayer weight can hold.
    sublayer.weight = 0xffff;
    DWORD rc = FwpmSubLayerAdd0(engine, &sublayer, nullptr);
    if (rc != ERROR_SUCCESS) return WfpError("sublayer add", rc);
    const std::vector<WfpFilter> plan = WfpFilterPlan(request);
    // RemoveAll only looks for keys below kMaxFilters, so a larger plan could leave filters it
    // never deletes.
    if (plan.size() > kMaxFilters) return base::Error("wfp plan has too many filters");
    for (unsigned i = 0; i < plan.size(); ++i) {
      if (auto st = AddFilter(engine, i, plan[i]); !st.ok()) return st;
    }
    return base::Ok();
  }
};

}  // namespace

// No helper program is used here; the WFP blocker works in this process.
std::optional<std::string> FindHelper(const std::vector<std::string>&) { return std::nullopt; }

// Answers true because AddFilter only adds a tunnel permit when the interface exists at arming.
// Arming again once the tunnel is up adds that permit.
bool RearmWhenTunnelExists() { return true; }

// The Windows plan lets the core through by application id and never reads a mark, so the mark is
// 0.
uint32_t CoreMark() { return 0; }

// The helper arguments are ignored; the WFP blocker needs none.
std::unique_ptr<Blocker> NewSystemBlocker(std::vector<std::string>) {
  return std::make_unique<WfpBlocker>();
}

}  // namespace zantrivola::killswitch

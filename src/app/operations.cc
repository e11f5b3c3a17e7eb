// The dispatch table: every bound operation by name, with text arguments in and JSON out.
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"

namespace zantrivola::app {
namespace {

using Args = std::vector<std::string>;
using Out = base::Result<std::string>;

// JSON forms of the results. Records bring their own ToJSON.
base::OrderedJSON ToJSONValue(const std::string& s) { return base::OrderedJSON(s); }
// Plain values become JSON scalars; as non-template exact matches these overloads win over the
// template below, which would otherwise demand a ToJSON member.
base::OrderedJSON ToJSONValue(bool b) { return base::OrderedJSON(b); }
base::OrderedJSON ToJSONValue(const appmeta::Info& info) { return appmeta::ToJSON(info); }
// A vector has no ToJSON of its own, so each element's record is pushed in order; an empty vector
// gives an empty JSON array.
base::OrderedJSON ToJSONValue(const std::vector<plan::StorePlan>& plans) {
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const auto& p : plans) list.push_back(p.ToJSON());
  return list;
}
base::OrderedJSON ToJSONValue(const std::vector<runner::NodeLatency>& results) {
  base::OrderedJSON list = base::OrderedJSON::array();
  for (const auto& r : results) list.push_back(r.ToJSON());
  return list;
}
// The catch-all for records: any other result type must have a const ToJSON member, or the table
// does not compile.
template <class T>
base::OrderedJSON ToJSONValue(const T& record) {
  return record.ToJSON();
}

// Serialises a plain value compactly, e.g. Done(true) gives "true" and a string gives its quoted
// JSON form.
template <class T>
Out Done(const T& value) {
  return base::DumpCompact(ToJSONValue(value));
}
// A failed operation delivers its error alone; the record beside it never leaves.
template <class T>
Out Done(const base::Result<T>& r) {
  // The error is handed back as the call's failure, keeping its own detail.
  if (!r.ok()) return r.error();
  return Done(r.value());
}
template <class T>
Out Done(const Reported<T>& r) {
  // Reported carries its failure as a Status field beside the record, so success is judged by that
  // field rather than by the record.
  if (!r.error.ok()) return r.error.error();
  return Done(r.record);
}
// An operation without a result answers the JSON text "null" on success, as HostedApp::Call
// promises.
Out Done(const base::Status& st) {
  if (!st.ok()) return st.error();
  return std::string("null");
}

// One row per bound operation, in table order.
const std::vector<Operation> kTable = {
    {"Ping", 0, [](App& a, const Args&) { return Done(a.Ping()); }},
    {"AppInfo", 0, [](App& a, const Args&) { return Done(a.AppInfo()); }},
    {"Login", 2, [](App& a, const Args& v) { return Done(a.Login(v[0], v[1])); }},
    {"CurrentSession", 0, [](App& a, const Args&) { return Done(a.CurrentSession()); }},
    {"Logout", 0, [](App& a, const Args&) { return Done(a.Logout()); }},
    {"GetHomeSnapshot", 0, [](App& a, const Args&) { return Done(a.GetHomeSnapshot()); }},
    {"GetStorePlans", 0, [](App& a, const Args&) { return Done(a.GetStorePlans()); }},
    {"GetProxyMode", 0, [](App& a, const Args&) { return Done(a.GetProxyMode()); }},
    {"SetProxyMode", 1, [](App& a, const Args& v) { return Done(a.SetProxyMode(v[0])); }},
    {"GenerateSingBoxDraft", 1,
     [](App& a, const Args& v) { return Done(a.GenerateSingBoxDraft(v[0])); }},
    {"StartLocalProxy", 1, [](App& a, const Args& v) { return Done(a.StartLocalProxy(v[0])); }},
    {"StopLocalProxy", 0, [](App& a, const Args&) { return Done(a.StopLocalProxy()); }},
    {"LocalProxyStatus", 0, [](App& a, const Args&) { return Done(a.LocalProxyStatus()); }},
    {"TestLocalProxy", 0, [](App& a, const Args&) { return Done(a.TestLocalProxy()); }},
    {"OpenProxyTestBrowser", 0, [](App& a, const Args&) { return Done(a.OpenProxyTestBrowser()); }},
    {"IsRunAsAdmin", 0, [](App& a, const Args&) { return Done(a.IsRunAsAdmin()); }},
    {"TunEnvironmentStatus", 0, [](App& a, const Args&) { return Done(a.TunEnvironmentStatus()); }},
    {"StartTunProxy", 1, [](App& a, const Args& v) { return Done(a.StartTunProxy(v[0])); }},
    {"StopTunProxy", 0, [](App& a, const Args&) { return Done(a.StopTunProxy()); }},
    {"TunProxyStatus", 0, [](App& a, const Args&) { return Done(a.TunProxyStatus()); }},
    {"ConnectionStatus", 0, [](App& a, const Args&) { return Done(a.ConnectionStatus()); }},
    {"RuntimeStatus", 1, [](App& a, const Args& v) { return Done(a.RuntimeStatus(v[0])); }},
    {"Connect", 1, [](App& a, const Args& v) { return Done(a.Connect(v[0])); }},
    {"Disconnect", 0, [](App& a, const Args&) { return Done(a.Disconnect()); }},
    {"TestTunConnectivity", 0, [](App& a, const Args&) { return Done(a.TestTunConnectivity()); }},
    {"RecoverNetwork", 0, [](App& a, const Args&) { return Done(a.RecoverNetwork()); }},
    {"HideToTray", 0, [](App& a, const Args&) { return Done(a.HideToTray()); }},
    {"ShowMainWindow", 0, [](App& a, const Args&) { return Done(a.ShowMainWindow()); }},
    {"TrayDisconnect", 0, [](App& a, const Args&) { return Done(a.TrayDisconnect()); }},
    {"TrayQuit", 0, [](App& a, const Args&) { return Done(a.TrayQuit()); }},
    {"GetStartupSettings", 0, [](App& a, const Args&) { return Done(a.GetStartupSettings()); }},
    {"SetLaunchAtLogin", 1, [](App& a, const Args& v) { return Done(a.SetLaunchAtLogin(v[0])); }},
    {"SetConnectAtStart", 1, [](App& a, const Args& v) { return Done(a.SetConnectAtStart(v[0])); }},
    {"GetKillSwitch", 0, [](App& a, const Args&) { return Done(a.GetKillSwitch()); }},
    {"SetKillSwitch", 1, [](App& a, const Args& v) { return Done(a.SetKillSwitch(v[0])); }},
    // One argument, the node ids (empty: every node): the table gives each operation one arity.
    {"TestNodeLatencies", 1, [](App& a, const Args& v) { return Done(a.TestNodeLatencies(v[0])); }},
    {"NodeLatencies", 0, [](App& a, const Args&) { return Done(a.NodeLatencies()); }},
};

}  // namespace

// The table is a namespace-scope object, so the reference stays valid for the program's life.
const std::vector<Operation>& OperationTable() { return kTable; }

// Copies only the name and arity of each row, in table order, so hosts can list and check
// operations without running any.
std::vector<OperationInfo> App::Operations() const {
  std::vector<OperationInfo> out;
  out.reserve(kTable.size());
  for (const Operation& op : kTable) out.push_back({std::string(op.name), op.arity});
  return out;
}

// A linear search by name; the first row with that name is the one used.
base::Result<std::string> App::Call(std::string_view name, const std::vector<std::string>& args) {
  for (const Operation& op : kTable) {
    if (op.name != name) continue;
    // The table's lambdas index v[0] and v[1] unchecked, so this arity check must come before run;
    // e.g. Login with one argument answers "operation Login takes 2 argument(s), got 1" with a
    // UsageError detail.
    if (args.size() != op.arity) {
      return base::Error::WithDetail("operation " + std::string(name) + " takes " +
                                         std::to_string(op.arity) + " argument(s), got " +
                                         std::to_string(args.size()),
                                     UsageError{});
    }
    // Whatever the operation fails with comes back without a UsageError detail, which lets hosts
    // tell its own failures from usage errors.
    return op.run(*this, args);
  }
  // No row had that name.
  return base::Error::WithDetail("unknown operation: " + std::string(name), UsageError{});
}

}  // namespace zantrivola::app
